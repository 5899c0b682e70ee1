// Gate and the gate classes, registered from the one class table.
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/pickling.h"
#include "circuit/gate.h"

namespace velorin::bindings {

// Gate exposes its fields read-only and two c_if overloads, one by classical register and one by
// bit index; the gate classes below derive from it, so it is registered first.
void BindGates(py::module_& m) {
  py::class_<Gate>(m, "Gate")
      .def_readonly("num_qubits", &Gate::num_qubits)
      .def_readonly("label", &Gate::label)
      .def_readonly("name", &Gate::name)
      .def_readonly("params", &Gate::params)
      .def("c_if", py::overload_cast<const ClassicalRegister&, uint64_t>(&Gate::c_if),
           py::arg("cr"), py::arg("val"), "Implments the IF test")
      .def("c_if", py::overload_cast<uint64_t, uint64_t>(&Gate::c_if), py::arg("clbit"),
           py::arg("val"), "Implments the IF test");

// Each entry of the included table becomes a Python subclass of Gate with a no-argument
// constructor; the macro is undefined right after the include.
#define VELORIN_GATE_CLASS(Native, PyName) py::class_<Native, Gate>(m, PyName).def(py::init<>());
#include "circuit/gate_classes.def"
#undef VELORIN_GATE_CLASS

  auto gate = py::reinterpret_borrow<py::class_<Gate>>(m.attr("Gate"));
  RefuseByteForm(gate, "it stands for records inside its circuit; pickle or copy the circuit");
}

}  // namespace velorin::bindings
