// The Python module's shared pieces: its exception types and the capture of
// what the C++ calls report, so that a failure reaches the script as an
// exception carrying the system's own message instead of a line on
// standard error.
//
// DESIGN: calls that may wait (a NetVar lock, a run-control answer, a
// followed logger sink) run with the GIL released; reports are captured per
// thread (core's report redirection is thread-local), and exceptions are
// C++ exceptions until pybind11 turns them into Python ones with the GIL
// held again. The spectrum registry module keeps per-process state without
// a lock, so its calls always run with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "core/sysreport.h"

namespace vxpy {

namespace py = pybind11;

// The module's exception classes, made once at import.
struct Errors {
  PyObject* error;     // vxdaq.Error, the base of the others
  PyObject* netvar;    // vxdaq.NetVarError
  PyObject* spectrum;  // vxdaq.SpectrumError
  PyObject* logger;    // vxdaq.LoggerError
  PyObject* control;   // vxdaq.ControlError
  PyObject* timeout;   // vxdaq.ControlTimeout (also a TimeoutError)
};
extern Errors errors;

// Thrown anywhere (GIL held or not); becomes an exception of class type.
struct Failure : std::runtime_error {
  Failure(PyObject* type_, const std::string& message) : std::runtime_error(message), type(type_) {}
  PyObject* type;
};

// Collects the reports the C++ calls of this thread make while it lives.
class Reports {
 public:
  Reports() : previous_(sys_report_redirect({&Reports::collect, this})) {}
  ~Reports() { sys_report_redirect(previous_); }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  // The reports joined by "; ", or fallback when there were none.
  std::string text(const std::string& fallback) const { return text_.empty() ? fallback : text_; }

 private:
  static void collect(const char* message, void* context) {
    auto* self = static_cast<Reports*>(context);
    if (!self->text_.empty()) self->text_ += "; ";
    self->text_ += message;
  }
  SysReportTarget previous_;
  std::string text_;
};

// A name handed to C: refused when it holds a zero byte, which C would
// silently take for its end.
std::string c_name(const std::string& name, const char* what);

// After a call failed with EINTR: raises KeyboardInterrupt (or whatever the
// script's handler raised) when a signal is pending; false to retry. Takes
// the GIL itself.
bool interrupted();
// The run-control library's wait check: true when a signal handler raised
// (KeyboardInterrupt), which stays set for the caller to throw once it holds
// the GIL again.
bool wait_interrupted();

void bind_netvar(py::module_& m);
void bind_spectra(py::module_& m);
void bind_logger(py::module_& m);
void bind_control(py::module_& m);
void bind_blocks(py::module_& m);
void bind_runs(py::module_& m);

}  // namespace vxpy
