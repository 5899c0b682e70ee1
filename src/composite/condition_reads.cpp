#include "composite/condition_reads.h"

#include <algorithm>

#include "circuit/quantum_circuit.h"

namespace velorin {

std::vector<ForeignBitRead> FindForeignBitReads(const QuantumCircuit& circuit) {
  const uint64_t n = circuit.total_qubits;
  // Bounded by the qubits, however many records: crossed[bit * n + qubit].
  std::vector<bool> crossed(n * n, false);
  std::vector<bool> read(n, false);
  VisitRecordTree(circuit.instructions, [&](const Instruction& record) {
    if (record.kind == kind::kMeasure && !record.qubits.empty() && !record.clbits.empty() &&
        record.qubits[0] != record.clbits[0] && record.qubits[0] < n && record.clbits[0] < n) {
      crossed[record.clbits[0] * n + record.qubits[0]] = true;
    }
    if (record.has_condition) {
      if (record.condition_on_bit) {
        const int64_t bit = record.condition_bit;
        if (bit >= 0 && static_cast<uint64_t>(bit) < n) read[static_cast<size_t>(bit)] = true;
      } else {
        VisitRegisterConditionQubits(record.condition_register, n, [&](int64_t, uint64_t qubit) {
          read[qubit] = true;
          return true;
        });
      }
    }
    return true;
  });
  std::vector<ForeignBitRead> reads;
  for (uint64_t bit = 0; bit < n; ++bit) {
    if (!read[bit]) continue;
    for (uint64_t qubit = 0; qubit < n; ++qubit) {
      if (crossed[bit * n + qubit]) reads.push_back({bit, qubit});
    }
  }
  return reads;
}

std::string DescribeForeignBitReads(const std::vector<ForeignBitRead>& reads, size_t listed) {
  std::string text =
      "a condition reads a classical bit that a measure writes from another qubit; outcomes "
      "are kept per qubit, and a condition on bit b tests qubit b's last outcome:";
  const size_t shown = std::min(listed, reads.size());
  for (size_t i = 0; i < shown; ++i) {
    const std::string bit = std::to_string(reads[i].bit);
    text += (i == 0 ? " " : "; ");
    text += "classical bit " + bit + ", measured from qubit " +
            std::to_string(reads[i].measured_qubit) + ", is tested as qubit " + bit +
            "'s last outcome";
  }
  if (reads.size() > shown) {
    text += "; and " + std::to_string(reads.size() - shown) + " more";
  }
  return text + ". Measure each qubit into its own bit to test its outcome.";
}

}  // namespace velorin
