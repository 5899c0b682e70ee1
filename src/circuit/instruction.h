// One recorded operation of a circuit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "circuit/gate_kind.h"
#include "circuit/gate_matrices.h"
#include "circuit/registers.h"

namespace velorin {

struct Instruction;
// Records are shared so that gate objects can hold weak references: a gate
// whose records were cleared, or whose circuit died, then finds nothing.
using InstructionPtr = std::shared_ptr<Instruction>;
using InstructionList = std::vector<InstructionPtr>;

// What a register condition needs of its register, copied at c_if time so
// that the condition never depends on the register object staying alive.
// Its bits are those the register has in the circuit that holds the record;
// while no circuit around the record holds the register, they are the
// register's own numbering, and the first enclosing circuit that turns out
// to hold it gives them.
struct ConditionRegister {
  std::string name;
  int32_t start = 0;
  int32_t size = 0;
  // Set when a relabelling scattered the register's qubits: bit k of the
  // tested value is qubit qubits[k]. Empty: qubits start .. start + size - 1.
  std::vector<int64_t> qubits;
  // The register the condition was put on (see Register::identity); 0 for a
  // condition that never looks for its register again.
  uint64_t identity = 0;
  // No circuit around the record has held the register yet.
  bool open = false;
};

// What a condition on `reg` keeps of it: its range as the register object
// now has it, and its identity. `open` while no circuit around the record
// has been seen to hold it.
inline ConditionRegister ConditionOn(const ClassicalRegister& reg, bool open) {
  return ConditionRegister{reg.name(), reg.start(), reg.size(), {}, reg.identity(), open};
}

// The classical registers of one circuit, in its order, as conditions on
// them read them.
using RegisterFrame = std::vector<ConditionRegister>;

// The frame's register of that identity, or null. Should a circuit hold one
// register twice (built from one unnamed register object twice), the later
// copy, whose range and name the object itself was left with.
const ConditionRegister* FindRegister(const RegisterFrame& frame, uint64_t identity);
// Gives a register condition the bits its register has in `frame`, when the
// frame holds it; returns whether it did.
bool TakeBitsFrom(const RegisterFrame& frame, ConditionRegister& reg);

// A condition bit that can never be measured where its record now lives (the
// circuit the record came from lacked it) is stored below -1, keeping the
// number the user gave it. The stored values lie far from -1 and from the
// small negatives, so that no bit a user passes to c_if reads as one.
inline constexpr int64_t kUnmeasuredBitBase = std::numeric_limits<int64_t>::min() / 2;
inline constexpr int64_t kUnmeasuredBitSpan = int64_t{1} << 31;

// The stored form of such a bit (-1 for a number too large to keep).
inline int64_t UnmeasuredBit(int64_t bit) {
  if (bit < 0) return bit;  // already one that is never measured
  return bit < kUnmeasuredBitSpan ? kUnmeasuredBitBase - bit : -1;
}

// The bit as the user wrote it, whether or not it can still be measured.
inline int64_t WrittenBit(int64_t stored) {
  if (stored <= kUnmeasuredBitBase && stored > kUnmeasuredBitBase - kUnmeasuredBitSpan) {
    return kUnmeasuredBitBase - stored;
  }
  return stored;
}

// Whether a stored bit is one that UnmeasuredBit made.
inline bool IsUnmeasuredBit(int64_t stored) { return stored < 0 && WrittenBit(stored) >= 0; }

struct Instruction {
  Instruction() = default;
  Instruction(const Instruction&) = default;
  Instruction& operator=(const Instruction&) = default;
  // Nested composites are released level by level, never by recursion and
  // without allocating, so however deep a nest is, its release neither
  // exhausts the stack nor fails when memory has run out.
  ~Instruction();

  Matrix matrix;
  std::vector<uint64_t> qubits;
  std::vector<uint64_t> clbits;
  GateKind kind = 0;
  std::string name;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::vector<double> params;
  uint64_t num_ctrl_qubits = 0;
  InstructionList sub_instructions;  // composites only, in execution order
  std::vector<std::string> sub_names;
  bool has_condition = false;
  int64_t condition_value = 0;
  bool condition_on_bit = true;
  int64_t condition_bit = 0;
  ConditionRegister condition_register;
  // A circuit placed as a box (append or compose of a circuit): the bit each
  // of that circuit's bits went to, as `clbits` tells it of a gate's box.
  // Kept apart from `clbits`, so that such a box is written, drawn and
  // compared as it always was. Only classical-bit readings of its conditions
  // look at it.
  std::vector<uint64_t> placed_clbits;
  // A bit condition that a gate brought when it was placed as this box: the
  // bit it reads, numbered in the circuit the box was placed in (the run
  // tests `condition_bit`, which moved with the gate's qubits). For a
  // register condition on a register of the box's own circuit: where that
  // register starts among the box's bits, read where they were placed (the
  // run tests the qubits its bits moved to). For a register that no circuit
  // held as the gate was placed (`open`): where its own numbering starts, read
  // as a bit condition's bits are. -1 where no gate brought one, as in byte
  // forms from before it was kept.
  int64_t placed_condition_bit = -1;
  // A register condition that found its register as the record was placed,
  // in a box or as one: how many boxes out from the record lies the circuit
  // that holds the register, whose numbering its bits are in (0: the circuit
  // the record sits in). The count holds however many boxes later come
  // around. -1 where not known, as in byte forms from before it was kept.
  int32_t condition_boxes_out = -1;

  std::string GateName() const;
  std::string GateLabel() const;
};

// Visits, in order of k, the bits k of a register condition that lie on one
// of the first `n` qubits, with the qubit each one tests: visit(k, qubit).
// Stops as soon as `visit` returns false.
template <class Visit>
void VisitRegisterConditionQubits(const ConditionRegister& reg, uint64_t n, Visit&& visit) {
  const std::vector<int64_t>& scattered = reg.qubits;
  const int64_t size = scattered.empty() ? reg.size : static_cast<int64_t>(scattered.size());
  const int64_t first = scattered.empty() ? std::max<int64_t>(0, -int64_t{reg.start}) : 0;
  const int64_t last =
      scattered.empty() ? std::min<int64_t>(size, static_cast<int64_t>(n) - reg.start) : size;
  for (int64_t k = first; k < last; ++k) {
    const int64_t qubit = scattered.empty() ? reg.start + k : scattered[static_cast<size_t>(k)];
    if (qubit < 0 || static_cast<uint64_t>(qubit) >= n) continue;
    if (!visit(k, static_cast<uint64_t>(qubit))) return;
  }
}

// Visits every record below `list`, composites included, in no set order;
// descends into a record's sub-records when `visit` returns true.
template <class Visit>
void VisitRecordTree(const InstructionList& list, Visit&& visit) {
  std::vector<const InstructionList*> pending{&list};
  while (!pending.empty()) {
    const InstructionList* current = pending.back();
    pending.pop_back();
    for (const InstructionPtr& record : *current) {
      if (record && visit(*record) && !record->sub_instructions.empty()) {
        pending.push_back(&record->sub_instructions);
      }
    }
  }
}

// Visits every record below `list` in program order, a composite through its
// sub-records, with a stack of its own however deep the nest; stops as soon as
// `visit` returns false, and then returns false itself.
template <class Visit>
bool VisitLeafRecords(const InstructionList& list, Visit&& visit) {
  std::vector<std::pair<const InstructionList*, size_t>> stack{{&list, 0}};
  while (!stack.empty()) {
    auto& [current, next] = stack.back();
    if (next >= current->size()) {
      stack.pop_back();
      continue;
    }
    const Instruction* record = (*current)[next++].get();
    if (record == nullptr) continue;
    if (record->kind == kind::kComposite) {
      stack.emplace_back(&record->sub_instructions, 0);
    } else if (!visit(*record)) {
      return false;
    }
  }
  return true;
}

// A copy of the record and of every record below it, walked without recursion.
InstructionPtr DeepCopy(const Instruction& record);

}  // namespace velorin
