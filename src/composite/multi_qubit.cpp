// gms, rcccx, c3sqrtx, c3x and c4x.
#include <iterator>
#include <set>

#include "circuit/errors.h"
#include "composite/composite_gates.h"
#include "composite/composite_record.h"
#include "composite/steps.h"

namespace velorin {

namespace {

using steps::Step;
using steps::StepOp;

// Qubit positions of the four-qubit tables: controls c1, c2, c3 and target t.
enum : uint8_t { kC1 = 0, kC2 = 1, kC3 = 2, kT = 3 };

// Shorthands for steps::kEighthPi and steps::kQuarterPi, used as the angle field of the step
// tables below.
constexpr double kE = steps::kEighthPi;
constexpr double kQ = steps::kQuarterPi;

// Each Step reads {op, first position, second position, angle}, with 0 in a field the op does not
// use. Positions index the qubits array handed to RecordSteps, so kT picks its fourth entry. This
// table holds 18 steps acting on the target, with cx from each control in turn.
constexpr Step kRcccxSteps[] = {
    {StepOp::kU2ZeroPi, kT, 0, 0}, {StepOp::kU1, kT, 0, kQ},       {StepOp::kCX, kC3, kT, 0},
    {StepOp::kU1, kT, 0, -kQ},     {StepOp::kU2ZeroPi, kT, 0, 0},  {StepOp::kCX, kC1, kT, 0},
    {StepOp::kU1, kT, 0, kQ},      {StepOp::kCX, kC2, kT, 0},      {StepOp::kU1, kT, 0, -kQ},
    {StepOp::kCX, kC1, kT, 0},     {StepOp::kU1, kT, 0, kQ},       {StepOp::kCX, kC2, kT, 0},
    {StepOp::kU1, kT, 0, -kQ},     {StepOp::kU2ZeroPi, kT, 0, 0},  {StepOp::kU1, kT, 0, kQ},
    {StepOp::kCX, kC3, kT, 0},     {StepOp::kU1, kT, 0, -kQ},      {StepOp::kU2ZeroPi, kT, 0, 0},
};

// Every controlled phase is enclosed by h on the target.
constexpr Step kC3SqrtXSteps[] = {
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC1, kT, kE},  {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC1, kC2, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC2, kT, -kE}, {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC1, kC2, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC2, kT, kE},  {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC2, kC3, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC3, kT, -kE}, {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC1, kC3, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC3, kT, kE},  {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC2, kC3, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC3, kT, -kE}, {StepOp::kH, kT, 0, 0},
    {StepOp::kCX, kC1, kC3, 0},
    {StepOp::kH, kT, 0, 0},   {StepOp::kCU1, kC3, kT, kE},  {StepOp::kH, kT, 0, 0},
};

// The table holds 31 steps: an opening and closing h on the target, phases on all four positions,
// and cx chains among the controls and then onto the target. C3XRecords counts from this length.
constexpr Step kC3XSteps[] = {
    {StepOp::kH, kT, 0, 0},       {StepOp::kP, kC1, 0, kE},     {StepOp::kP, kC2, 0, kE},
    {StepOp::kP, kC3, 0, kE},     {StepOp::kP, kT, 0, kE},      {StepOp::kCX, kC1, kC2, 0},
    {StepOp::kP, kC2, 0, -kE},    {StepOp::kCX, kC1, kC2, 0},   {StepOp::kCX, kC2, kC3, 0},
    {StepOp::kP, kC3, 0, -kE},    {StepOp::kCX, kC1, kC3, 0},   {StepOp::kP, kC3, 0, kE},
    {StepOp::kCX, kC2, kC3, 0},   {StepOp::kP, kC3, 0, -kE},    {StepOp::kCX, kC1, kC3, 0},
    {StepOp::kCX, kC3, kT, 0},    {StepOp::kP, kT, 0, -kE},     {StepOp::kCX, kC2, kT, 0},
    {StepOp::kP, kT, 0, kE},      {StepOp::kCX, kC3, kT, 0},    {StepOp::kP, kT, 0, -kE},
    {StepOp::kCX, kC1, kT, 0},    {StepOp::kP, kT, 0, kE},      {StepOp::kCX, kC3, kT, 0},
    {StepOp::kP, kT, 0, -kE},     {StepOp::kCX, kC2, kT, 0},    {StepOp::kP, kT, 0, kE},
    {StepOp::kCX, kC3, kT, 0},    {StepOp::kP, kT, 0, -kE},     {StepOp::kCX, kC1, kT, 0},
    {StepOp::kH, kT, 0, 0},
};

// The controlled phases of c4x around its two inner c3x stages; positions
// over (c1, c2, c3, c4, t).
enum : uint8_t { kC4 = 3, kT5 = 4 };
// Both tables index the five-entry qubits array built in c4x, where kC4 = 3 and kT5 = 4. kC4
// reuses position 3, which is kT in the four-qubit tables. The phases are opposite, +kHalfPi and
// -kHalfPi, each between two h on the target.
constexpr Step kC4XOpen[] = {
    {StepOp::kH, kT5, 0, 0}, {StepOp::kCU1, kC4, kT5, steps::kHalfPi}, {StepOp::kH, kT5, 0, 0}};
constexpr Step kC4XClose[] = {
    {StepOp::kH, kT5, 0, 0}, {StepOp::kCU1, kC4, kT5, -steps::kHalfPi}, {StepOp::kH, kT5, 0, 0}};

// Passes one less than the number of qubits to NewComposite, which is 3 for the four qubits of
// c3x. Every caller lists the target last. Qubits join the composite in the order given.
InstructionPtr ControlledComposite(QuantumCircuit& qc, const std::string& label,
                                   const char* default_name,
                                   std::initializer_list<uint64_t> qubits) {
  InstructionPtr composite = NewComposite(label, default_name, qubits.size() - 1);
  for (uint64_t q : qubits) AddCompositeQubit(*composite, qc, q);
  return composite;
}

// Appends the finished composite and returns its gate; a failed step refuses.
GatePtr Finish(QuantumCircuit& qc, int status, InstructionPtr composite, GateClass cls,
               const std::string& label, int64_t num_qubits) {
  // On failure the composite never reaches qc.instructions, so the circuit's top-level list is
  // unchanged.
  if (status != 0) throw RunTimeError(kMultiControlError);
  // The composite is appended before its gate is built, so the returned gate wraps a record
  // already in the circuit.
  qc.instructions.push_back(composite);
  return CompositeGate(qc, cls, label, composite, num_qubits);
}

}  // namespace

GatePtr gms(QuantumCircuit& qc, double theta, const std::vector<int64_t>& qubit_list,
            const std::string& label) {
  // An empty list has no gate to record.
  if (qubit_list.empty()) throw RunTimeError(kInvalidGateParameter);
  // The ordered set serves three checks at once: a duplicate makes it smaller than the list, and
  // its first and last elements are the minimum and maximum. For {2, 0, 2} the set is {0, 2}, so 2
  // < 3 and the call is refused. The upper cast is safe only because the minimum was checked
  // first.
  const std::set<int64_t> distinct(qubit_list.begin(), qubit_list.end());
  if (distinct.size() < qubit_list.size() || *distinct.begin() < 0 ||
      static_cast<uint64_t>(*distinct.rbegin()) >= qc.total_qubits) {
    throw RunTimeError(kInvalidGateParameter);
  }
  // The composite records theta as its parameter and passes 0 to the count argument that
  // ControlledComposite fills with qubits.size() - 1.
  InstructionPtr composite = NewComposite(label, "Gms", 0, {theta});
  for (int64_t q : qubit_list) AddCompositeQubit(*composite, qc, static_cast<uint64_t>(q));
  // The rxx matrix depends only on theta, so it is built once and reused for every pair.
  const TwoQubitFamily& rxx_family = TwoQubitFamilyNamed("rxx");
  const Matrix rxx = rxx_family.matrix({theta});
  int status = 0;
  // Records one rxx per unordered pair in list order, n(n-1)/2 in all. Three qubits give (0,1),
  // (0,2) and (1,2). A single qubit gives no records. The status test in both loops stops at the
  // first failing append.
  for (size_t i = 0; i + 1 < qubit_list.size() && status == 0; ++i) {
    for (size_t j = i + 1; j < qubit_list.size() && status == 0; ++j) {
      status = qc.AppendTwoQubitInstruction(
          kind::kRXX, rxx, static_cast<uint64_t>(qubit_list[i]),
          static_cast<uint64_t>(qubit_list[j]), {theta}, composite->sub_instructions, label);
    }
  }
  GatePtr gate = Finish(qc, status, composite, GateClass::GMSGate, label,
                        static_cast<int64_t>(qubit_list.size()));
  // Sets theta on the returned gate directly after CompositeGate.
  gate->params = {theta};
  return gate;
}

GatePtr ms(QuantumCircuit& qc, double theta, const std::vector<int64_t>& qubit_list,
           const std::string& label) {
  return gms(qc, theta, qubit_list, label);
}

// 31 steps plus one gives 32.
uint64_t C3XRecords() { return 1 + std::size(kC3XSteps); }

// 1 + 3 + 2 × 31 + 3 + 27 = 96. This matches the flat layout c4x writes: open, c3x, close, c3x,
// c3sqrtx.
uint64_t C4XRecords() {
  return 1 + std::size(kC4XOpen) + 2 * std::size(kC3XSteps) + std::size(kC4XClose) +
         std::size(kC3SqrtXSteps);
}

// No qubit checks happen here; callers run RequireDistinctQubits first. The status is RecordSteps'
// result, passed on unchanged.
int AppendC3SQRTX(QuantumCircuit& qc, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t t,
                  Instruction& composite, const std::string& label) {
  const uint64_t qubits[] = {c1, c2, c3, t};
  return steps::RecordSteps(qc, kC3SqrtXSteps, qubits, composite.sub_instructions, label);
}

int AppendC3X(QuantumCircuit& qc, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t t,
              Instruction& composite, const std::string& label) {
  const uint64_t qubits[] = {c1, c2, c3, t};
  return steps::RecordSteps(qc, kC3XSteps, qubits, composite.sub_instructions, label);
}

// The composite's qubits are registered against `marking`, while its steps are recorded through
// `qc`. On failure the composite is dropped, `list` is untouched, and kStatusC3XFailed replaces
// the step status.
int AppendC3XComposite(QuantumCircuit& qc, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t t,
                       InstructionList& list, QuantumCircuit& marking, const std::string& label) {
  InstructionPtr composite = ControlledComposite(marking, label, "c3x", {c1, c2, c3, t});
  if (AppendC3X(qc, c1, c2, c3, t, *composite, label) != 0) return kStatusC3XFailed;
  list.push_back(std::move(composite));
  return 0;
}

GatePtr rcccx(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
              uint64_t control_qubit3, uint64_t target_qubit, const std::string& label) {
  // Validation comes before any composite is built, so a bad qubit changes nothing.
  RequireDistinctQubits(qc, {control_qubit1, control_qubit2, control_qubit3, target_qubit});
  InstructionPtr composite = ControlledComposite(
      qc, label, "rc3x", {control_qubit1, control_qubit2, control_qubit3, target_qubit});
  const uint64_t qubits[] = {control_qubit1, control_qubit2, control_qubit3, target_qubit};
  const int status =
      steps::RecordSteps(qc, kRcccxSteps, qubits, composite->sub_instructions, label);
  return Finish(qc, status, composite, GateClass::RCCCXGate, label, 4);
}

GatePtr rc3x(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
             uint64_t control_qubit3, uint64_t target_qubit, const std::string& label) {
  return rcccx(qc, control_qubit1, control_qubit2, control_qubit3, target_qubit, label);
}

GatePtr c3sqrtx(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
                uint64_t control_qubit3, uint64_t target_qubit, const std::string& label) {
  RequireDistinctQubits(qc, {control_qubit1, control_qubit2, control_qubit3, target_qubit});
  InstructionPtr composite = ControlledComposite(
      qc, label, "c3sqrtx", {control_qubit1, control_qubit2, control_qubit3, target_qubit});
  const int status = AppendC3SQRTX(qc, control_qubit1, control_qubit2, control_qubit3,
                                   target_qubit, *composite, label);
  return Finish(qc, status, composite, GateClass::C3SQRTX, label, 4);
}

GatePtr c3x(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
            uint64_t control_qubit3, uint64_t target_qubit, const std::string& label) {
  RequireDistinctQubits(qc, {control_qubit1, control_qubit2, control_qubit3, target_qubit});
  // c3x passes qc both as the recording circuit and as `marking`, and passes qc.instructions as
  // the list the composite joins.
  if (AppendC3XComposite(qc, control_qubit1, control_qubit2, control_qubit3, target_qubit,
                         qc.instructions, qc, label) != 0) {
    throw RunTimeError("Error handling multi control gate");
  }
  // back() is the composite that AppendC3XComposite has just pushed, since it pushes only on
  // success.
  return CompositeGate(qc, GateClass::MCXGate, label, qc.instructions.back(), 4);
}

GatePtr c4x(QuantumCircuit& qc, uint64_t control_qubit1, uint64_t control_qubit2,
            uint64_t control_qubit3, uint64_t control_qubit4, uint64_t target_qubit,
            const std::string& label) {
  RequireDistinctQubits(
      qc, {control_qubit1, control_qubit2, control_qubit3, control_qubit4, target_qubit});
  InstructionPtr composite =
      ControlledComposite(qc, label, "c4x",
                          {control_qubit1, control_qubit2, control_qubit3, control_qubit4,
                           target_qubit});
  const uint64_t qubits[] = {control_qubit1, control_qubit2, control_qubit3, control_qubit4,
                             target_qubit};
  InstructionList& sub = composite->sub_instructions;
  // The inner stages are written flat into this one composite.
  int status = steps::RecordSteps(qc, kC4XOpen, qubits, sub, label);
  // Each stage runs only if every earlier one returned 0. The first nonzero status goes through to
  // Finish, which throws.
  if (status == 0) {
    // The inner c3x takes control_qubit4 as its target, so both inner stages act on the four
    // controls. Only the closing c3sqrtx acts on target_qubit.
    status = AppendC3X(qc, control_qubit1, control_qubit2, control_qubit3, control_qubit4,
                       *composite, label);
  }
  if (status == 0) status = steps::RecordSteps(qc, kC4XClose, qubits, sub, label);
  if (status == 0) {
    status = AppendC3X(qc, control_qubit1, control_qubit2, control_qubit3, control_qubit4,
                       *composite, label);
  }
  if (status == 0) {
    status = AppendC3SQRTX(qc, control_qubit1, control_qubit2, control_qubit3, target_qubit,
                           *composite, label);
  }
  // The gate reports 5 qubits, the four controls and the target.
  return Finish(qc, status, composite, GateClass::MCXGate, label, 5);
}

}  // namespace velorin
