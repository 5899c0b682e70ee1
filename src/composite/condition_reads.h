// Conditions that read a classical bit a measure writes from another qubit.
// Outcomes are kept per qubit, so such a condition tests the bit's own qubit,
// which a program written for per-bit storage does not expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "circuit/instruction.h"

namespace velorin {

class QuantumCircuit;

struct ForeignBitRead {
  uint64_t bit;             // the classical bit a condition reads
  uint64_t measured_qubit;  // a qubit other than `bit` that a measure writes into it
};

// Every (bit, measured qubit) pair of the circuit, composites at any depth,
// in which a condition (on that bit, or on a register holding it as the run
// tests it) covers a bit that a measure writes from another qubit; by bit,
// then qubit, without repeats. Empty when every measure keeps its qubit on
// its own bit.
std::vector<ForeignBitRead> FindForeignBitReads(const QuantumCircuit& circuit);

// One text that names every pair (the first `listed` of them, then how many
// more) and says what the conditions test instead.
std::string DescribeForeignBitReads(const std::vector<ForeignBitRead>& reads, size_t listed = 8);

}  // namespace velorin
