// Result's read-outs of a large state: the observables and basis states as
// far as they convert; the checks and their messages are the runtime's.
#include <climits>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "engine/observable.h"
#include "runtime/result.h"

namespace velorin::bindings {

namespace {

// Enough of a value to find it by in a message.
constexpr size_t kShownCharacters = 120;

// A value's repr, for use in error messages; if repr itself raises, that error is caught and the
// class name in angle brackets stands in.
std::string Shown(py::handle value) {
  std::string text;
  try {
    text = py::repr(value).cast<std::string>();
  } catch (const py::error_already_set&) {
    text = "<" + ClassName(value) + " object>";
  }
  // Longer texts are cut to 117 characters plus "...", so a 200-character repr shows as exactly
  // 120.
  if (text.size() > kShownCharacters) text = text.substr(0, kShownCharacters - 3) + "...";
  return text;
}

bool IsText(py::handle value) { return PyUnicode_Check(value.ptr()) != 0; }

// An int, or anything that is one by its __index__ (not a float).
bool IsInteger(py::handle value) { return PyIndex_Check(value.ptr()) != 0; }

// Reads an integer through __index__. Values beyond int64 clamp to INT64_MAX or INT64_MIN instead
// of raising, so 2**70 given as a qubit becomes INT64_MAX and is left to the runtime's range
// check. An __index__ that raises propagates.
int64_t ClampedInt(py::handle value) {
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
  // -1 is also a valid result; only a pending error makes it a failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(v);
}

// Text and bytes are refused outright. Anything else goes through PyComplex_AsCComplex, and its
// failure is cleared and returned as false, so the coefficient stays marked as not given for the
// runtime to report.
bool ToComplex(py::handle value, std::complex<double>& out) {
  if (IsText(value) || PyBytes_Check(value.ptr())) return false;
  const Py_complex c = PyComplex_AsCComplex(value.ptr());
  // A real part of -1.0 is a legitimate value, so only the pending error decides.
  if (c.real == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = {c.real, c.imag};
  return true;
}

// Records what an item holds without rejecting anything: shown is always set, and fields keeps its
// default unless the item is a list or tuple of two or three. ('ZZ', [3, 4], 0.5) gives fields 3,
// paulis "ZZ", qubits {3, 4} and coefficient 0.5.
ObservableInput::Term ToTerm(py::handle item) {
  ObservableInput::Term term;
  term.shown = Shown(item);
  if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr())) return term;
  const py::sequence fields = py::reinterpret_borrow<py::sequence>(item);
  const size_t size = fields.size();
  if (size != 2 && size != 3) return term;
  term.fields = static_cast<int>(size);
  const py::object paulis = fields[0];
  if (IsText(paulis)) {
    term.paulis_given = true;
    term.paulis = paulis.cast<std::string>();
  }
  if (size == 3) {
    const py::object qubits = fields[1];
    // Qubits must be a sequence other than text, so a string of digits is not read as indices.
    if (PySequence_Check(qubits.ptr()) && !IsText(qubits) && !PyBytes_Check(qubits.ptr())) {
      term.qubits_given = true;
      // Owned: a sequence such as a numpy array makes each item afresh.
      for (const py::object q : py::reinterpret_borrow<py::sequence>(qubits)) {
        // A bool or a non-integer item stops the reading and marks the qubits as not given;
        // indices read before it remain in the vector.
        if (!IsInteger(q) || PyBool_Check(q.ptr())) {
          term.qubits_given = false;
          break;
        }
        term.qubits.push_back(ClampedInt(q));
      }
    }
  }
  // The coefficient is always the last field: index 1 of a pair, index 2 of a triple.
  term.coefficient_given = ToComplex(fields[size - 1], term.coefficient);
  return term;
}

// A str becomes one Pauli string and a list or tuple becomes a list of terms; any other object
// keeps only its class name, and its form stays at the default.
ObservableInput ToObservable(py::handle observable) {
  ObservableInput input;
  if (IsText(observable)) {
    input.form = ObservableInput::Form::kPauliString;
    input.text = observable.cast<std::string>();
  } else if (PyList_Check(observable.ptr()) || PyTuple_Check(observable.ptr())) {
    input.form = ObservableInput::Form::kTerms;
    for (const py::object item : py::reinterpret_borrow<py::sequence>(observable)) {
      input.terms.push_back(ToTerm(item));
    }
  } else {
    input.type_name = ClassName(observable);
  }
  return input;
}

// An int is kept as a sign and magnitude bytes, so any size survives. For -5, bit_length is 3, so
// (3 + 7) / 8 = 1 byte holding 5, with negative set; 0 has bit_length 0 and an empty magnitude.
BasisStateInput ToState(py::handle state) {
  BasisStateInput input;
  input.shown = Shown(state);
  if (IsText(state)) {
    input.form = BasisStateInput::Form::kBits;
    input.text = state.cast<std::string>();
  } else if (IsInteger(state) && !PyBool_Check(state.ptr())) {
    input.form = BasisStateInput::Form::kInteger;
    const py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(state.ptr()));
    if (!value) throw py::error_already_set();
    const py::object zero = py::int_(0);
    input.negative = value < zero;
    const py::object magnitude = value.attr("__abs__")();
    const size_t bits = magnitude.attr("bit_length")().cast<size_t>();
    const std::string bytes =
        magnitude.attr("to_bytes")((bits + 7) / 8, "little").cast<std::string>();
    input.magnitude.assign(bytes.begin(), bytes.end());
  } else {
    input.type_name = ClassName(state);
  }
  return input;
}

// A single str, bytes or int is refused with a type error, since a str would otherwise iterate as
// one state per character. Any other iterable is read item by item, and a non-iterable raises from
// py::iter.
std::vector<BasisStateInput> ToStates(py::handle states) {
  if (IsText(states) || PyBytes_Check(states.ptr()) || IsInteger(states)) {
    throw py::type_error("get_amplitudes(): states is a list of bit strings or ints, not " +
                         ClassName(states));
  }
  std::vector<BasisStateInput> out;
  for (const py::handle state : py::iter(states)) out.push_back(ToState(state));
  return out;
}

// A result flagged real becomes a Python float of its real part; otherwise it becomes a complex.
py::object ToPython(const Result::Expectation& e) {
  if (e.real) return py::float_(e.value.real());
  return py::cast(e.value);
}

// What get_expectation_value returns, by its `bound` argument.
struct ExpectationOut {
  Result::Expectation e;
  // Set from the bound argument, so the caster returns a (value, bound) tuple only when one was
  // asked for.
  bool with_bound = false;
};

}  // namespace

}  // namespace velorin::bindings

// The conversions in signatures, by the types they take: any object converts
// (so that the checks, and their messages, are the runtime's), and the names
// say what the checks accept.
namespace pybind11::detail {

// The coefficient's accepted forms, shared by both tuple shapes in the signature name below.
#define VELORIN_COEFFICIENT "typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex"

template <>
struct type_caster<velorin::ObservableInput> {
  PYBIND11_TYPE_CASTER(
      velorin::ObservableInput,
      const_name("str | typing.Sequence[tuple[str, " VELORIN_COEFFICIENT "] | tuple[str, "
                 "typing.Sequence[typing.SupportsIndex], " VELORIN_COEFFICIENT "]]"));
  // Accepts any object: ToObservable only records what it sees, and the runtime decides on errors
  // and words them.
  bool load(handle source, bool) {
    value = velorin::bindings::ToObservable(source);
    return true;
  }
};

template <>
struct type_caster<std::vector<velorin::BasisStateInput>> {
  PYBIND11_TYPE_CASTER(std::vector<velorin::BasisStateInput>,
                       const_name("typing.Iterable[str | typing.SupportsIndex]"));
  // Returns true whenever ToStates returns, so no overload is skipped over a bad state; the checks
  // are left to the runtime.
  bool load(handle source, bool) {
    value = velorin::bindings::ToStates(source);
    return true;
  }
};

template <>
struct type_caster<velorin::bindings::ExpectationOut> {
  PYBIND11_TYPE_CASTER(velorin::bindings::ExpectationOut,
                       const_name("float | complex | tuple[float | complex, float]"));
  // Output only: the value is a float or a complex, wrapped in a tuple with the bound when
  // with_bound is set.
  static handle cast(const velorin::bindings::ExpectationOut& out, return_value_policy, handle) {
    object value = velorin::bindings::ToPython(out.e);
    if (out.with_bound) return make_tuple(value, out.e.bound).release();
    return value.release();
  }
};

#undef VELORIN_COEFFICIENT

}  // namespace pybind11::detail

namespace velorin::bindings {

// Each method here takes an experiment argument and ignores it.
void BindLargeReadouts(py::class_<Result, std::shared_ptr<Result>>& result) {
  result
      .def(
          "get_amplitudes",
          [](const Result& r, const std::vector<BasisStateInput>& states, int32_t) {
            return r.get_amplitudes(states);
          },
          py::arg("states"), py::arg("experiment") = 0,
          "The amplitude of each basis state, in order, read from the state however many "
          "qubits it has. A state is a bit string of the circuit's width, highest qubit first "
          "(as the keys of get_counts()), or an int whose bit q is qubit q.")
      .def(
          "get_expectation_value",
          [](const Result& r, const ObservableInput& observable, int32_t, bool bound) {
            // bound goes both to the runtime and into the output, so the shape of the return value
            // follows the argument.
            return ExpectationOut{r.get_expectation_value(observable, bound), bound};
          },
          py::arg("observable"), py::arg("experiment") = 0, py::arg("bound") = false,
          "The expectation value of an observable in the state after the run. The observable "
          "is a Pauli string over all qubits ('XZIY', highest qubit first), a list of (Pauli "
          "string, coefficient) pairs, or a list of (Paulis, qubits, coefficient) terms such "
          "as ('ZZ', [3, 4], 0.5). A float when every coefficient is real, else a complex. "
          "With bound=True, (value, bound): the value differs from the one with nothing "
          "truncated by at most bound.")
      .def(
          "get_bond_dimensions", [](const Result& r, int32_t) { return r.get_bond_dimensions(); },
          py::arg("experiment") = 0,
          "The size of each bond of the chain, one per cut (the number of qubits - 1).")
      .def(
          "get_entanglement_entropy",
          [](const Result& r, int32_t) { return r.get_entanglement_entropy(); },
          py::arg("experiment") = 0,
          "The von Neumann entropy in bits across each cut of the chain, one per cut: cut k "
          "parts the qubits at positions 0..k (see get_chain_order) from the rest.")
      .def(
          "get_chain_order", [](const Result& r, int32_t) { return r.get_chain_order(); },
          py::arg("experiment") = 0, "The qubit at each position of the chain.")
      .def(
          "get_discarded_weight", [](const Result& r, int32_t) { return r.get_discarded_weight(); },
          py::arg("experiment") = 0,
          "The weight that the splits of the run dropped: the sum over splits of the squared "
          "Schmidt values dropped, relative to the norm there.")
      .def(
          "get_fidelity_estimate",
          [](const Result& r, int32_t) { return r.get_fidelity_estimate(); },
          py::arg("experiment") = 0,
          "The product over the run's splits of (1 - the weight dropped there).");
}

}  // namespace velorin::bindings
