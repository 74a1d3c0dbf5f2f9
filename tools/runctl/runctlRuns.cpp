// runctl's run-record and configuration commands; see runctlRuns.h. What
// they print:
//   runs           one line per run, oldest first, under a header:
//                  run, program, started and stopped (UTC), end state,
//                  events (element 2 of DACQ_Stats), lost (the losses on the
//                  way to the tape server), comment
//   runs --json    the JSON array of records/runExport.h; --csv its CSV
//   runs show RUN  the row's fields, each counter the program counts with
//                  its label, the losses by cause and the configuration;
//                  --json the full JSON object
//   config save    the JSON of records/runConfig.h; diff prints
//                  "NAME: A -> B" per NetVar that differs (nothing when
//                  none does)
// A run a dead exec left going is closed first, with a note on standard
// error.
#include "tools/runctl/runctlRuns.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/runControl.h"
#include "control/runRecords.h"
#include "records/runConfig.h"
#include "records/runExport.h"
#include "tools/cli/cli.h"

namespace {

void notes(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) cli_error("%s", line.c_str());
}

std::string shown(long long value) { return value >= 0 ? std::to_string(value) : std::string("-"); }

int runs_list(long long last, std::string_view format) {
  std::vector<RunRow> rows;
  std::vector<std::string> said;
  std::string error;
  const int rc = rc_runs(last, &rows, &said, &error);
  notes(said);
  if (rc != 0) return cli_fail("%s", error.c_str());
  if (format == "json") {
    std::fputs(rundb_rows_json(rows).c_str(), stdout);
  } else if (format == "csv") {
    std::fputs(rundb_csv(rows).c_str(), stdout);
  } else {
    std::printf("%6s %-7s %-24s %-24s %-16s %12s %10s  %s\n", "run", "program", "started_utc", "stopped_utc",
                "end_state", "events", "lost", "comment");
    for (const RunRow& r : rows)
      std::printf("%6lld %-7s %-24s %-24s %-16s %12s %10s  %s\n", r.run, r.program.c_str(), r.started_utc.c_str(),
                  r.stopped_utc.empty() ? "-" : r.stopped_utc.c_str(), r.end_state.c_str(), shown(r.events).c_str(),
                  shown(r.lost).c_str(), r.comment.c_str());
  }
  return 0;
}

int runs_show(long long run, bool json) {
  RunRow row;
  std::vector<std::string> said;
  std::string error;
  const int rc = rc_run(run, &row, &said, &error);
  notes(said);
  if (rc != 0) return cli_fail("%s", error.c_str());
  if (json) {
    std::fputs(rundb_row_json(row, true).c_str(), stdout);
    return 0;
  }
  std::printf(
      "run            %lld\nprogram        %s\nstarted_utc    %s\nstopped_utc    %s\nend_state      %s\n"
      "comment        %s\nconfig_sha256  %s\n",
      row.run, row.program.c_str(), row.started_utc.c_str(), row.stopped_utc.c_str(), row.end_state.c_str(),
      row.comment.c_str(), row.config_sha256.c_str());
  const std::vector<long long> stats = rundb_stats(row.stats_json);
  const RcProgram program = row.program == "merger" ? RcProgram::Merger : RcProgram::Readout;
  for (const RcCounter& c : rc_counters(program)) {
    if (c.index >= static_cast<int>(stats.size())) continue;
    const long long value = stats[static_cast<std::size_t>(c.index)];
    if (c.rare && value == 0) continue;
    std::printf("DACQ_Stats %-3d %-18s %12lld\n", c.index, c.label, value);
  }
  for (const RunLoss& l : row.losses)
    std::printf("lost %-40s %12lld (element %d)\n", l.cause.c_str(), l.count, l.element);
  if (!row.config_json.empty()) std::printf("configuration\n%s", row.config_json.c_str());
  return 0;
}

int read_text(const char* source, std::string* text) {
  if (std::string_view(source) == "-") {
    *text = std::string(std::istreambuf_iterator<char>(std::cin), {});
    return 0;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) return cli_fail("cannot read %s", source);
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return 0;
}

// A configuration for diff: a file, "-" for the live node, run:N for what
// run N kept.
int config_of(const char* source, std::string* json) {
  std::string_view s(source);
  std::string error;
  if (s == "-") {
    if (rc_config_save(json, &error) != 0) return cli_fail("%s", error.c_str());
    return 0;
  }
  if (s.substr(0, 4) == "run:") {
    long run = 0;
    if (!cli_parse_long(source + 4, 1, LONG_MAX, &run)) return cli_usage_error("%s: run:N takes a run number", source);
    RunRow row;
    std::vector<std::string> said;
    const int rc = rc_run(run, &row, &said, &error);
    notes(said);
    if (rc != 0) return cli_fail("%s", error.c_str());
    if (row.config_json.empty()) return cli_fail("run %ld kept no configuration", run);
    *json = row.config_json;
    return 0;
  }
  return read_text(source, json);
}

int config_save(const char* file) {
  std::string json, error;
  if (rc_config_save(&json, &error) != 0) return cli_fail("%s", error.c_str());
  if (std::string_view(file) == "-") {
    std::fputs(json.c_str(), stdout);
    return 0;
  }
  std::FILE* out = std::fopen(file, "wb");
  if (!out) return cli_fail("cannot write %s", file);
  const bool ok = std::fwrite(json.data(), 1, json.size(), out) == json.size();
  if (std::fclose(out) != 0 || !ok) return cli_fail("cannot write %s", file);
  return 0;
}

int config_load(const char* file) {
  std::string json, error;
  if (int rc = read_text(file, &json)) return rc;
  if (rc_config_load(json, &error) != 0) return cli_fail("%s: %s", file, error.c_str());
  return 0;
}

int config_diff(const char* a, const char* b) {
  std::string left, right, error;
  if (int rc = config_of(a, &left)) return rc;
  if (int rc = config_of(b, &right)) return rc;
  std::vector<RunConfigDifference> differences;
  if (runconfig_diff(left, right, &differences, &error) != 0) return cli_fail("%s", error.c_str());
  for (const RunConfigDifference& d : differences)
    std::printf("%s: %s -> %s\n", d.name.c_str(), d.a.c_str(), d.b.c_str());
  return 0;
}

}  // namespace

int runctl_runs(int count, char** args) {
  if (count >= 1 && std::string_view(args[0]) == "show") {
    bool json = count == 3 && std::string_view(args[2]) == "--json";
    if (count != 2 && !json) return cli_usage_error("runs show takes RUN [--json]");
    long run = 0;
    if (!cli_parse_long(args[1], 1, LONG_MAX, &run)) return cli_usage_error("RUN must be a run number above 0");
    return runs_show(run, json);
  }
  long last = 0;
  std::string_view format = "text";
  for (int i = 0; i < count; i++) {
    std::string_view option(args[i]);
    if (option == "--json" || option == "--csv") {
      format = option.substr(2);
    } else if (option == "--last" && i + 1 < count) {
      if (!cli_parse_long(args[++i], 1, LONG_MAX, &last)) return cli_usage_error("--last takes a count above 0");
    } else {
      return cli_usage_error("runs takes [--last N] [--json | --csv], or show RUN [--json]");
    }
  }
  return runs_list(last, format);
}

int runctl_config(int count, char** args) {
  std::string_view verb = count >= 1 ? std::string_view(args[0]) : std::string_view();
  if (verb == "save" && count == 2) return config_save(args[1]);
  if (verb == "load" && count == 2) return config_load(args[1]);
  if (verb == "diff" && count == 3) return config_diff(args[1], args[2]);
  return cli_usage_error("config takes save FILE, load FILE or diff A B (FILE may be -, A and B also run:N)");
}

int runctl_go(int count, char** args, int (*go)()) {
  if (count == 0) return go();
  if (count != 2 || std::string_view(args[0]) != "--comment") return cli_usage_error("go takes only --comment TEXT");
  std::string error;
  if (rc_set_run_comment(args[1], &error) != 0) return cli_usage_error("%s", error.c_str());
  const int status = go();
  // A go that did not take the comment leaves none for a later one.
  if (status != 0) rc_set_run_comment("", &error);
  return status;
}
