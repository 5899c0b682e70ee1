/*
 * Turns caller input, already sorted into tagged ObservableInput and BasisStateInput structs, into
 * a PauliSum or a BasisState over n qubits. It throws TypeMismatchError when the input has the
 * wrong shape and std::invalid_argument when a value is bad. ParseObservable takes either one
 * full-width Pauli string or a list of terms. Two-field terms go through FromPauliString and
 * three-field terms through FromSparseTerm, and each term's coefficient is checked after its
 * Paulis. In every string form, qubit 0 is the last character. Error messages use the helpers here
 * to point at the offending input.
 */
#include "engine/observable.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "circuit/errors.h"

namespace velorin {

namespace {

// Adds "s" unless n is 1, so Count(2, "qubit") gives "2 qubits" and Count(0, "qubit") gives "0
// qubits".
std::string Count(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Enough of a caller's text to find it by in a message.
std::string Shown(const std::string& text) {
  constexpr size_t kShown = 120;
  // Longer text keeps its first 117 characters plus "...", so the result never exceeds 120
  // characters.
  return text.size() <= kShown ? text : text.substr(0, kShown - 3) + "...";
}

// 0 for 'I', else the Pauli code; -1 for any other character.
int PauliCode(char c) {
  switch (c) {
    case 'I': return 0;
    case 'X': return 1;
    case 'Y': return 2;
    case 'Z': return 3;
    default: return -1;
  }
}

// The first character that is not a Pauli, quoted for a message.
std::string BadPauli(const std::string& text) {
  for (char c : text) {
    if (PauliCode(c) < 0) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Printable ASCII is quoted as it is; any other character, such as a tab, is reported by its
      // value, as "byte 9".
      if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
      return "byte " + std::to_string(u);
    }
  }
  // An empty result means every character is a Pauli, which is also the result for empty text.
  return {};
}

// A full-width string, highest qubit first.
PauliTerm FromPauliString(const std::string& text, uint64_t n, const std::string& where) {
  // Characters are checked before length, so a string that is both too long and holds a bad
  // character reports the character.
  const std::string bad = BadPauli(text);
  if (!bad.empty()) {
    throw std::invalid_argument(where + ": " + bad + " is not one of I, X, Y, Z");
  }
  if (text.size() != n) {
    throw std::invalid_argument(where + ": a Pauli string over all qubits has " +
                                Count(n, "character") + ", this one " +
                                std::to_string(text.size()));
  }
  PauliTerm term;
  for (uint64_t q = 0; q < n; ++q) {
    // Reads the string backwards: for "XIZ" with n = 3, q = 0 reads 'Z' and q = 2 reads 'X',
    // giving factors on qubits 0 and 2. Identities are dropped, so factors come out in ascending
    // qubit order.
    const int code = PauliCode(text[n - 1 - q]);
    if (code != 0) term.factors.emplace_back(q, static_cast<uint8_t>(code));
  }
  return term;
}

void CheckCoefficient(const ObservableInput::Term& t, const std::string& where) {
  if (!t.coefficient_given) throw TypeMismatchError(where + ": the coefficient is not a number");
  if (!std::isfinite(t.coefficient.real()) || !std::isfinite(t.coefficient.imag())) {
    throw std::invalid_argument(where + ": the coefficient is not finite");
  }
}

PauliTerm FromSparseTerm(const ObservableInput::Term& t, uint64_t n, const std::string& where) {
  if (!t.paulis_given) throw TypeMismatchError(where + ": the Paulis are not a string");
  if (!t.qubits_given) throw TypeMismatchError(where + ": the qubits are not a list of ints");
  if (t.paulis.size() != t.qubits.size()) {
    throw std::invalid_argument(where + ": " + Count(t.paulis.size(), "Pauli") + " for " +
                                Count(t.qubits.size(), "qubit"));
  }
  const std::string bad = BadPauli(t.paulis);
  if (!bad.empty()) {
    throw std::invalid_argument(where + ": " + bad + " is not one of I, X, Y, Z");
  }
  PauliTerm term;
  // The range check runs before seen is indexed, so the lookup stays in bounds. An 'I' still marks
  // its qubit, so pairing 'I' with a qubit that appears again is still a repeat.
  std::vector<bool> seen(n, false);
  for (size_t k = 0; k < t.qubits.size(); ++k) {
    const int64_t q = t.qubits[k];
    if (q < 0 || static_cast<uint64_t>(q) >= n) {
      throw std::invalid_argument(where + ": qubit " + std::to_string(q) +
                                  " is out of range for " + Count(n, "qubit"));
    }
    if (seen[static_cast<size_t>(q)]) {
      throw std::invalid_argument(where + ": qubit " + std::to_string(q) + " is repeated");
    }
    seen[static_cast<size_t>(q)] = true;
    const int code = PauliCode(t.paulis[k]);
    if (code != 0) term.factors.emplace_back(static_cast<uint64_t>(q), static_cast<uint8_t>(code));
  }
  // Qubits may be listed in any order, for example [2, 0], so the factors are sorted before
  // return.
  std::sort(term.factors.begin(), term.factors.end());
  return term;
}

}  // namespace

PauliSum ParseObservable(const ObservableInput& input, uint64_t n) {
  PauliSum sum;
  switch (input.form) {
    case ObservableInput::Form::kOther:
      throw TypeMismatchError("an observable is a Pauli string or a list of terms, not " +
                              input.type_name);
    case ObservableInput::Form::kPauliString:
      // Without this check, an empty string would pass FromPauliString when n is 0.
      if (input.text.empty()) throw std::invalid_argument("the observable is empty");
      sum.terms.push_back(
          FromPauliString(input.text, n, "Pauli string '" + Shown(input.text) + "'"));
      return sum;
    case ObservableInput::Form::kTerms:
      break;
  }
  if (input.terms.empty()) throw std::invalid_argument("the observable has no terms");
  sum.terms.reserve(input.terms.size());
  for (size_t i = 0; i < input.terms.size(); ++i) {
    const ObservableInput::Term& t = input.terms[i];
    const std::string where = "term " + std::to_string(i) + " " + t.shown;
    PauliTerm term;
    // The field count alone picks the form, so a two-field term never goes through the sparse
    // checks.
    if (t.fields == 2) {
      if (!t.paulis_given) throw TypeMismatchError(where + ": the Pauli string is not a string");
      term = FromPauliString(t.paulis, n, where);
    } else if (t.fields == 3) {
      term = FromSparseTerm(t, n, where);
    } else {
      throw TypeMismatchError(where + ": a term is (Pauli string, coefficient) or (Paulis, "
                              "qubits, coefficient)");
    }
    // Runs after the Pauli parsing, so a term with both a bad Pauli and a bad coefficient reports
    // the Pauli.
    CheckCoefficient(t, where);
    term.coefficient = t.coefficient;
    // Any one coefficient with a nonzero imaginary part clears real for the whole sum.
    if (term.coefficient.imag() != 0.0) sum.real = false;
    sum.terms.push_back(std::move(term));
  }
  return sum;
}

BasisState ParseBasisState(const BasisStateInput& input, uint64_t n) {
  BasisState bits(n, 0);
  const std::string where = "state " + input.shown;
  switch (input.form) {
    case BasisStateInput::Form::kOther:
      throw TypeMismatchError(where + ": a state is a bit string or an int, not " +
                              input.type_name);
    case BasisStateInput::Form::kBits:
      for (char c : input.text) {
        if (c != '0' && c != '1') {
          throw std::invalid_argument(where + ": a bit string holds only '0' and '1'");
        }
      }
      if (input.text.size() != n) {
        throw std::invalid_argument(where + ": a bit string has " + Count(n, "character") +
                                    ", this one " + std::to_string(input.text.size()));
      }
      // Reversed like Pauli strings: "10" with n = 2 sets qubit 1 and leaves qubit 0 at 0.
      for (uint64_t q = 0; q < n; ++q) bits[q] = static_cast<uint8_t>(input.text[n - 1 - q] - '0');
      return bits;
    case BasisStateInput::Form::kInteger:
      break;
  }
  bool zero = true;
  for (uint8_t byte : input.magnitude) zero = zero && byte == 0;
  // A negative sign on a zero magnitude is accepted, so -0 reads as the all-zero state.
  if (input.negative && !zero) throw std::invalid_argument(where + ": a state is not negative");
  // Bit k of byte b is qubit 8b + k, so a magnitude of {0x05} sets qubits 0 and 2.
  for (size_t b = 0; b < input.magnitude.size(); ++b) {
    for (unsigned k = 0; k < 8; ++k) {
      if (((input.magnitude[b] >> k) & 1u) == 0) continue;
      const uint64_t q = b * 8 + k;
      // Only set bits are range-checked, so extra zero bytes beyond n never throw, while any set
      // bit at q >= n means the value is at least 2**n.
      if (q >= n) {
        throw std::invalid_argument(where + ": a state of " + Count(n, "qubit") +
                                    " is below 2**" + std::to_string(n));
      }
      bits[q] = 1;
    }
  }
  return bits;
}

}  // namespace velorin
