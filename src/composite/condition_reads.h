// Where a run's outcomes, kept per qubit, can differ from what classical bits
// would hold. Classical bits start at 0, a measure writes its bit and a
// condition reads bits; here a condition on bit b tests qubit b's last
// outcome and a counts key holds each measured qubit's last outcome, in qubit
// order. A program written for classical bits may then mean something else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "circuit/instruction.h"

namespace velorin {

class QuantumCircuit;

enum class BitMismatchKind : uint8_t {
  kForeignWrite,       // a condition's bit is written from another qubit than the one tested
  kOtherBitMeasured,   // the tested qubit's outcome goes into another bit than the one read
  kBoxPlacement,       // a box's bit and the qubit tested for it were placed apart
  kBoxCondition,       // a condition put on a box tests the box's qubit at the bit's index
  kUnwrittenRead,      // a condition on a bit being 0, before anything writes the bit
  kQubitInManyBits,    // one qubit measured into several bits: counts keep one character
  kBitFromManyQubits,  // one bit written from several qubits: counts keep one per qubit
  kCountsOrder,        // bits written in another order than their qubits: counts follow qubits
};

// One way the run can differ; bits and qubits in the circuit's flat numbering,
// -1 where the kind has none.
struct BitMismatch {
  BitMismatchKind kind;
  int64_t bit = -1;
  int64_t qubit = -1;
  int64_t other_bit = -1;
  int64_t other_qubit = -1;
  std::string box;  // the box a condition sits in (kBoxPlacement)

  bool operator<(const BitMismatch& other) const;
  bool operator==(const BitMismatch& other) const;
};

// Every mismatch of the circuit, composites at any depth, without repeats, in
// program order of first sight (counts order last). Empty when each measured
// qubit keeps the bit of its own index and every condition reads a bit that
// its own qubit's measure already wrote on every path.
std::vector<BitMismatch> FindBitMismatches(const QuantumCircuit& circuit);

// One text naming bits and qubits as the program wrote them (`c[0]`, `q[3]`):
// the first `listed` mismatches, how many more, and the fixes that fit.
std::string DescribeBitMismatches(const QuantumCircuit& circuit,
                                  const std::vector<BitMismatch>& mismatches, size_t listed = 4);

// Where a written OpenQASM text reads another bit than the program: the text
// tests each condition at the bit of the qubit the run tests, so wherever a
// box had the program read another bit (a box's placement, a condition on a
// box), the text reads that bit instead, whatever either holds. Each as a
// kBoxPlacement or kBoxCondition naming the box, the bit the program reads
// and the tested qubit, whose bit the text reads; in program order of first
// sight. Empty when the text reads every condition as the program does.
std::vector<BitMismatch> FindTextReadings(const QuantumCircuit& circuit);

// One text, as DescribeBitMismatches gives it, naming for each reading the
// box, the bit the program reads and the bit the text tests; empty for none.
std::string DescribeTextReadings(const QuantumCircuit& circuit,
                                 const std::vector<BitMismatch>& readings, size_t listed = 4);

}  // namespace velorin
