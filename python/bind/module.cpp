// vxdaq._vxdaq: the compiled half of the Python package. The package's
// __init__.py re-exports everything from here; NumPy is imported only when a
// spectrum is asked for as an array, so the module works without it.
#include <pybind11/pybind11.h>

#include "python/bind/bind.h"

namespace vxpy {

Errors errors{};

std::string c_name(const std::string& name, const char* what) {
  if (name.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a zero byte");
  return name;
}

bool interrupted() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  return false;
}

bool wait_interrupted() {
  // The run-control waits nap a millisecond per step; taking the GIL every
  // 20th step keeps Ctrl-C prompt without slowing other Python threads.
  thread_local unsigned steps = 0;
  if (++steps % 20 != 0) return false;
  py::gil_scoped_acquire gil;
  // The raised exception stays set on this thread for the caller to throw.
  return PyErr_CheckSignals() != 0;
}

}  // namespace vxpy

namespace {

PyObject* new_error(pybind11::module_& m, const char* name, PyObject* base, const char* doc) {
  std::string qualified = std::string("vxdaq.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (!type) throw pybind11::error_already_set();
  m.add_object(name, pybind11::handle(type));
  return type;
}

}  // namespace

PYBIND11_MODULE(_vxdaq, m) {
  namespace py = pybind11;
  using vxpy::errors;
  m.doc() = "Bindings of the vxdaq C++ libraries: NetVars, spectra, logger, run control.";
  errors.error = new_error(m, "Error", PyExc_RuntimeError, "A failure the vxdaq libraries reported.");
  errors.netvar = new_error(m, "NetVarError", errors.error, "A NetVar could not be reached, locked or written.");
  errors.spectrum = new_error(m, "SpectrumError", errors.error, "A spectrum or the registry refused the request.");
  errors.logger = new_error(m, "LoggerError", errors.error, "The logger sink could not be read.");
  errors.control = new_error(m, "ControlError", errors.error, "The exec did not do what was asked.");
  PyObject* bases = PyTuple_Pack(2, errors.control, PyExc_TimeoutError);
  errors.timeout = new_error(m, "ControlTimeout", bases, "The exec did not answer before the deadline.");
  Py_DECREF(bases);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vxpy::Failure& e) {
      PyErr_SetString(e.type, e.what());
    }
  });

  vxpy::bind_netvar(m);
  vxpy::bind_spectra(m);
  vxpy::bind_logger(m);
  vxpy::bind_control(m);
  vxpy::bind_blocks(m);
  vxpy::bind_runs(m);
}
