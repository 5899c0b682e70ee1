/*
 * Builds the composite record and its gate object, and checks qubit lists for the composite gate
 * methods. A caller makes an empty record with NewComposite, adds each qubit through
 * AddCompositeQubit, which also marks it used in the circuit, then wraps the record with
 * CompositeGate. RequireDistinctQubits guards the qubits first.
 */
#include "composite/composite_record.h"

#include "circuit/errors.h"

namespace velorin {

InstructionPtr NewComposite(const std::string& label, const char* default_name,
                            uint64_t num_ctrl_qubits, std::vector<double> params) {
  auto composite = std::make_shared<Instruction>();
  composite->kind = kind::kComposite;
  composite->name = label.empty() ? std::string(default_name) : label;
  composite->num_ctrl_qubits = num_ctrl_qubits;
  composite->params = std::move(params);
  return composite;
}

void AddCompositeQubit(Instruction& composite, QuantumCircuit& marking, uint64_t qubit) {
  composite.qubits.push_back(qubit);
  // A qubit past the circuit's marks is still added to the record, only left unmarked.
  if (qubit < marking.touched_qubits.size()) marking.touched_qubits[qubit] = 1;
}

QuantumCircuit::GatePtr CompositeGate(QuantumCircuit& qc, GateClass cls,
                                      const std::string& label, const InstructionPtr& record,
                                      int64_t num_qubits, std::vector<double> params) {
  QuantumCircuit::GatePtr gate = qc.NewGate(cls, label);
  gate->AddInstruction(record);
  // The label as given, even an empty one; only NewComposite falls back to a default name.
  gate->name = label;
  gate->num_qubits = static_cast<int32_t>(num_qubits);
  gate->params = std::move(params);
  return gate;
}

void RequireDistinctQubits(const QuantumCircuit& qc, std::initializer_list<uint64_t> qubits) {
  for (auto it = qubits.begin(); it != qubits.end(); ++it) {
    if (*it >= qc.total_qubits) throw RunTimeError(kInvalidGateParameter);
    // Each qubit is compared with the ones before it, after its range check: {2, 0, 2} throws at
    // the third entry.
    for (auto other = qubits.begin(); other != it; ++other) {
      if (*other == *it) throw RunTimeError(kInvalidGateParameter);
    }
  }
}

}  // namespace velorin
