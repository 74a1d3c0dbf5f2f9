// The run records on the web page; routes in webRuns.h.
#include "web/webRuns.h"

#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/runRecords.h"
#include "records/runConfig.h"
#include "records/runExport.h"

namespace {

using json = nlohmann::json;

// The number of runs listed when the request gives no "last".
constexpr long kDefaultLast = 100;

void answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, type);
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
  // The replace handler turns bytes in the reason that are not UTF-8 into U+FFFD instead of
  // throwing.
  answer(res, status, json{{"error", reason}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A whole-number parameter within [low, high]; false after refusing.
bool number(const httplib::Request& req, httplib::Response& res, const char* name, long low, long high, long* value) {
  // When the parameter is missing, *value keeps the caller's default.
  if (!req.has_param(name)) return true;
  const std::string text = req.get_param_value(name);
  std::size_t used = 0;
  long parsed = 0;
  try {
    parsed = std::stol(text, &used);
  } catch (...) {
    used = 0;
  }
  // stol throws when there are no digits or the value is out of range, and then used becomes 0.
  // stol stops at the first character that is not part of the number, so "12x" uses 2 of its 3
  // characters and is refused. A value outside [low, high], such as 0 for a low of 1, is refused
  // too.
  if (used == 0 || used != text.size() || parsed < low || parsed > high) {
    refuse(res, 400,
           std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high));
    return false;
  }
  *value = parsed;
  return true;
}

// A failure of the database: 404 when there is none yet.
void failed(httplib::Response& res, const std::string& error) {
  // An error text that begins with "no run" answers 404; any other error answers 500.
  refuse(res, error.rfind("no run", 0) == 0 ? 404 : 500, error);
}

void runs(const httplib::Request& req, httplib::Response& res) {
  long run = 0, last = kDefaultLast;
  // run has a low of 1, so it stays 0 only when the parameter is absent, and that case chooses the
  // list over a single run.
  if (!number(req, res, "run", 1, LONG_MAX, &run) || !number(req, res, "last", 0, LONG_MAX, &last)) return;
  std::vector<std::string> notes;
  std::string error;
  if (run > 0) {
    RunRow row;
    if (rc_run(run, &row, &notes, &error) != 0) return failed(res, error);
    return answer(res, 200, rundb_row_json(row, true));
  }
  std::vector<RunRow> rows;
  if (rc_runs(last, &rows, &notes, &error) != 0) return failed(res, error);
  // Only the exact value "csv" selects the download; any other format, or none, gives JSON.
  if (req.get_param_value("format") == "csv") {
    res.set_header("Content-Disposition", "attachment; filename=\"runs.csv\"");
    return answer(res, 200, rundb_csv(rows), "text/csv");
  }
  // The notes the database call collected are sent next to the rows.
  answer(res, 200, "{\"runs\": " + rundb_rows_json(rows) + ", \"notes\": " + json(notes).dump() + "}");
}

void diff(const httplib::Request& req, httplib::Response& res) {
  long a = 0, b = 0;
  if (!number(req, res, "a", 1, LONG_MAX, &a) || !number(req, res, "b", 1, LONG_MAX, &b)) return;
  // a and b have a low of 1, so 0 here means the parameter was absent.
  if (a == 0 || b == 0) return refuse(res, 400, "give the two runs as a=N&b=M");
  RunRow left, right;
  std::vector<std::string> notes;
  std::string error;
  // The second lookup runs only when the first succeeded, so error holds the message of the lookup
  // that failed.
  if (rc_run(a, &left, &notes, &error) != 0 || rc_run(b, &right, &notes, &error) != 0) return failed(res, error);
  std::vector<RunConfigDifference> differences;
  if (runconfig_diff(left.config_json, right.config_json, &differences, &error) != 0)
    return refuse(res, 422, "a run kept no configuration to compare: " + error);
  json list = json::array();
  for (const RunConfigDifference& d : differences) list.push_back(json{{"name", d.name}, {"a", d.a}, {"b", d.b}});
  answer(res, 200,
         json{{"a", a}, {"b", b}, {"differences", list}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

void web_runs_routes(httplib::Server& server) {
  server.Get("/api/runs", runs);
  server.Get("/api/runs/diff", diff);
}
