/*
 * Attaches classical conditions to the still-live records a gate handle refers to, and creates
 * gate objects by class from the same class list that declares them.
 */
#include "circuit/gate.h"

namespace velorin {

void Gate::c_if(const ClassicalRegister& cr, uint64_t val) {
  ConditionRegister condition = ConditionOn(cr, true);
  // When the gate's circuit holds the register, the frame's entry replaces the whole condition,
  // closing it and giving that circuit's bits; otherwise the register's own numbering stays, open.
  if (frame) TakeBitsFrom(*frame, condition);
  for (const auto& weak : instructions) {
    if (InstructionPtr record = weak.lock()) {
      record->has_condition = true;
      record->condition_on_bit = false;
      record->condition_register = condition;
      record->condition_value = static_cast<int64_t>(val);
      record->condition_boxes_out = -1;
    }
  }
}

void Gate::c_if(uint64_t clbit, uint64_t val) {
  for (const auto& weak : instructions) {
    if (InstructionPtr record = weak.lock()) {
      record->has_condition = true;
      record->condition_on_bit = true;
      record->condition_bit = static_cast<int64_t>(clbit);
      record->condition_value = static_cast<int64_t>(val);
    }
  }
}

std::unique_ptr<Gate> MakeGate(GateClass cls, std::string label) {
  switch (cls) {
#define VELORIN_GATE_CLASS(Native, PyName) \
  case GateClass::Native:                  \
    return std::make_unique<Native>(std::move(label));
#include "circuit/gate_classes.def"
#undef VELORIN_GATE_CLASS
  }
  // Reached only for a value outside the listed classes.
  return std::make_unique<Gate>(std::move(label));
}

}  // namespace velorin
