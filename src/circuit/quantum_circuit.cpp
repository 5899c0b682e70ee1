/*
 * Builds circuits and appends their records. The constructors size the qubit and classical-bit
 * slots with SizeBits, collect registers, and then call RebuildRegisters, which gives each
 * register its start and any missing name from global counters. The gate, delay, barrier, measure
 * and reset methods check their indices, append shared Instruction records to `instructions`, and
 * hand back a Gate handle that holds weak references to those records and the circuit's shared
 * classical frame for c_if. One- and two-qubit appends mark `touched_qubits`, which measure_active
 * reads. Snapshot deep-copies the records, and depth, size, width and the lookups only read
 * registers and records.
 */
#include "circuit/quantum_circuit.h"

#include <algorithm>
#include <stdexcept>

#include "circuit/errors.h"
#include "circuit/text_helpers.h"
#include "platform/text.h"

namespace velorin {

// Counter behind default circuit names: an unnamed circuit takes its value and then advances it
// through WrappingAdd. Being global, it is shared by every circuit in the program.
int32_t gCircuitInstances = 0;

namespace {

constexpr const char* kInvalidQubitCount = "Invalid number of qubits passed.";
constexpr const char* kInvalidClbitCount = "Invalid number of classical bits passed.";
// Largest qubit count a circuit takes; the counted constructors also substitute it for a count of
// zero.
constexpr uint64_t kMaxQubits = 100;

// Which of the three register lists a name check should skip an entry in.
enum RegisterKind { kQuantumKind, kAncillaKind, kClassicalKind };

// A fresh register for the circuit's own use, detached before any circuit lists it; used for the
// default and made-up registers rather than for the caller's objects.
template <class R, class... Args>
std::shared_ptr<R> MakeDetached(Args&&... args) {
  auto reg = std::make_shared<R>(std::forward<Args>(args)...);
  reg->Detach();
  return reg;
}

// Summed in 64 bits, so the total can be compared with the limit even when many sizes add up past
// the 32-bit range; callers check the qubit sizes for negatives first.
template <class R>
int64_t TotalSize(const std::vector<std::shared_ptr<R>>& regs) {
  int64_t total = 0;
  for (const auto& reg : regs) total += reg->size();
  return total;
}

// Every index each register covers, from start to start + size - 1, in list order; the start is
// widened so the sum cannot overflow 32 bits.
template <class R>
void AppendIndices(const std::vector<std::shared_ptr<R>>& regs, std::vector<int64_t>& out) {
  for (const auto& reg : regs) {
    for (int64_t i = 0; i < reg->size(); ++i) out.push_back(int64_t{reg->start()} + i);
  }
}

}  // namespace

// A given name leaves the counter alone. An empty one takes the counter's value: with the counter
// at 3 the circuit is named 'circuit_3' and the counter moves to 4.
void QuantumCircuit::TakeName(const std::string& given) {
  if (!given.empty()) {
    name = given;
  } else {
    name = "circuit_" + std::to_string(gCircuitInstances);
    gCircuitInstances = WrappingAdd(gCircuitInstances, 1);
  }
}

// Classical slots start at -1 and qubits start untouched (0). RebuildRegisters copies the slot
// count into num_clbits, so every constructor that sizes bits calls this before it.
void QuantumCircuit::SizeBits(uint64_t qubits, uint64_t clbit_slots) {
  total_qubits = qubits;
  classical_bits.assign(clbit_slots, -1);
  touched_qubits.assign(qubits, 0);
}

// Only a default name is given here; no register is created and RebuildRegisters is not run.
QuantumCircuit::QuantumCircuit() { TakeName(""); }

QuantumCircuit::QuantumCircuit(uint64_t num_qubits_arg, uint64_t num_cbits,
                               const std::string& name_arg, double phase) {
  // Zero, or a count above the maximum, becomes the maximum: 0 and 250 both give 100, while 5
  // stays 5.
  const uint64_t n = (num_qubits_arg == 0 || num_qubits_arg > kMaxQubits) ? kMaxQubits
                                                                          : num_qubits_arg;
  // Checked against the adjusted count, so (0, 100) passes while (5, 6) throws before anything is
  // built.
  if (num_cbits > n) throw std::range_error(kInvalidClbitCount);
  SizeBits(n, num_cbits);
  // Both registers are n wide whatever num_cbits is, while the slot count follows num_cbits;
  // RebuildRegisters then names them and sets their starts.
  quantum_registers.push_back(MakeDetached<QuantumRegister>(static_cast<int32_t>(n), ""));
  classical_registers.push_back(MakeDetached<ClassicalRegister>(static_cast<int32_t>(n), ""));
  global_phase = phase;
  TakeName(name_arg);
  RebuildRegisters();
}

// Both counts get the same adjustment, so the classical slots always match the qubits and the bit
// check in the delegated constructor always passes.
QuantumCircuit::QuantumCircuit(uint64_t num_qubits_arg, const std::string& name_arg,
                               double phase)
    : QuantumCircuit(
          (num_qubits_arg == 0 || num_qubits_arg > kMaxQubits) ? kMaxQubits : num_qubits_arg,
          (num_qubits_arg == 0 || num_qubits_arg > kMaxQubits) ? kMaxQubits : num_qubits_arg,
          name_arg, phase) {}

QuantumCircuit::QuantumCircuit(const std::vector<RegisterArg>& registers,
                               const std::string& name_arg, double phase) {
  // The circuit works on its own copies; the caller's objects are updated last.
  std::vector<std::shared_ptr<void>> copies;
  for (const RegisterArg& arg : registers) {
    if (auto q = std::get_if<QuantumRegister*>(&arg)) {
      // Each register is checked and copied in the order given, so a throw here leaves the
      // caller's objects untouched.
      if ((*q)->size() < 0) throw std::range_error(kInvalidQubitCount);
      quantum_registers.push_back(std::make_shared<QuantumRegister>(**q));
      copies.push_back(quantum_registers.back());
    } else if (auto a = std::get_if<AncillaRegister*>(&arg)) {
      if ((*a)->size() < 0) throw std::range_error(kInvalidQubitCount);
      ancilla_registers.push_back(std::make_shared<AncillaRegister>(**a));
      copies.push_back(ancilla_registers.back());
    } else {
      ClassicalRegister* c = std::get<ClassicalRegister*>(arg);
      if (c->size() < 0) throw std::range_error(kInvalidClbitCount);
      classical_registers.push_back(std::make_shared<ClassicalRegister>(*c));
      copies.push_back(classical_registers.back());
    }
  }
  const int64_t q = TotalSize(quantum_registers) + TotalSize(ancilla_registers);
  // Quantum and ancilla sizes together must lie in 1..100; classical registers do not count toward
  // this limit.
  if (q < 1 || q > static_cast<int64_t>(kMaxQubits)) throw std::range_error(kInvalidQubitCount);
  const int64_t c = TotalSize(classical_registers);
  const ClassicalRegister* made_up = nullptr;
  // Classical bits are topped up to the qubit count with one made-up register: 3 qubits and 1
  // classical bit add a 2-bit register. Its pointer lets RebuildRegisters keep drawing names for
  // it until one is free. More classical bits than qubits add nothing.
  if (c < q) {
    classical_registers.push_back(MakeDetached<ClassicalRegister>(static_cast<int32_t>(q - c), ""));
    made_up = classical_registers.back().get();
  }
  // The slot count is the qubit count even when the classical registers hold more bits.
  SizeBits(static_cast<uint64_t>(q), static_cast<uint64_t>(q));
  global_phase = phase;
  TakeName(name_arg);
  RebuildRegisters(made_up);
  // Reached only once RebuildRegisters has passed its name checks, so the caller's registers take
  // their new starts and names only on success. copies[i] pairs with registers[i] because one copy
  // was made per argument.
  for (size_t i = 0; i < registers.size(); ++i) {
    std::visit(
        [&](auto* target) {
          using R = std::remove_pointer_t<decltype(target)>;
          *target = *std::static_pointer_cast<R>(copies[i]);
        },
        registers[i]);
  }
}

QuantumCircuit::QuantumCircuit(QuantumRegister& reg, const std::string& name_arg) {
  // A single register must hold 1 to 100 qubits; the circuit gives it a classical register of the
  // same size.
  if (reg.size() < 1 || reg.size() > static_cast<int32_t>(kMaxQubits)) {
    throw std::range_error(kInvalidQubitCount);
  }
  const auto size = static_cast<uint64_t>(reg.size());
  SizeBits(size, size);
  auto creg = MakeDetached<ClassicalRegister>(reg.size(), "");
  quantum_registers.push_back(std::make_shared<QuantumRegister>(reg));
  classical_registers.push_back(std::move(creg));
  TakeName(name_arg);
  RebuildRegisters();
  // The caller's register takes back the start set in RebuildRegisters and, if it had no name, the
  // default one.
  reg = *quantum_registers.front();
}

QuantumCircuit::QuantumCircuit(std::vector<std::shared_ptr<QuantumRegister>> quantum,
                               std::vector<std::shared_ptr<AncillaRegister>> ancilla,
                               std::vector<std::shared_ptr<ClassicalRegister>>& classical,
                               const std::string& name_arg) {
  for (const auto& r : quantum) {
    if (r->size() < 0) throw std::range_error(kInvalidQubitCount);
  }
  for (const auto& r : ancilla) {
    if (r->size() < 0) throw std::range_error(kInvalidQubitCount);
  }
  const int64_t q = TotalSize(quantum) + TotalSize(ancilla);
  if (q < 1 || q > static_cast<int64_t>(kMaxQubits)) throw std::range_error(kInvalidQubitCount);
  const int64_t c = TotalSize(classical);
  const ClassicalRegister* made_up = nullptr;
  if (c < q) {
    // The made-up register goes into the caller's own vector, so the caller sees it too.
    classical.push_back(MakeDetached<ClassicalRegister>(static_cast<int32_t>(q - c), ""));
    made_up = classical.back().get();
  }
  SizeBits(static_cast<uint64_t>(q), static_cast<uint64_t>(q));
  quantum_registers = std::move(quantum);
  ancilla_registers = std::move(ancilla);
  // The lists hold the caller's pointers rather than copies, so RebuildRegisters sets starts and
  // names directly on the caller's register objects.
  classical_registers = classical;
  TakeName(name_arg);
  RebuildRegisters(made_up);
}

// Drops the records; each Instruction's destructor releases nested composites without recursion.
QuantumCircuit::~QuantumCircuit() { clear(); }

bool QuantumCircuit::IsRegisterNameTaken(const std::string& reg_name, size_t position,
                                         int kind) const {
  auto taken = [&](const auto& regs, int regs_kind) {
    for (size_t i = 0; i < regs.size(); ++i) {
      // `position` is one-based within the list of `kind`, so the register being checked is not
      // compared with itself, and 0 skips nothing. For example, position 2 with the classical kind
      // skips classical_registers[1].
      if (regs_kind == kind && i + 1 == position) continue;
      if (regs[i]->name() == reg_name) return true;
    }
    return false;
  };
  // Names must be unique across all three lists, so a quantum register and a classical register
  // may not share one.
  return taken(quantum_registers, kQuantumKind) || taken(ancilla_registers, kAncillaKind) ||
         taken(classical_registers, kClassicalKind);
}

void QuantumCircuit::RebuildRegisters(const ClassicalRegister* made_up) {
  // The qubit and ancilla totals are recounted below from the register sizes.
  num_qubits = 0;
  num_ancillas = 0;
  first_measure_index = -1;

  // Each kind is numbered from zero; default names come from counters that
  // never go back, and every name must be unique within the circuit.
  auto renumber = [&](auto& regs, int kind, int32_t& next_index, int32_t base,
                      int32_t& name_counter, const char* default_prefix, uint64_t* total) {
    // The shared running index restarts on each rebuild. After the loop it holds the total size of
    // this kind, which the ancilla pass uses as its base.
    next_index = 0;
    for (size_t i = 0; i < regs.size(); ++i) {
      auto& reg = *regs[i];
      if (total != nullptr) *total += static_cast<uint64_t>(reg.size());
      // A start is the base plus the sizes of the registers before it: quantum registers of sizes
      // 2 and 3 start at 0 and 2.
      reg.set_start(WrappingAdd(base, next_index));
      if (reg.name().empty()) {
        std::string given;
        // Only the made-up register keeps drawing until it finds a free name. With the counter at
        // 0 and a user register named 'c0', it takes 'c1' and leaves the counter at 2. Any other
        // default name that clashes fails the check below.
        do {
          given = default_prefix + std::to_string(name_counter);
          name_counter = WrappingAdd(name_counter, 1);
        } while (static_cast<const void*>(&reg) == made_up &&
                 IsRegisterNameTaken(given, i + 1, kind));
        reg.set_name(given);
      }
      // Every register is checked, whether the caller named it or it got a default name; a clash
      // throws after the earlier registers already have their new starts and names.
      if (IsRegisterNameTaken(reg.name(), i + 1, kind)) {
        throw RunTimeError(reg.name() + " Register name already defined.");
      }
      next_index = WrappingAdd(next_index, reg.size());
    }
  };
  // Ancillas start where the quantum registers end (sizes 2 and 3 put the first ancilla at 5);
  // classical bits are numbered again from 0.
  renumber(quantum_registers, kQuantumKind, gNextQubitIndex, 0, gQregNameCounter, "q",
           &num_qubits);
  renumber(ancilla_registers, kAncillaKind, gNextAncillaIndex, gNextQubitIndex,
           gAncillaNameCounter, "a", &num_ancillas);
  renumber(classical_registers, kClassicalKind, gNextClbitIndex, 0, gCregNameCounter, "c",
           nullptr);

  // num_clbits follows the slot count, not the classical registers' total size.
  num_clbits = classical_bits.size();
  for (int64_t& slot : classical_bits) slot = -1;
  // Only top-level records have their times reset; sub-records keep theirs.
  for (const auto& record : instructions) {
    record->start_time = 0;
    record->end_time = 0;
  }
  registers_built = true;
  registers_named = true;
}

int QuantumCircuit::AppendOneQubitInstruction(GateKind kind, const Matrix& matrix,
                                              uint64_t qubit, const std::vector<double>& params,
                                              InstructionList& target, const std::string& label) {
  // The check comes before any change, so a bad qubit leaves the circuit as it was; a negative
  // index cast to uint64 is huge and fails the same test.
  if (qubit >= total_qubits) throw RunTimeError(kInvalidGateParameter);
  auto record = std::make_shared<Instruction>();
  // The matrix is copied into the record, so later changes to the source matrix do not reach it.
  record->matrix = matrix;
  record->kind = kind;
  record->qubits = {qubit};
  record->name = label;
  record->params = params;
  // Marks the qubit for measure_active; barriers, measures and resets do not mark it.
  touched_qubits[qubit] = 1;
  target.push_back(std::move(record));
  return 0;
}

int QuantumCircuit::AppendTwoQubitInstruction(GateKind kind, const Matrix& matrix,
                                              uint64_t first, uint64_t second,
                                              const std::vector<double>& params,
                                              InstructionList& target, const std::string& label) {
  // A gate that names one qubit twice is rejected, as is any out-of-range index.
  if (first == second || first >= total_qubits || second >= total_qubits) {
    throw RunTimeError(kInvalidGateParameter);
  }
  auto record = std::make_shared<Instruction>();
  record->matrix = matrix;
  record->kind = kind;
  record->qubits = {first, second};
  record->name = label;
  record->params = params;
  touched_qubits[first] = 1;
  touched_qubits[second] = 1;
  target.push_back(std::move(record));
  return 0;
}

QuantumCircuit::GatePtr QuantumCircuit::NewGate(GateClass cls, const std::string& label) {
  GatePtr gate = MakeGate(cls, label);
  // Every gate handle carries the circuit's shared classical frame, so its c_if can find registers
  // there by identity.
  gate->frame = SharedClassicalFrame();
  return gate;
}

RegisterFrame QuantumCircuit::ClassicalFrame() const {
  RegisterFrame frame;
  frame.reserve(classical_registers.size());
  for (const auto& reg : classical_registers) {
    // Entries are closed (`open` is false) because these are the circuit's own registers.
    frame.push_back(ConditionOn(*reg, false));
  }
  return frame;
}

const std::shared_ptr<const RegisterFrame>& QuantumCircuit::SharedClassicalFrame() {
  // Built on the first call; while it stays set, later calls hand back the same frame, so the
  // gates share it.
  if (!classical_frame_) classical_frame_ = std::make_shared<const RegisterFrame>(ClassicalFrame());
  return classical_frame_;
}

QuantumCircuit::GatePtr QuantumCircuit::FinishGate(GatePtr gate, int64_t count) {
  // The handle is named after its label, and num_qubits takes the count each caller chooses, which
  // is not always the number of records.
  gate->name = gate->label;
  gate->num_qubits = static_cast<int32_t>(count);
  return gate;
}

// Gate families ------------------------------------------------------------------

namespace {

template <class Family>
void CheckAngleCount(const Family& family, const std::vector<double>& params) {
  // Throws before any matrix is built or record appended, so a wrong count leaves the circuit
  // unchanged.
  if (params.size() != family.param_names.size()) {
    throw std::invalid_argument(std::string("wrong number of angles for ") + family.method);
  }
}

}  // namespace

int QuantumCircuit::AppendGate(const OneQubitFamily& family, const std::vector<double>& params,
                               uint64_t qubit, InstructionList& target,
                               const std::string& label) {
  CheckAngleCount(family, params);
  // The matrix is built from the angles only after their count checks out.
  return AppendOneQubitInstruction(family.kind, family.matrix(params), qubit, params, target,
                                   label);
}

int QuantumCircuit::AppendGate(const TwoQubitFamily& family, const std::vector<double>& params,
                               uint64_t first, uint64_t second, InstructionList& target,
                               const std::string& label) {
  CheckAngleCount(family, params);
  return AppendTwoQubitInstruction(family.kind, family.matrix(params), first, second, params,
                                   target, label);
}

QuantumCircuit::GatePtr QuantumCircuit::OneQubitGate(const OneQubitFamily& family,
                                                     const std::vector<double>& params,
                                                     uint64_t qubit, const std::string& label) {
  // The record is appended before the handle exists, so a bad qubit throws without making a gate.
  AppendGate(family, params, qubit, instructions, label);
  GatePtr gate = NewGate(family.cls, label);
  gate->params = params;
  gate->AddInstruction(instructions.back());
  // The gate reports the circuit's qubit count, not 1.
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

QuantumCircuit::GatePtr QuantumCircuit::OneQubitGate(const OneQubitFamily& family,
                                                     const std::vector<double>& params,
                                                     const std::vector<int64_t>& qubits_arg,
                                                     const std::string& label) {
  // The handle exists first; a bad index throws partway through, leaving the records already
  // appended in the circuit.
  GatePtr gate = NewGate(family.cls, label);
  gate->params = params;
  for (int64_t q : qubits_arg) {
    AppendGate(family, params, static_cast<uint64_t>(q), instructions, label);
    gate->AddInstruction(instructions.back());
    // Finished after each record: an empty list then leaves the gate unnamed with num_qubits 0,
    // while the other families finish it once even when the list is empty.
    if (family.names_each_record) gate = FinishGate(std::move(gate), total_qubits);
  }
  if (!family.names_each_record) gate = FinishGate(std::move(gate), total_qubits);
  return gate;
}

QuantumCircuit::GatePtr QuantumCircuit::OneQubitGate(const OneQubitFamily& family,
                                                     const std::vector<double>& params,
                                                     QubitRange reg, const std::string& label) {
  GatePtr gate = NewGate(family.cls, label);
  gate->params = params;
  // A bad index throws at once, so a huge register never loops for long.
  for (int64_t i = 0; i < reg.size; ++i) {
    // A negative start makes the cast index huge, so it throws at the first record.
    AppendGate(family, params, static_cast<uint64_t>(reg.start + i), instructions, label);
    gate->AddInstruction(instructions.back());
    if (family.names_each_record) gate = FinishGate(std::move(gate), total_qubits);
  }
  if (!family.names_each_record) gate = FinishGate(std::move(gate), total_qubits);
  return gate;
}

QuantumCircuit::GatePtr QuantumCircuit::TwoQubitGate(const TwoQubitFamily& family,
                                                     const std::vector<double>& params,
                                                     uint64_t first, uint64_t second,
                                                     const std::string& label) {
  AppendGate(family, params, first, second, instructions, label);
  GatePtr gate = NewGate(family.cls, label);
  gate->params = params;
  gate->AddInstruction(instructions.back());
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

// Delay ----------------------------------------------------------------------------

namespace {

struct DelayUnit {
  const char* name;  // upper case
  double factor;     // nanoseconds per unit
};

// Looked up in this order; "DT" takes the factor of "MS".
constexpr DelayUnit kDelayUnits[] = {{"S", 1000000000.0}, {"MS", 1000000.0}, {"US", 1000.0},
                                     {"NS", 1.0},          {"PS", 0.001},     {"DT", 1000000.0}};

constexpr const char* kInvalidDelayUnit =
    "Invalid input for \"unit\". Try one of - \"s\", \"ms\", \"us\", \"ns\",\"ps\", or , "
    "\"dt\".";

// Computed in double: a 32-bit count of seconds reaches 2.1e18 ns, far past 32 bits.
double DelayNanoseconds(int32_t duration, std::string unit) {
  // Units match in any letter case: 'us', 'Us' and 'US' all mean microseconds, so 5 'us' gives
  // 5000.0.
  unit = platform::AsciiUpper(std::move(unit));
  for (const DelayUnit& u : kDelayUnits) {
    if (unit == u.name) return static_cast<double>(duration) * u.factor;
  }
  // An unknown unit throws before any record is touched.
  throw RunTimeError(kInvalidDelayUnit);
}

}  // namespace

double QuantumCircuit::AppendDelay(int32_t duration, uint64_t qubit, std::string unit,
                                   const std::string& label) {
  // The unit is checked before the qubit.
  const double nanoseconds = DelayNanoseconds(duration, std::move(unit));
  // A delay record has an empty matrix and keeps the nanoseconds as its only parameter; it marks
  // its qubit touched like any one-qubit gate.
  AppendOneQubitInstruction(kind::kDelay, Matrix(), qubit, {nanoseconds}, instructions, label);
  return nanoseconds;
}

QuantumCircuit::GatePtr QuantumCircuit::delay(int32_t duration, uint64_t qubit, std::string unit,
                                              const std::string& label) {
  const double nanoseconds = AppendDelay(duration, qubit, std::move(unit), label);
  GatePtr gate = NewGate(GateClass::DelayGate, label);
  // The single form reports nanoseconds: 2 'us' gives params {2000.0}.
  gate->params = {nanoseconds};
  gate->AddInstruction(instructions.back());
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

// The list and register forms report the duration as given, not in nanoseconds.
QuantumCircuit::GatePtr QuantumCircuit::delay(int32_t duration,
                                              const std::vector<int64_t>& qubits_arg,
                                              const std::string& unit, const std::string& label) {
  GatePtr gate = NewGate(GateClass::DelayGate, label);
  for (int64_t q : qubits_arg) {
    // The unit is parsed again for each qubit; an empty list appends nothing and never checks the
    // unit.
    AppendDelay(duration, static_cast<uint64_t>(q), unit, label);
    gate->AddInstruction(instructions.back());
  }
  gate->params = {static_cast<double>(duration)};
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

QuantumCircuit::GatePtr QuantumCircuit::delay(int32_t duration, QubitRange reg,
                                              const std::string& unit, const std::string& label) {
  GatePtr gate = NewGate(GateClass::DelayGate, label);
  for (int64_t i = 0; i < reg.size; ++i) {
    AppendDelay(duration, static_cast<uint64_t>(reg.start + i), unit, label);
    gate->AddInstruction(instructions.back());
  }
  gate->params = {static_cast<double>(duration)};
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

// Barrier, measure, reset ------------------------------------------------------

InstructionPtr QuantumCircuit::AppendBarrier(uint64_t qubit, const std::string& label) {
  // Barriers mark no qubit touched, so measure_active ignores them.
  if (qubit >= total_qubits) throw RunTimeError(kInvalidGateParameter);
  auto record = std::make_shared<Instruction>();
  record->kind = kind::kBarrier;
  record->name = label;
  record->qubits = {qubit};
  instructions.push_back(record);
  // Returned as a shared pointer so that the caller's gate can hold a weak reference to it.
  return record;
}

InstructionPtr QuantumCircuit::AppendMeasure(uint64_t qubit, uint64_t clbit,
                                             const std::string& label) {
  // The classical bit is bounded by the qubit count, not by num_clbits.
  if (qubit >= total_qubits || clbit >= total_qubits) throw RunTimeError(kInvalidGateParameter);
  auto record = std::make_shared<Instruction>();
  record->kind = kind::kMeasure;
  record->name = label;
  record->qubits = {qubit};
  record->clbits = {clbit};
  instructions.push_back(record);
  return record;
}

InstructionPtr QuantumCircuit::AppendReset(uint64_t qubit, const std::string& label) {
  // Unlike the other appends, a bad qubit is not an error here: nothing is appended and null is
  // returned.
  if (qubit >= total_qubits) return nullptr;
  auto record = std::make_shared<Instruction>();
  record->kind = kind::kReset;
  record->name = label;
  record->qubits = {qubit};
  instructions.push_back(record);
  return record;
}

QuantumCircuit::GatePtr QuantumCircuit::barrier(const std::string& label) {
  GatePtr gate = NewGate(GateClass::BarrierGate, label);
  // Each qubit gets its own barrier record.
  for (uint64_t q = 0; q < total_qubits; ++q) gate->AddInstruction(AppendBarrier(q, label));
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

QuantumCircuit::GatePtr QuantumCircuit::barrier(const std::vector<int64_t>& qubits_arg,
                                                const std::string& label) {
  GatePtr gate = NewGate(GateClass::BarrierGate, label);
  int64_t recorded = 0;
  for (int64_t q : qubits_arg) {
    // Stops at the first out-of-range index without throwing: in a 3-qubit circuit, {0, 1, 7, 2}
    // records qubits 0 and 1 and reports 2 qubits.
    if (q < 0 || static_cast<uint64_t>(q) >= total_qubits) break;
    gate->AddInstruction(AppendBarrier(static_cast<uint64_t>(q), label));
    ++recorded;
  }
  return FinishGate(std::move(gate), recorded);
}

QuantumCircuit::GatePtr QuantumCircuit::barrier(QubitRange reg, const std::string& label) {
  GatePtr gate = NewGate(GateClass::BarrierGate, label);
  int64_t recorded = 0;
  for (int64_t i = 0; i < reg.size; ++i) {
    // This form has no early stop: an out-of-range qubit throws from AppendBarrier after the
    // earlier records were appended.
    gate->AddInstruction(AppendBarrier(static_cast<uint64_t>(reg.start + i), label));
    ++recorded;
  }
  return FinishGate(std::move(gate), recorded);
}

QuantumCircuit::GatePtr QuantumCircuit::measure(uint64_t qubit, uint64_t clbit,
                                                const std::string& label) {
  auto record = AppendMeasure(qubit, clbit, label);
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  gate->AddInstruction(record);
  // A single measure reports one qubit, whereas single-qubit gates report the circuit's count.
  return FinishGate(std::move(gate), 1);
}

QuantumCircuit::GatePtr QuantumCircuit::measure(uint64_t qubit, const std::string& label) {
  // The classical bit defaults to the qubit's own index.
  return measure(qubit, qubit, label);
}

QuantumCircuit::GatePtr QuantumCircuit::measure(const std::vector<int64_t>& qubits_arg,
                                                const std::string& label) {
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  for (int64_t q : qubits_arg) {
    const auto u = static_cast<uint64_t>(q);
    // Each qubit goes to the classical bit of the same index; a bad one throws partway through,
    // keeping the earlier records.
    gate->AddInstruction(AppendMeasure(u, u, label));
  }
  return FinishGate(std::move(gate), static_cast<int64_t>(qubits_arg.size()));
}

QuantumCircuit::GatePtr QuantumCircuit::measure(const std::vector<int64_t>& qubits_arg,
                                                const std::vector<int64_t>& clbits_arg,
                                                const std::string& label) {
  // Lengths are compared before any record is appended.
  if (qubits_arg.size() != clbits_arg.size()) {
    throw RunTimeError("Invalid parameters passed. Length of vectors are not the same.");
  }
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  for (size_t i = 0; i < qubits_arg.size(); ++i) {
    gate->AddInstruction(AppendMeasure(static_cast<uint64_t>(qubits_arg[i]),
                                       static_cast<uint64_t>(clbits_arg[i]), label));
  }
  return FinishGate(std::move(gate), static_cast<int64_t>(qubits_arg.size()));
}

QuantumCircuit::GatePtr QuantumCircuit::measure(QubitRange reg, const std::string& label) {
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  for (int64_t i = 0; i < reg.size; ++i) {
    const auto u = static_cast<uint64_t>(reg.start + i);
    gate->AddInstruction(AppendMeasure(u, u, label));
  }
  return FinishGate(std::move(gate), reg.size);
}

QuantumCircuit::GatePtr QuantumCircuit::measure(QubitRange reg, const ClassicalRegister& creg,
                                                const std::string& label) {
  // Sizes must match before anything is appended; qubit reg.start + i goes to bit creg.start() +
  // i.
  if (reg.size != creg.size()) throw RunTimeError(kInvalidGateParameter);
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  for (int64_t i = 0; i < reg.size; ++i) {
    gate->AddInstruction(AppendMeasure(static_cast<uint64_t>(reg.start + i),
                                       static_cast<uint64_t>(creg.start() + i), label));
  }
  return FinishGate(std::move(gate), reg.size);
}

QuantumCircuit::GatePtr QuantumCircuit::measure_all(const std::string& label) {
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  // Every qubit q goes to classical bit q, whether touched or not.
  for (uint64_t q = 0; q < total_qubits; ++q) gate->AddInstruction(AppendMeasure(q, q, label));
  return FinishGate(std::move(gate), static_cast<int64_t>(total_qubits));
}

QuantumCircuit::GatePtr QuantumCircuit::measure_active(const std::string& label) {
  GatePtr gate = NewGate(GateClass::MeasGate, label);
  int64_t measured = 0;
  for (uint64_t q = 0; q < touched_qubits.size(); ++q) {
    // Only qubits marked in touched_qubits are measured, which holds one entry per qubit from
    // SizeBits and is marked by the one- and two-qubit appends.
    if (touched_qubits[q] != 1) continue;
    gate->AddInstruction(AppendMeasure(q, q, label));
    ++measured;
  }
  return FinishGate(std::move(gate), measured);
}

QuantumCircuit::GatePtr QuantumCircuit::reset(uint64_t qubit, const std::string& label) {
  auto record = AppendReset(qubit, label);
  // An out-of-range qubit gives a null handle rather than an error.
  if (!record) return nullptr;
  GatePtr gate = NewGate(GateClass::ResetGate, label);
  gate->AddInstruction(record);
  return FinishGate(std::move(gate), 1);
}

QuantumCircuit::GatePtr QuantumCircuit::reset(const std::vector<int64_t>& qubits_arg,
                                              const std::string& label) {
  GatePtr gate = NewGate(GateClass::ResetGate, label);
  for (int64_t q : qubits_arg) {
    // Bad qubits are skipped silently, while num_qubits still reports the full list length.
    if (auto record = AppendReset(static_cast<uint64_t>(q), label)) gate->AddInstruction(record);
  }
  return FinishGate(std::move(gate), static_cast<int64_t>(qubits_arg.size()));
}

QuantumCircuit::GatePtr QuantumCircuit::reset(QubitRange reg, const std::string& label) {
  GatePtr gate = NewGate(GateClass::ResetGate, label);
  // Out-of-range qubits are skipped, so only the part inside the circuit is visited.
  const int64_t first = reg.start < 0 ? -int64_t{reg.start} : 0;
  // Clipped to the qubits inside the circuit: a start of -2 and size 5 in a 2-qubit circuit give
  // first 2 and last min(5, 4) = 4, so qubits 0 and 1. A start past the end makes last negative,
  // and nothing is visited.
  const int64_t last = std::min<int64_t>(reg.size, static_cast<int64_t>(total_qubits) - reg.start);
  for (int64_t i = first; i < last; ++i) {
    if (auto record = AppendReset(static_cast<uint64_t>(reg.start + i), label)) {
      gate->AddInstruction(record);
    }
  }
  // Reports the register's full size however many records were appended.
  return FinishGate(std::move(gate), reg.size);
}

// Register lists copy their pointers, so the snapshot shares register objects with the source;
// only the records are copied deeply. The cached classical frame is not copied.
QuantumCircuit::QuantumCircuit(const QuantumCircuit& source, SnapshotTag)
    : total_qubits(source.total_qubits),
      registers_built(source.registers_built),
      registers_named(source.registers_named),
      shots(source.shots),
      classical_bits(source.classical_bits),
      touched_qubits(source.touched_qubits),
      quantum_registers(source.quantum_registers),
      ancilla_registers(source.ancilla_registers),
      classical_registers(source.classical_registers),
      num_qubits(source.num_qubits),
      num_ancillas(source.num_ancillas),
      num_clbits(source.num_clbits),
      header(source.header),
      instances(source.instances),
      global_phase(source.global_phase),
      prefix(source.prefix),
      name(source.name),
      max_bond_dimension(source.max_bond_dimension),
      first_measure_index(source.first_measure_index),
      num_ctrl_qubits(source.num_ctrl_qubits),
      quiet(source.quiet),
      qubit_map(source.qubit_map) {
  instructions.reserve(source.instructions.size());
  for (const InstructionPtr& record : source.instructions) {
    // Deep copies keep the source's gate handles, which hold weak references to the original
    // records, from reaching the snapshot's records.
    instructions.push_back(DeepCopy(*record));
  }
}

std::unique_ptr<QuantumCircuit> QuantumCircuit::Snapshot() const {
  return std::make_unique<QuantumCircuit>(*this, SnapshotTag{});
}

// Queries ------------------------------------------------------------------------

void QuantumCircuit::clear() { instructions.clear(); }

namespace {

// depth reports a failed allocation of its counters under its own text.
class DepthAllocError : public std::bad_alloc {
 public:
  // depth turns any bad_alloc from its counters or its walk stack into this type.
  const char* what() const noexcept override { return "Error allocating memory in depth"; }
};

// First register whose range ends beyond `index`: starts increase along a list.
template <class R>
const R* FirstEndingAfter(const std::vector<std::shared_ptr<R>>& regs, int64_t index) {
  for (const auto& reg : regs) {
    // An index below every start returns the first register, which gives OffsetIn a negative
    // offset.
    if (index < int64_t{reg->start()} + reg->size()) return reg.get();
  }
  return nullptr;
}

template <class R>
std::pair<int64_t, std::string> OffsetIn(const R& reg, int64_t index) {
  // Wrapping subtraction: an index far below the first register must not overflow.
  const auto offset = static_cast<uint64_t>(index) - static_cast<uint64_t>(int64_t{reg.start()});
  return {static_cast<int64_t>(offset), reg.name()};
}

template <class R>
const R* NamedRegister(const std::vector<std::shared_ptr<R>>& regs, const std::string& name) {
  for (const auto& reg : regs) {
    // The first register of that name in list order.
    if (reg->name() == name) return reg.get();
  }
  return nullptr;
}

}  // namespace

int32_t QuantumCircuit::depth() const {
  try {
    // One counter per qubit; record qubits at or beyond the circuit's count are ignored.
    std::vector<int64_t> counts(total_qubits, 0);
    // Adds one to each of the record's qubits separately: h(0) then cx(0, 1) leaves counts 2 and
    // 1, so the depth is 2.
    auto count = [&counts](const Instruction& record) {
      for (uint64_t q : record.qubits) {
        if (q < counts.size()) ++counts[q];
      }
    };
    // Composites may nest to any depth, so they are walked with a heap stack:
    // a composite's parts first, then the composite itself on its own qubits.
    struct Frame {
      const InstructionList* list;
      size_t next;
      // The composite to count once its list is done; null for the top-level list.
      const Instruction* composite;
    };
    std::vector<Frame> stack{{&instructions, 0, nullptr}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.list->size()) {
        const Instruction* finished = top.composite;
        stack.pop_back();
        // A composite is counted on its own qubits after its parts, so it raises them once more.
        if (finished != nullptr) count(*finished);
        continue;
      }
      const Instruction* record = (*top.list)[top.next++].get();
      if (record == nullptr) continue;
      if (record->kind == kind::kComposite) {
        // `top` is not touched again after this push, which may move the stack's frames.
        stack.push_back({&record->sub_instructions, 0, record});
      } else if (IsBarrier(record->kind)) {
        if (counts.empty()) continue;
        const int64_t level = static_cast<int32_t>(*std::max_element(counts.begin(), counts.end()));
        // A barrier lifts every qubit to the highest count: x(0), barrier, x(1) gives counts 1 and
        // 2.
        std::fill(counts.begin(), counts.end(), level);
      } else {
        count(*record);
      }
    }
    if (counts.empty()) return 0;
    return static_cast<int32_t>(*std::max_element(counts.begin(), counts.end()));
  } catch (const std::bad_alloc&) {
    throw DepthAllocError();
  }
}

int32_t QuantumCircuit::width() const {
  // Qubits plus classical slots, not the classical registers' total size.
  return static_cast<int32_t>(total_qubits + classical_bits.size());
}

int32_t QuantumCircuit::size() const {
  int64_t operations = 0;
  VisitRecordTree(instructions, [&](const Instruction& record) {
    // Composites are descended into but not counted themselves; barriers at any depth are skipped
    // as well.
    if (record.kind == kind::kComposite) return true;
    if (!IsBarrier(record.kind)) ++operations;
    return false;
  });
  return static_cast<int32_t>(operations);
}

std::pair<int64_t, std::string> QuantumCircuit::LocateQubit(int64_t qubit) const {
  // Quantum registers are searched first, then ancillas. A negative index lands in the first
  // quantum register with a negative offset: -1 with q0 starting at 0 gives (-1, 'q0').
  if (const auto* reg = FirstEndingAfter(quantum_registers, qubit)) return OffsetIn(*reg, qubit);
  if (const auto* reg = FirstEndingAfter(ancilla_registers, qubit)) return OffsetIn(*reg, qubit);
  throw RunTimeError("Invalid Qubit Index: " + std::to_string(qubit));
}

std::pair<int64_t, std::string> QuantumCircuit::LocateClbit(int64_t clbit) const {
  // An index past every classical register throws with that index in the message.
  if (const auto* reg = FirstEndingAfter(classical_registers, clbit)) return OffsetIn(*reg, clbit);
  throw RunTimeError("Invalid Classical Bit Index: " + std::to_string(clbit));
}

int64_t QuantumCircuit::RegisterQubitIndex(const std::string& reg_name, uint64_t offset) const {
  // The offset is not compared with the size; the sum wraps rather than overflow.
  auto index = [offset](const auto& reg) {
    return static_cast<int64_t>(static_cast<uint64_t>(int64_t{reg.start()}) + offset);
  };
  // A name is looked up among quantum registers before ancillas, and -1 means neither has it. With
  // 'q1' starting at 2, offset 1 gives 3.
  if (const auto* reg = NamedRegister(quantum_registers, reg_name)) return index(*reg);
  if (const auto* reg = NamedRegister(ancilla_registers, reg_name)) return index(*reg);
  return -1;
}

int64_t QuantumCircuit::RegisterSize(const std::string& reg_name) const {
  // The size of the first register of that name, quantum before ancilla; classical registers are
  // not searched, and -1 means none matched.
  if (const auto* reg = NamedRegister(quantum_registers, reg_name)) return reg->size();
  if (const auto* reg = NamedRegister(ancilla_registers, reg_name)) return reg->size();
  return -1;
}

std::vector<int64_t> QuantumCircuit::qubits() const {
  std::vector<int64_t> out;
  // Quantum registers only; ancilla indices come from ancillas().
  AppendIndices(quantum_registers, out);
  return out;
}

std::vector<int64_t> QuantumCircuit::ancillas() const {
  std::vector<int64_t> out;
  AppendIndices(ancilla_registers, out);
  return out;
}

std::vector<int64_t> QuantumCircuit::clbits() const {
  std::vector<int64_t> out;
  // Indices of the classical registers, whose total can exceed the slot count that width uses.
  AppendIndices(classical_registers, out);
  return out;
}

// The start of the last finished run; the present moment before any run.
std::string QuantumCircuit::op_start_times() const {
  {
    // Only the read of the shared last-run state is locked; the present time is taken after the
    // lock is released.
    std::lock_guard<platform::ForkSafeMutex> lock(last_run->mutex);
    if (last_run->executed) return last_run->start_text;
  }
  return CurrentTimestamp();
}

}  // namespace velorin
