// Run control from Python (vxdaq.control): the actions runctl offers, one
// function each, with the same outcomes, through the shared run-control
// library (control/runControl.h).
//
// An action that is done returns its ControlResult; any other outcome raises
// ControlError (ControlTimeout when the deadline passed) whose message is the
// library's reason and whose .result holds the whole ControlResult. The
// requests wait with the GIL released; the library keeps no state between
// calls, so threads may send requests of their own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/runControl.h"
#include "python/bind/bind.h"

namespace vxpy {
namespace {

constexpr double TIMEOUT_DEFAULT = 5.0;  // runctl's default
constexpr double TIMEOUT_MAX = 3600;
constexpr std::size_t TEXT_MAX = 63;     // one NetVar string element

double checked_timeout(double timeout) {
  if (!(timeout >= 0 && timeout <= TIMEOUT_MAX))
    throw py::value_error("timeout must be 0 to 3600 seconds, not " + std::to_string(timeout));
  return timeout;
}

// The limit counts bytes of the string as passed in, so a UTF-8 text of 63 bytes is the most
// allowed, whatever its count of characters.
std::string checked_text(const std::string& text) {
  c_name(text, "the text");
  if (text.size() > TEXT_MAX)
    throw py::value_error("the text holds " + std::to_string(text.size()) +
                          " characters; a NetVar string takes at most 63");
  return text;
}

// Wraps an RcExec so Python sees it through read-only properties; running asks rc_exec_running
// rather than reading a field.
struct Exec {
  RcExec exec;
  bool running() const { return rc_exec_running(exec); }
};

// Wraps one RcResult for Python; outcome turns the enum into the library's name for it.
struct Result {
  RcResult result;
  std::string outcome() const { return rc_outcome_name(result.outcome); }
};

// The outcome as the script sees it: the result when done, else an
// exception carrying it.
py::object deliver(const RcResult& r) {
  // The Python result is built first so both paths use it: returned as is when done, attached to
  // the exception otherwise.
  py::object result = py::cast(Result{r});
  if (rc_ok(r)) return result;
  // Only the Timeout outcome maps to ControlTimeout; every other failed outcome maps to
  // ControlError.
  PyObject* type = r.outcome == RcOutcome::Timeout ? errors.timeout : errors.control;
  // An empty reason falls back to the outcome's name, so the exception text still says what
  // happened.
  std::string message = r.reason.empty() ? std::string(rc_outcome_name(r.outcome)) : r.reason;
  // The exception instance is made by calling its type with the message; reinterpret_steal takes
  // the new reference, and a null result means the constructor itself raised, which is passed on.
  py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", message.c_str()));
  if (!error) throw py::error_already_set();
  error.attr("result") = result;
  // The prepared instance, with .result set, becomes the pending error, so the script catches this
  // very object rather than a fresh one built from the type.
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// Runs one library request with the GIL released and turns its RcResult into a return value or an
// exception through deliver.
template <typename Call>
py::object send(Call call) {
  RcResult r;
  {
    // Other Python threads run during the wait; the callers' lambdas touch only C++ values, which
    // is what lets the GIL go here.
    py::gil_scoped_release released;
    r = call();
  }
  // Ctrl-C ended the wait: the script's KeyboardInterrupt, not the outcome
  // of a wait cut short.
  if (PyErr_Occurred()) throw py::error_already_set();
  return deliver(r);
}

// Every argument is checked before anything is sent, in this order: timeout, text present or
// absent as the action requires, then the text itself, so a bad call sends no request.
py::object perform(const RcAction& action, const std::optional<std::string>& text, double timeout) {
  timeout = checked_timeout(timeout);
  if (action.takes_text && !text) throw py::type_error(std::string(action.name) + " needs its text");
  if (!action.takes_text && text) throw py::type_error(std::string(action.name) + " takes no text");
  std::string value = text ? checked_text(*text) : std::string();
  // raw-open is routed to rc_raw_open instead of rc_perform; an empty string passes the takes_text
  // check because the optional holds it, so emptiness is refused separately here.
  if (std::strcmp(action.name, "raw-open") == 0) {
    if (value.empty()) throw py::value_error("raw-open needs a file name");
    return send([&] { return rc_raw_open(value.c_str(), timeout); });
  }
  // nullptr, not an empty string, when no text was given, so the library can tell absence from an
  // empty text.
  return send([&] { return rc_perform(action, text ? value.c_str() : nullptr, timeout); });
}

// Turns an action name into a Python identifier by replacing hyphens and spaces with underscores:
// "raw-open" becomes raw_open.
std::string python_name(const char* action) {
  std::string name = action;
  for (char& c : name)
    if (c == '-' || c == ' ') c = '_';
  return name;
}

}  // namespace

void bind_control(py::module_& m) {
  // Hands wait_interrupted to the library as its wait check; after each wait send and wait_exec
  // look for a pending Python error, which is how Ctrl-C reaches the script.
  rc_set_wait_check(wait_interrupted);
  py::module_ control = m.def_submodule(
      "control",
      "Run control: the exec's actions with runctl's outcomes. Each action returns a ControlResult when\n"
      "the exec did it and raises ControlError (ControlTimeout after the deadline) otherwise; the\n"
      "exception's .result holds the details. timeout= is in seconds (default 5) per request.");
  // The exception types come from the shared errors object and are exposed under the submodule as
  // they are.
  control.attr("ControlError") = py::handle(errors.control);
  control.attr("ControlTimeout") = py::handle(errors.timeout);

  py::class_<Exec>(control, "Exec", "The node's exec as PID_EXEC, EXEC_Instance and EXEC_ID describe it.")
      .def_property_readonly("pid", [](const Exec& e) { return e.exec.pid; })
      .def_property_readonly("running", &Exec::running)
      .def_property_readonly("life", [](const Exec& e) { return std::string(rc_life_text(e.exec.life)); })
      .def_property_readonly("verified", [](const Exec& e) { return e.exec.verified; })
      .def_property_readonly("program", [](const Exec& e) { return std::string(rc_program_name(e.exec.program)); })
      .def_property_readonly("id", [](const Exec& e) { return e.exec.id; })
      .def("__repr__", [](const Exec& e) {
        return "<vxdaq.control.Exec pid " + std::to_string(e.exec.pid) + ": " + rc_life_text(e.exec.life) + ", " +
               rc_program_name(e.exec.program) + ">";
      });

  py::class_<Result>(control, "ControlResult", "What one request came to.")
      .def_property_readonly("outcome", &Result::outcome)
      .def_property_readonly("ok", [](const Result& r) { return rc_ok(r.result); })
      .def_property_readonly("confirmed", [](const Result& r) { return r.result.confirmed; })
      .def_property_readonly("reason", [](const Result& r) { return r.result.reason; })
      .def_property_readonly("changed", [](const Result& r) { return r.result.changed; })
      .def_property_readonly("reply", [](const Result& r) { return r.result.reply; })
      .def_property_readonly("state_before", [](const Result& r) { return r.result.state_before; })
      .def_property_readonly("state_after", [](const Result& r) { return r.result.state_after; })
      .def_property_readonly("state", [](const Result& r) { return std::string(rc_state_name(r.result.state_after)); })
      .def_property_readonly("paused", [](const Result& r) { return r.result.paused; })
      .def_property_readonly("pending", [](const Result& r) { return r.result.pending; })
      .def_property_readonly("exec", [](const Result& r) { return Exec{r.result.exec}; })
      .def("__repr__", [](const Result& r) {
        std::string text = "<vxdaq.control.ControlResult " + r.outcome();
        // Only a non-negative state_after is named in the repr.
        if (r.result.state_after >= 0) text += std::string(", state ") + rc_state_name(r.result.state_after);
        if (!r.result.reply.empty()) text += ", reply '" + r.result.reply + "'";
        if (!r.result.reason.empty()) text += ": " + r.result.reason;
        return text + ">";
      });

  py::list names;
  // Actions without a command get no function. The lambdas keep a pointer into the table
  // rc_actions returns, so that table has to outlive the module.
  for (const RcAction& action : rc_actions()) {
    if (!action.command) continue;
    const RcAction* a = &action;
    names.append(action.name);
    // For a text-taking action in table 1 with code 5 the doc reads "runctl NAME TEXT: SIGUSR1
    // action 5", followed by ". " and the hint when there is one.
    std::string doc = std::string("runctl ") + action.name + (action.takes_text ? " TEXT" : "") + ": SIGUSR" +
                      std::to_string(action.table) + " action " + std::to_string(action.code) +
                      (a->hint ? std::string(". ") + a->hint : std::string());
    // Two signatures: text-taking actions get a required positional text, the others none; timeout
    // is keyword-only in both.
    if (action.takes_text) {
      control.def(
          python_name(action.name).c_str(),
          [a](const std::string& text, double timeout) { return perform(*a, text, timeout); }, py::arg("text"),
          py::kw_only(), py::arg("timeout") = TIMEOUT_DEFAULT, doc.c_str());
    } else {
      control.def(
          python_name(action.name).c_str(),
          [a](double timeout) { return perform(*a, std::nullopt, timeout); }, py::kw_only(),
          py::arg("timeout") = TIMEOUT_DEFAULT, doc.c_str());
    }
  }
  // ACTIONS holds the library's names (hyphens kept), which is what perform accepts, not the
  // Python function names.
  control.attr("ACTIONS") = py::tuple(names);

  control.def(
      "perform",
      [](const std::string& name, const std::optional<std::string>& text, double timeout) {
        const RcAction* action = rc_find_action(c_name(name, "an action name").c_str());
        // An action without a command is refused like an unknown one, so perform reaches exactly
        // the actions that got their own function.
        if (!action || !action->command) throw py::value_error("no action named '" + name + "' (see ACTIONS)");
        return perform(*action, text, timeout);
      },
      py::arg("action"), py::arg("text") = py::none(), py::kw_only(), py::arg("timeout") = TIMEOUT_DEFAULT,
      "A named action (one of ACTIONS), as runctl NAME [TEXT].");
  control.def(
      "request",
      [](int table, int code, const std::optional<std::string>& text, double timeout) {
        // Table and code are checked here; unlike perform, there is no takes_text check and no
        // raw-open route.
        if (table != 1 && table != 2) throw py::value_error("the table is 1 (SIGUSR1) or 2 (SIGUSR2)");
        if (code == 0) throw py::value_error("the code must not be 0");
        timeout = checked_timeout(timeout);
        std::string value = text ? checked_text(*text) : std::string();
        // The expected reply kind comes from a known action with this table and code; an unlisted
        // pair waits for RcReply::None.
        const RcAction* known = rc_find_action(table, code);
        RcReply reply = known ? known->reply : RcReply::None;
        return send([&] { return rc_request(table, code, text ? value.c_str() : nullptr, reply, timeout); });
      },
      py::arg("table"), py::arg("code"), py::arg("text") = py::none(), py::kw_only(),
      py::arg("timeout") = TIMEOUT_DEFAULT, "Any non-zero code of either table, as runctl action TABLE CODE [TEXT].");
  control.def(
      "user_event",
      [](const std::vector<std::uint32_t>& words, double timeout) {
        // Word count is checked before the timeout, so an empty list is reported even when the
        // timeout is also bad.
        if (words.empty() || words.size() > 256) throw py::value_error("a user event holds 1 to 256 words");
        timeout = checked_timeout(timeout);
        return send([&] { return rc_user_event(words, timeout); });
      },
      py::arg("words"), py::kw_only(), py::arg("timeout") = TIMEOUT_DEFAULT,
      "Injects an event of 1 to 256 32-bit words into a going run (runctl user-event).");
  control.def(
      "find_exec",
      [] {
        RcExec exec;
        // A nonzero return is failure; this is a single reading with no wait, so the GIL is kept.
        if (rc_find_exec(&exec) != 0) throw Failure(errors.control, "cannot read PID_EXEC, EXEC_Instance or EXEC_ID");
        return Exec{exec};
      },
      "The exec as published now.");
  control.def(
      "wait_exec",
      [](double timeout) {
        timeout = checked_timeout(timeout);
        RcExec exec;
        {
          py::gil_scoped_release released;
          exec = rc_wait_exec(timeout);
        }
        // Checked before the running test so Ctrl-C surfaces as KeyboardInterrupt, not as
        // ControlTimeout.
        if (PyErr_Occurred()) throw py::error_already_set();
        // rc_wait_exec hands back the last reading even when no exec ran; its pid and life go into
        // the timeout message.
        if (!rc_exec_running(exec)) {
          PyObject* type = errors.timeout;
          std::string message = "no exec runs after " + std::to_string(timeout) + " s: PID_EXEC is " +
                                std::to_string(exec.pid) + " (" + rc_life_text(exec.life) + ")";
          throw Failure(type, message);
        }
        return Exec{exec};
      },
      py::kw_only(), py::arg("timeout") = TIMEOUT_DEFAULT,
      "Waits until an exec runs (runctl wait); ControlTimeout when none does in time.");
  control.def(
      "status",
      [] {
        RcStatus s;
        if (rc_read_status(&s) != 0) throw Failure(errors.control, "cannot read the node's NetVars");
        py::dict out;
        out["exec"] = Exec{s.exec};
        out["stale"] = s.stale();
        out["state"] = s.state;
        out["state_name"] = rc_status_state(s);
        out["alive"] = s.alive;
        out["action"] = s.action;
        out["paused"] = s.paused;
        // Only the first n entries, n being the program's counter count, are returned as stats and
        // rates.
        int n = rc_counter_count(s.exec.program);
        out["stats"] = std::vector<int>(s.stats.begin(), s.stats.begin() + n);
        out["rates"] = std::vector<int>(s.rates.begin(), s.rates.begin() + n);
        py::dict counters;
        // Each counter label maps to the stats entry at its own index; if two counters share a
        // label, the later one wins in the dict.
        for (const RcCounter& c : rc_counters(s.exec.program)) counters[c.label] = s.stats[c.index];
        out["counters"] = counters;
        py::list streams;
        for (const RcStream& st : s.streams) {
          py::dict d;
          d["name"] = st.name;
          d["server"] = st.server;
          d["port"] = st.port;
          d["mode"] = st.mode;
          d["enabled"] = st.enabled;
          d["connected"] = st.connected;
          streams.append(d);
        }
        out["streams"] = streams;
        // A lost pid of 0 means there is no lost exec, and the key holds None.
        if (s.lost.pid != 0) {
          py::dict lost;
          lost["pid"] = s.lost.pid;
          lost["fault"] = s.lost.fault;
          // Only lost.count entries of the lost exec's stats are returned.
          lost["stats"] = std::vector<int>(s.lost.stats.begin(), s.lost.stats.begin() + s.lost.count);
          out["lost_exec"] = lost;
        } else {
          out["lost_exec"] = py::none();
        }
        return out;
      },
      "One reading of what the exec publishes (runctl status), as a dict: exec, state, state_name,\n"
      "alive, action, paused, stats, rates (all 0 when stale), counters (by the program's labels),\n"
      "streams, stale, lost_exec (None, or the pid, fault and last stats of an exec that died while\n"
      "a run was going: the last one when stale, else the one before this one).");
}

}  // namespace vxpy
