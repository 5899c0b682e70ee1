// Registration steps of the module body, each in its own file.
#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/instances.h"

namespace velorin::bindings {

namespace py = pybind11;

// Creates the classes that signatures name before anything names them, so
// every signature shows the Python class rather than the C++ type.
void DeclareClasses(py::module_& m);
// A class DeclareClasses created, for its registration step to fill. It moves
// to the end of the module's namespace, where the step would have put it, so
// the module lists its classes in registration order.
template <class Class>
Class Declared(py::module_& m, const char* name) {
  auto cls = py::reinterpret_borrow<Class>(m.attr(name));
  py::delattr(m, name);
  m.attr(name) = cls;
  return cls;
}

void BindModuleFunctions(py::module_& m);
void BindJobStatus(py::module_& m);
void BindRegisters(py::module_& m);
void BindRuntimeClasses(py::module_& m);
// The read-outs of a large state, on the Result class BindRuntimeClasses binds.
void BindLargeReadouts(py::class_<Result, std::shared_ptr<Result>>& result);
void BindOptimizerFunction(py::module_& m);
void BindProvider(py::module_& m);
void BindQasmReader(py::module_& m);
void BindGates(py::module_& m);
void BindQuantumCircuit(py::module_& m);
// Makes running out of memory in any bound function of the module a
// MemoryError; called once every class and function is there.
void GuardAllocationFailures(py::module_& m);

// Calls into the interpreter from a thread that waits or computes while the
// interpreter may exit: a thread the exit ends inside the call stays parked
// in it, and none of the caller's destructors runs without the lock.
py::object CallPython(py::handle callable, py::handle args, py::handle kwargs = py::handle());

// A Python error as "<type name>: <message>", as a traceback's last line shows it.
inline std::string TypeAndMessage(const py::error_already_set& error) {
  return py::str(error.type().attr("__name__")).cast<std::string>() + ": " +
         py::str(error.value()).cast<std::string>();
}

// A UserWarning for the caller of the bound function; where the caller's
// filters make it an error, that error is raised.
inline void WarnUser(const std::string& text) {
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// Hands a new gate to the interpreter as its own class, which then owns it.
template <class G, class Base>
G* Release(std::unique_ptr<Base> gate) {
  return static_cast<G*>(gate.release());
}

}  // namespace velorin::bindings
