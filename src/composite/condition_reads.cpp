#include "composite/condition_reads.h"

#include <algorithm>

#include "circuit/quantum_circuit.h"

namespace velorin {

std::vector<ForeignBitRead> FindForeignBitReads(const QuantumCircuit& circuit) {
  const uint64_t n = circuit.total_qubits;
  std::vector<ForeignBitRead> written;  // measures that cross to another bit
  std::vector<bool> read(n, false);     // bits some condition tests
  VisitRecordTree(circuit.instructions, [&](const Instruction& record) {
    if (record.kind == kind::kMeasure && !record.qubits.empty() && !record.clbits.empty() &&
        record.qubits[0] != record.clbits[0] && record.clbits[0] < n) {
      written.push_back({record.clbits[0], record.qubits[0]});
    }
    if (record.has_condition) {
      if (record.condition_on_bit) {
        const int64_t bit = record.condition_bit;
        if (bit >= 0 && static_cast<uint64_t>(bit) < n) read[static_cast<size_t>(bit)] = true;
      } else {
        VisitRegisterConditionQubits(record.condition_register, n, [&](int64_t, uint64_t qubit) {
          read[static_cast<size_t>(qubit)] = true;
          return true;
        });
      }
    }
    return true;
  });
  written.erase(std::remove_if(written.begin(), written.end(),
                               [&](const ForeignBitRead& w) { return !read[w.bit]; }),
                written.end());
  std::sort(written.begin(), written.end(), [](const ForeignBitRead& a, const ForeignBitRead& b) {
    return a.bit != b.bit ? a.bit < b.bit : a.measured_qubit < b.measured_qubit;
  });
  written.erase(std::unique(written.begin(), written.end()), written.end());
  return written;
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
