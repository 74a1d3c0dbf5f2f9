// The run records as JSON and CSV; the forms in runExport.h.
#include "records/runExport.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Builds one run's JSON object. ordered_json keeps keys in insertion order, so the output follows
// this sequence of assignments. A negative events or lost (-1 while going) becomes null. stats
// comes from rundb_stats, an empty list when stats_json holds no counters.
Json row_object(const RunRow& row, bool full) {
  Json o = Json::object();
  o["run"] = row.run;
  o["program"] = row.program;
  o["started_utc"] = row.started_utc;
  o["stopped_utc"] = row.stopped_utc;
  o["end_state"] = row.end_state;
  o["comment"] = row.comment;
  o["config_sha256"] = row.config_sha256;
  o["events"] = row.events >= 0 ? Json(row.events) : Json(nullptr);
  o["lost"] = row.lost >= 0 ? Json(row.lost) : Json(nullptr);
  o["stats"] = rundb_stats(row.stats_json);
  if (full) {
    Json losses = Json::object();
    // operator[] overwrites, so a cause that appears twice keeps its last count.
    for (const RunLoss& l : row.losses) losses[l.cause] = l.count;
    o["losses"] = losses;
    // Parsing without exceptions turns text that does not parse into a discarded value, written
    // out as null instead of throwing.
    Json config = Json::parse(row.config_json, nullptr, false);
    o["config"] = config.is_discarded() ? Json(nullptr) : config;
  }
  return o;
}

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles each quote: a"b,c
// becomes "a""b,c".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

// Two-space indentation with a trailing newline. This form also serves rundb_rows_json.
std::string rundb_row_json(const RunRow& row, bool full) { return row_object(row, full).dump(2) + "\n"; }

std::string rundb_rows_json(const std::vector<RunRow>& rows) {
  Json list = Json::array();
  for (const RunRow& row : rows) list.push_back(row_object(row, false));
  return list.dump(2) + "\n";
}

// Lines end in CRLF. The run number is digits, so it is never quoted. A negative events or lost
// leaves its field empty.
std::string rundb_csv(const std::vector<RunRow>& rows) {
  std::string text = "run,program,started_utc,stopped_utc,end_state,events,lost,comment,config_sha256\r\n";
  for (const RunRow& r : rows) {
    text += std::to_string(r.run) + "," + csv_field(r.program) + "," + csv_field(r.started_utc) + "," +
            csv_field(r.stopped_utc) + "," + csv_field(r.end_state) + "," +
            (r.events >= 0 ? std::to_string(r.events) : std::string()) + "," +
            (r.lost >= 0 ? std::to_string(r.lost) : std::string()) + "," + csv_field(r.comment) + "," +
            csv_field(r.config_sha256) + "\r\n";
  }
  return text;
}
