// Observables and basis states as a caller writes them, and their checked
// forms: a sum of Pauli strings, and one bit per qubit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "circuit/gate_matrices.h"

namespace velorin {

// What the bindings could convert of an observable, before any check; the
// checks and their messages live in ParseObservable, so that every caller
// (a local one, a worker process) gets the same errors.
struct ObservableInput {
  enum class Form { kPauliString, kTerms, kOther };
  struct Term {
    // The term as the caller wrote it, for messages.
    std::string shown;
    // 2 for (Pauli string, coefficient), 3 for (Paulis, qubits, coefficient),
    // 0 for anything that is neither.
    int fields = 0;
    bool paulis_given = false;  // the Pauli field is text
    std::string paulis;
    bool qubits_given = false;  // the qubit field is a sequence of ints
    std::vector<int64_t> qubits;
    bool coefficient_given = false;  // the coefficient is a number
    Complex coefficient{1.0, 0.0};
  };
  Form form = Form::kOther;
  std::string text;       // kPauliString
  std::string type_name;  // kOther: the type that was given
  std::vector<Term> terms;
};

// One Pauli string with its coefficient: the non-identity factors only, in
// ascending qubit order. Pauli codes: 1 X, 2 Y, 3 Z.
struct PauliTerm {
  Complex coefficient{1.0, 0.0};
  std::vector<std::pair<uint64_t, uint8_t>> factors;
};

struct PauliSum {
  std::vector<PauliTerm> terms;
  // Every coefficient has a zero imaginary part.
  bool real = true;
};

// std::invalid_argument (ValueError) or TypeMismatchError (TypeError) naming
// the term for anything that is not an observable of `num_qubits` qubits.
PauliSum ParseObservable(const ObservableInput& input, uint64_t num_qubits);

// A basis state as the bindings could convert it.
struct BasisStateInput {
  enum class Form { kBits, kInteger, kOther };
  Form form = Form::kOther;
  std::string shown;      // as the caller wrote it, for messages
  std::string text;       // kBits
  bool negative = false;  // kInteger: the sign, and the magnitude's bytes,
  std::vector<uint8_t> magnitude;  // least significant first
  std::string type_name;  // kOther
};

// One value (0 or 1) per qubit, qubit 0 first.
using BasisState = std::vector<uint8_t>;

// A bit string is highest qubit first, of `num_qubits` characters '0' and '1';
// an int's bit q is qubit q, and it lies in [0, 2^num_qubits).
BasisState ParseBasisState(const BasisStateInput& input, uint64_t num_qubits);

}  // namespace velorin
