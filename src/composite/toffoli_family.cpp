// Toffoli, CCZ, controlled swap, relative-phase Toffoli and Pauli strings.
#include <iterator>

#include "circuit/errors.h"
#include "composite/composite_gates.h"
#include "composite/composite_record.h"
#include "composite/steps.h"

namespace velorin {

namespace {

using steps::Step;
using steps::StepOp;

// Positions into the three-entry qubits arrays: controls a, b and target t.
enum : uint8_t { kA = 0, kB = 1, kT = 2 };

// Controls a, b and target t.
constexpr Step kToffoliSteps[] = {
    {StepOp::kH, kT, 0, 0},    {StepOp::kCX, kB, kT, 0}, {StepOp::kTdg, kT, 0, 0},
    {StepOp::kCX, kA, kT, 0},  {StepOp::kT, kT, 0, 0},   {StepOp::kCX, kB, kT, 0},
    {StepOp::kTdg, kT, 0, 0},  {StepOp::kCX, kA, kT, 0}, {StepOp::kT, kB, 0, 0},
    {StepOp::kT, kT, 0, 0},    {StepOp::kH, kT, 0, 0},   {StepOp::kCX, kA, kB, 0},
    {StepOp::kT, kA, 0, 0},    {StepOp::kTdg, kB, 0, 0}, {StepOp::kCX, kA, kB, 0},
};

// A single h on the target. AppendCCZ places one before and one after the Toffoli steps.
constexpr Step kHadamardOnTarget[] = {{StepOp::kH, kT, 0, 0}};

// Relative-phase Toffoli: a Toffoli up to phases on the control states.
constexpr Step kRccxSteps[] = {
    {StepOp::kU2ZeroPi, kT, 0, 0},
    {StepOp::kU1, kT, 0, steps::kQuarterPi},
    {StepOp::kCX, kB, kT, 0},
    {StepOp::kU1, kT, 0, -steps::kQuarterPi},
    {StepOp::kCX, kA, kT, 0},
    {StepOp::kU1, kT, 0, steps::kQuarterPi},
    {StepOp::kCX, kB, kT, 0},
    {StepOp::kU1, kT, 0, -steps::kQuarterPi},
    {StepOp::kU2ZeroPi, kT, 0, 0},
};

// Unlike ControlledComposite, no count or parameters are passed to NewComposite. Qubits join in
// the order q0, q1, q2.
InstructionPtr ThreeQubitComposite(QuantumCircuit& qc, const std::string& label,
                                   const char* default_name, uint64_t q0, uint64_t q1,
                                   uint64_t q2) {
  InstructionPtr composite = NewComposite(label, default_name);
  for (uint64_t q : {q0, q1, q2}) AddCompositeQubit(*composite, qc, q);
  return composite;
}

}  // namespace

// The Toffoli table has 15 steps, giving 16.
uint64_t CCXRecords() { return 1 + std::size(kToffoliSteps); }
// 16 + 2 = 18: the two h around the Toffoli steps.
uint64_t CCZRecords() { return CCXRecords() + 2; }
// 16 + 2 = 18: the two cx around the Toffoli steps.
uint64_t CSWAPRecords() { return CCXRecords() + 2; }

// On a nonzero status the composite is discarded and `list` is unchanged. That status is returned
// as is.
int AppendCCX(QuantumCircuit& qc, uint64_t a, uint64_t b, uint64_t t, InstructionList& list,
              const std::string& label) {
  InstructionPtr composite = ThreeQubitComposite(qc, label, "ccx", a, b, t);
  const uint64_t qubits[] = {a, b, t};
  const int status =
      steps::RecordSteps(qc, kToffoliSteps, qubits, composite->sub_instructions, label);
  if (status != 0) return status;
  list.push_back(std::move(composite));
  return 0;
}

int AppendCCZ(QuantumCircuit& qc, uint64_t a, uint64_t b, uint64_t t, InstructionList& list,
              const std::string& label) {
  InstructionPtr composite = ThreeQubitComposite(qc, label, "ccz", a, b, t);
  const uint64_t qubits[] = {a, b, t};
  InstructionList& sub = composite->sub_instructions;
  // The h, Toffoli, h order goes into one sub-list, and each stage runs only if the previous one
  // returned 0.
  int status = steps::RecordSteps(qc, kHadamardOnTarget, qubits, sub, label);
  if (status == 0) status = steps::RecordSteps(qc, kToffoliSteps, qubits, sub, label);
  if (status == 0) status = steps::RecordSteps(qc, kHadamardOnTarget, qubits, sub, label);
  if (status != 0) return status;
  list.push_back(std::move(composite));
  return 0;
}

int AppendCSWAP(QuantumCircuit& qc, uint64_t c, uint64_t t1, uint64_t t2, InstructionList& list,
                const std::string& label) {
  InstructionPtr composite = ThreeQubitComposite(qc, label, "cswap", c, t1, t2);
  // With {c, t1, t2} as the array, the Toffoli steps take c as kA, t1 as kB and t2 as kT.
  const uint64_t qubits[] = {c, t1, t2};
  InstructionList& sub = composite->sub_instructions;
  // AppendCX is called with t2 then t1, once before and once after the Toffoli steps.
  int status = steps::AppendCX(qc, t2, t1, sub, label);
  if (status == 0) status = steps::RecordSteps(qc, kToffoliSteps, qubits, sub, label);
  if (status == 0) status = steps::AppendCX(qc, t2, t1, sub, label);
  if (status != 0) return status;
  list.push_back(std::move(composite));
  return 0;
}

namespace {

using ThreeQubitRecorder = int (*)(QuantumCircuit&, uint64_t, uint64_t, uint64_t, InstructionList&,
                                   const std::string&);

// Validates, records the composite into the circuit and hands back its gate;
// a failed recording gives no gate, or `failure` as an error when one is named.
GatePtr RecordThreeQubitGate(QuantumCircuit& qc, ThreeQubitRecorder record, GateClass cls,
                             uint64_t a, uint64_t b, uint64_t c, const std::string& label,
                             const char* failure) {
  // Checks run before `record`, so invalid qubits leave qc untouched.
  RequireDistinctQubits(qc, {a, b, c});
  if (record(qc, a, b, c, qc.instructions, label) != 0) {
    // Only ccz names a message. ccx and cswap pass nullptr and get a null gate instead of an
    // exception.
    if (failure != nullptr) throw RunTimeError(failure);
    return nullptr;
  }
  // The gate's qubit count is the circuit's total_qubits, not 3. back() is the composite the
  // recorder pushed, since recorders push only on success.
  return CompositeGate(qc, cls, label, qc.instructions.back(),
                       static_cast<int64_t>(qc.total_qubits));
}

}  // namespace

GatePtr ccx(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
            uint64_t target_qubit, const std::string& label) {
  return RecordThreeQubitGate(qc, AppendCCX, GateClass::CCXGate, control_qubit1, control_qubit2,
                              target_qubit, label, nullptr);
}

GatePtr toffoli(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
                uint64_t target_qubit, const std::string& label) {
  return ccx(qc, control_qubit1, control_qubit2, target_qubit, label);
}

GatePtr ccz(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
            uint64_t target_qubit, const std::string& label) {
  return RecordThreeQubitGate(qc, AppendCCZ, GateClass::CCZGate, control_qubit1, control_qubit2,
                              target_qubit, label, "Error executing CCZ gate.");
}

GatePtr cswap(QuantumCircuit& qc, uint64_t control_qubit, uint64_t target_qubit1,
              uint64_t target_qubit2, const std::string& label) {
  return RecordThreeQubitGate(qc, AppendCSWAP, GateClass::CSWAPGate, control_qubit, target_qubit1,
                              target_qubit2, label, nullptr);
}

GatePtr fredkin(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
                uint64_t target_qubit, const std::string& label) {
  // control_qubit1 becomes cswap's control; control_qubit2 and target_qubit become its two
  // targets.
  return cswap(qc, control_qubit1, control_qubit2, target_qubit, label);
}

GatePtr rccx(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
             uint64_t target_qubit, const std::string& label) {
  RequireDistinctQubits(qc, {control_qubit1, control_qubit2, target_qubit});
  InstructionPtr composite =
      ThreeQubitComposite(qc, label, "Rccx", control_qubit1, control_qubit2, target_qubit);
  const uint64_t qubits[] = {control_qubit1, control_qubit2, target_qubit};
  // A failed step returns null without throwing, and the composite is never pushed.
  if (steps::RecordSteps(qc, kRccxSteps, qubits, composite->sub_instructions, label) != 0) {
    return nullptr;
  }
  qc.instructions.push_back(composite);
  return CompositeGate(qc, GateClass::RCCXGate, label, composite,
                       static_cast<int64_t>(qc.total_qubits));
}

GatePtr pauli(QuantumCircuit& qc, const std::vector<int64_t>& qubit_list,
              const std::string& pauli_operator, const std::string& label) {
  const size_t n = qubit_list.size();
  // Refuses unequal lengths. Empty inputs pass, and they record a composite with no qubits and no
  // parts.
  if (n != pauli_operator.size()) throw RunTimeError(kInvalidGateParameter);
  InstructionPtr composite = NewComposite(label, "Pauli");
  InstructionList& sub = composite->sub_instructions;
  for (size_t a = 0; a < n; ++a) {
    // Letters pair with qubits in reverse. For qubit_list {0, 1, 2} and "XYZ", X acts on 2, Y on 1
    // and Z on 0.
    const auto q = static_cast<uint64_t>(qubit_list[n - 1 - a]);
    AddCompositeQubit(*composite, qc, q);
    switch (pauli_operator[a]) {
      case 'I':
      case 'i':
        // No step checks an identity letter's qubit; refusing it keeps every
        // qubit of the composite inside the circuit.
        if (q >= qc.total_qubits) throw RunTimeError(kInvalidGateParameter);
        // sub_names gets one entry per letter, but sub-records exist only for X, Y and Z. "XIZ"
        // gives 3 names and 2 records.
        composite->sub_names.emplace_back("I");
        break;
      case 'X':
      case 'x':
        composite->sub_names.emplace_back("X");
        steps::AppendOneQubitConstant(qc, kind::kX, kGateX, q, sub, label);
        break;
      case 'Y':
      case 'y':
        composite->sub_names.emplace_back("Y");
        steps::AppendOneQubitConstant(qc, kind::kY, kGateY, q, sub, label);
        break;
      case 'Z':
      case 'z':
        composite->sub_names.emplace_back("Z");
        steps::AppendOneQubitConstant(qc, kind::kZ, kGateZ, q, sub, label);
        break;
      // Letters are matched in either case. Another letter throws mid-loop; the composite is never
      // pushed to qc.instructions.
      default:
        throw RunTimeError("Invalid Pauli operator: " + pauli_operator);
    }
  }
  // The composite is pushed only after every letter has been accepted.
  qc.instructions.push_back(composite);
  return CompositeGate(qc, GateClass::PAULIGate, label, composite,
                       static_cast<int64_t>(qc.total_qubits));
}

}  // namespace velorin
