// vxdaq.runs, vxdaq.run, vxdaq.run_stats, vxdaq.config_save,
// vxdaq.config_load, vxdaq.set_run_comment: the node's run records and
// configurations (control/runRecords.h). A run is a dict of the JSON form of
// records/runExport.h; its counters come as a NumPy uint32 array.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "control/runRecords.h"
#include "python/bind/bind.h"
#include "records/runDb.h"
#include "records/runExport.h"

namespace vxpy {

namespace {

// Parses JSON text through Python's own json module, so callers get plain dicts, lists, numbers
// and strings shaped exactly as the record's JSON form.
py::object from_json(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

// Reads one run's row for run and run_stats. A nonzero status from rc_run raises vxdaq.Error with
// the library's message; the notes it fills are not passed on, so only the row reaches Python.
RunRow one_run(long long number) {
  RunRow row;
  std::vector<std::string> notes;
  std::string error;
  int rc;
  {
    // The GIL is given up only around the record call, so other Python threads run meanwhile; it
    // is retaken when the block ends, before any error is raised or Python object built.
    py::gil_scoped_release released;
    rc = rc_run(number, &row, &notes, &error);
  }
  if (rc != 0) throw Failure(errors.error, error);
  return row;
}

// Gets the rows natively, then converts them to JSON text and from there to Python objects, so
// every run dict has the keys of the exported JSON form. last is passed through unchanged.
py::object runs(long long last) {
  std::vector<RunRow> rows;
  std::vector<std::string> notes;
  std::string error;
  int rc;
  {
    py::gil_scoped_release released;
    rc = rc_runs(last, &rows, &notes, &error);
  }
  if (rc != 0) throw Failure(errors.error, error);
  return from_json(rundb_rows_json(rows));
}

// The second argument true asks rundb_row_json for a single run's form; runs builds its list
// through rundb_rows_json instead.
py::object run(long long number) { return from_json(rundb_row_json(one_run(number), true)); }

py::object run_stats(long long number) {
  // rundb_stats turns the row's stored stats JSON into numbers; the list then goes to numpy.array
  // with dtype uint32, so an empty list yields a zero-length array.
  const std::vector<long long> stats = rundb_stats(one_run(number).stats_json);
  py::module_ numpy = py::module_::import("numpy");
  return numpy.attr("array")(py::cast(stats), numpy.attr("uint32"));
}

std::string config_save() {
  std::string json, error;
  // Save failures raise NetVarError and load failures below raise ControlError, each carrying the
  // library's message.
  if (rc_config_save(&json, &error) != 0) throw Failure(errors.netvar, error);
  return json;
}

void config_load(const std::string& json) {
  std::string error;
  if (rc_config_load(json, &error) != 0) throw Failure(errors.control, error);
}

void set_run_comment(const std::string& text) {
  std::string error;
  // c_name raises ValueError for a text holding a zero byte before the library sees it; a refusal
  // from rc_set_run_comment also surfaces as ValueError, not as a vxdaq error.
  if (rc_set_run_comment(c_name(text, "the comment"), &error) != 0) throw py::value_error(error);
}

}  // namespace

void bind_runs(py::module_& m) {
  m.def("runs", &runs, py::arg("last") = 0,
        "The runs of the node's run database (VXDAQ_RUNDB), oldest first: the newest `last` (all when 0), each a\n"
        "dict (run, program, started_utc, stopped_utc, end_state, comment, config_sha256, events, lost, stats).\n"
        "Runs a dead exec left going are closed first as ended abnormally.");
  m.def("run", &run, py::arg("number"), "One run as a dict, with its losses by cause and its configuration.");
  m.def("run_stats", &run_stats, py::arg("number"),
        "The 64 counters run `number` ended with (DACQ_Stats after its stop), as a NumPy uint32 array\n"
        "(empty while it goes).");
  m.def("config_save", &config_save, "The node's configuration NetVars as JSON text (runctl config save).");
  m.def("config_load", &config_load, py::arg("json"),
        "Writes a saved configuration back; ControlError while a run goes, or for a text that is not one.");
  m.def("set_run_comment", &set_run_comment, py::arg("text"),
        "The comment the next successful go puts into its run's record (at most 255 bytes).");
}

}  // namespace vxpy
