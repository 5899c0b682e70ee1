// Record structure made by the transformations: relabelled copies, composite
// names, controlled forms and their places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circuit/errors.h"
#include "circuit/gate_families.h"
#include "circuit/quantum_circuit.h"
#include "composite/composite_gates.h"
#include "composite/transform.h"

namespace velorin {
namespace {

std::vector<uint64_t> Qubits(const InstructionPtr& record) { return record->qubits; }

// Each shorthand looks up one gate family by name and appends it with an empty trailing string. H
// and CX pass no angles, and RZ passes its one angle as the only parameter.
void H(QuantumCircuit& qc, uint64_t q) {
  qc.OneQubitGate(OneQubitFamilyNamed("h"), {}, q, "");
}

void CX(QuantumCircuit& qc, uint64_t c, uint64_t t) {
  qc.TwoQubitGate(TwoQubitFamilyNamed("cx"), {}, c, t, "");
}

void RZ(QuantumCircuit& qc, double angle, uint64_t q) {
  qc.OneQubitGate(OneQubitFamilyNamed("rz"), {angle}, q, "");
}

// Two placements of the same two-qubit cx circuit: one through an explicit map, one with no map
// and the last flag set.
TEST(Compose, MapsQubitsInsideTheCompositeAndListsTheMap) {
  QuantumCircuit qc(3, "", 0.0);
  QuantumCircuit other(2, "", 0.0);
  CX(other, 0, 1);
  // The map is indexed by other's qubit: its 0 goes to 2 and its 1 to 0. So both the composite and
  // the cx inside it are expected on (2, 0), and the call is expected to return true.
  EXPECT_TRUE(compose(qc, other, {2, 0}, {}, false, false));
  ASSERT_EQ(qc.instructions.size(), 1u);
  const InstructionPtr& composite = qc.instructions[0];
  EXPECT_EQ(composite->kind, kind::kComposite);
  EXPECT_EQ(composite->name, other.name);
  EXPECT_EQ(Qubits(composite), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(Qubits(composite->sub_instructions[0]), (std::vector<uint64_t>{2, 0}));

  QuantumCircuit all(3, "", 0.0);
  // With no map and the last flag true, the composite is expected to list all three host qubits.
  // The cx inside keeps its own 0 and 1, so the inner record is not widened to match the
  // composite.
  compose(all, other, {}, {}, false, true);
  EXPECT_EQ(Qubits(all.instructions[0]), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(Qubits(all.instructions[0]->sub_instructions[0]), (std::vector<uint64_t>{0, 1}));
}

TEST(Compose, FrontInsertsBeforeEverything) {
  QuantumCircuit qc(2, "", 0.0);
  H(qc, 0);
  QuantumCircuit other(2, "", 0.0);
  CX(other, 0, 1);
  // With the first flag true, the composite is expected at index 0, ahead of the h that was
  // already there rather than after it.
  compose(qc, other, {}, {}, true, false);
  EXPECT_EQ(qc.instructions[0]->kind, kind::kComposite);
  EXPECT_EQ(qc.instructions[1]->kind, kind::kH);
}

TEST(Compose, DifferingSameNamedCircuitGetsTheCounterAsSuffix) {
  QuantumCircuit qc(2, "", 0.0);
  QuantumCircuit a(2, "blk", 0.0);
  H(a, 0);
  QuantumCircuit b(2, "blk", 0.0);
  RZ(b, 0.1, 1);
  append(qc, a, {0, 1}, {0, 1});
  // The second copy of a has the same content under the same name, so it is expected to keep the
  // plain "blk".
  append(qc, a, {0, 1}, {0, 1});
  // The suffix is the global counter as read just before the clashing append. If it reads 7, b's
  // composite is expected as "blk7" and the counter then reads 8.
  const int32_t counter = gCircuitInstances;
  append(qc, b, {0, 1}, {0, 1});
  EXPECT_EQ(qc.instructions[1]->name, "blk");
  EXPECT_EQ(qc.instructions[2]->name, "blk" + std::to_string(counter));
  EXPECT_EQ(gCircuitInstances, counter + 1);
}

TEST(Compose, NameIndexNoticesAClearedList) {
  QuantumCircuit qc(2, "", 0.0);
  QuantumCircuit a(2, "blk", 0.0);
  H(a, 0);
  QuantumCircuit b(2, "blk", 0.0);
  RZ(b, 0.1, 1);
  compose(qc, a, {}, {}, false, false);
  // Clearing the list must also drop what the name lookup knew about a. Then b is expected under
  // the plain "blk" with the counter unmoved; a stale entry would make b look like a clash.
  qc.clear();
  const int32_t counter = gCircuitInstances;
  compose(qc, b, {}, {}, false, false);
  EXPECT_EQ(qc.instructions[0]->name, "blk");
  EXPECT_EQ(gCircuitInstances, counter);
}

TEST(GateForms, MapByPositionAndWrapPlainRecords) {
  QuantumCircuit src(4, "", 0.0);
  auto gate = src.TwoQubitGate(TwoQubitFamilyNamed("cx"), {}, 3, 1, "");
  QuantumCircuit qc(2, "", 0.0);
  // Mapping is by position in the gate's own qubit list, not by source index: for the cx on (3,
  // 1), the first qubit 3 goes to 1 and the second qubit 1 goes to 0. A plain gate record is
  // wrapped in a one-record composite named after it, and append returns 0.
  EXPECT_EQ(append(qc, *gate, {1, 0}, {}), 0);
  const InstructionPtr& composite = qc.instructions[0];
  EXPECT_EQ(composite->kind, kind::kComposite);
  EXPECT_EQ(composite->name, "cx");
  EXPECT_EQ(Qubits(composite), (std::vector<uint64_t>{1, 0}));
  ASSERT_EQ(composite->sub_instructions.size(), 1u);
  EXPECT_EQ(composite->sub_instructions[0]->kind, kind::kCX);
  EXPECT_EQ(Qubits(composite->sub_instructions[0]), (std::vector<uint64_t>{1, 0}));
}

TEST(GateForms, ToGateSwapsEverySubInstruction) {
  QuantumCircuit inner(2, "", 0.0);
  CX(inner, 0, 1);
  H(inner, 1);
  // The 0.5 passed to to_gate is expected not on the gate's own params but on the composite that
  // compose later builds from it.
  auto gate = to_gate(inner, {0.5}, "G");
  EXPECT_EQ(gate->params, std::vector<double>{});
  QuantumCircuit qc(2, "", 0.0);
  compose(qc, *gate, {1, 0}, {}, false, false);
  const InstructionPtr& composite = qc.instructions[0];
  EXPECT_EQ(composite->name, "G");
  EXPECT_EQ(composite->params, std::vector<double>{0.5});
  // The map {1, 0} is applied to every sub-instruction: cx(0, 1) becomes (1, 0), and h(1) becomes
  // h(0).
  EXPECT_EQ(Qubits(composite->sub_instructions[0]), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(Qubits(composite->sub_instructions[1]), (std::vector<uint64_t>{0}));
}

TEST(Remap, RelabelsAtEveryDepth) {
  QuantumCircuit qc(2, "", 0.0);
  CX(qc, 0, 1);
  QuantumCircuit inner(2, "", 0.0);
  H(inner, 0);
  compose(qc, inner, {}, {}, false, false);
  // The relabelling works in place on the list and reaches nested records. The top-level cx and
  // the composite both flip to (1, 0), and the h inside the composite moves from 0 to 1.
  RemapRecordQubits(qc.instructions, {1, 0});
  EXPECT_EQ(Qubits(qc.instructions[0]), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(Qubits(qc.instructions[1]), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(Qubits(qc.instructions[1]->sub_instructions[0]), (std::vector<uint64_t>{1}));
}

// A record conditioned on a register of `size` bits from `start`.
Instruction RegisterConditioned(const std::string& name, int32_t start, int32_t size) {
  // Only the condition fields are set. The empty trailing braces leave the qubit list empty, which
  // the last case of the next test shows to be the contiguous start-and-size form.
  Instruction record;
  record.has_condition = true;
  record.condition_on_bit = false;
  record.condition_register = ConditionRegister{name, start, size, {}};
  return record;
}

TEST(MapCondition, ScatteredRegistersListOneQubitPerBit) {
  // Bits 1, 2 and 3 of a circuit of four: 1 moves to 0, 3 to 2; 2 has no image.
  Instruction record = RegisterConditioned("c", 1, 3);
  // The map is indexed by source bit: 1 goes to 0, 2 to -1 (no image) and 3 to 2. The hole stays
  // in place as an unmeasured marker that still yields its written number 2, so the list stays
  // three long.
  MapCondition(record, {3, 0, -1, 2}, false, 4);
  const ConditionRegister& reg = record.condition_register;
  ASSERT_EQ(reg.qubits.size(), 3u);
  EXPECT_EQ(reg.size, 3);
  EXPECT_EQ(reg.qubits[0], 0);
  EXPECT_TRUE(IsUnmeasuredBit(reg.qubits[1]));
  EXPECT_EQ(WrittenBit(reg.qubits[1]), 2);
  EXPECT_EQ(reg.qubits[2], 2);

  // Its trailing bits are never measured: only the one that is stays listed.
  Instruction tail = RegisterConditioned("c", 1, 5);
  // Bits 1 to 5 meet a two-entry map, so only bit 1 has an image, 2. Bits 2 to 5 trail off the map
  // and are trimmed, so the size drops from 5 to 1.
  MapCondition(tail, {0, 2}, false, 4);
  EXPECT_EQ(tail.condition_register.qubits, std::vector<int64_t>{2});
  EXPECT_EQ(tail.condition_register.size, 1);

  // Wholly past the circuit: one bit that is never measured, so the value reads 0.
  Instruction none = RegisterConditioned("c", 7, 2);
  // Bits 7 and 8 lie past both the map and the four host bits. The expected result is a lone -1
  // rather than an empty list, since an empty list would read as the contiguous form.
  MapCondition(none, {0, 1}, false, 4);
  EXPECT_EQ(none.condition_register.qubits, std::vector<int64_t>{-1});
  EXPECT_EQ(none.condition_register.size, 1);

  // Moved whole and in a row: the plain form again.
  Instruction row = RegisterConditioned("c", 0, 2);
  // Bits 0 and 1 land on 2 and 3, consecutive and in order, so the list collapses back to start 2,
  // size 2.
  MapCondition(row, {2, 3}, false, 4);
  EXPECT_TRUE(row.condition_register.qubits.empty());
  EXPECT_EQ(row.condition_register.start, 2);
  EXPECT_EQ(row.condition_register.size, 2);
}

TEST(MapCondition, BitsTheSourceLacksKeepTheirWrittenNumber) {
  Instruction record;
  record.has_condition = true;
  record.condition_bit = 3;
  // The map covers source bits 0 and 1 only, while bit 3 is below the host width 5, so bit 3
  // becomes an unmeasured marker carrying 3. The second call checks that this marker is not read
  // again as a source bit and moved.
  MapCondition(record, {1, 0}, false, 5);  // the host has bit 3; the source had not
  EXPECT_TRUE(IsUnmeasuredBit(record.condition_bit));
  EXPECT_EQ(WrittenBit(record.condition_bit), 3);
  MapCondition(record, {2, 1, 0}, false, 5);  // placed again: still the same bit
  EXPECT_EQ(WrittenBit(record.condition_bit), 3);

  record.condition_bit = 9;  // past the host too: no qubit has it, so it keeps its number
  MapCondition(record, {1, 0}, false, 5);
  // Bit 9 is past the host width 5, so it stays a raw number instead of becoming a marker.
  EXPECT_EQ(record.condition_bit, 9);

  // What c_if stores for the largest unsigned bit is not taken for a kept number.
  EXPECT_FALSE(IsUnmeasuredBit(-1));
  // -1 is a fixed point of both encodings: UnmeasuredBit and WrittenBit return it unchanged, and
  // IsUnmeasuredBit rejects it.
  EXPECT_EQ(WrittenBit(-1), -1);
  EXPECT_EQ(UnmeasuredBit(-1), -1);
}

// A record conditioned on a register object that no circuit around it has held yet,
// numbered from bit 0.
Instruction WaitingFor(const ClassicalRegister& reg) {
  // The record copies the register's identity, by which frames find it, and sets open, which the
  // next test reads as still waiting for a circuit that holds the register.
  Instruction record = RegisterConditioned(reg.name(), 0, reg.size());
  record.condition_register.identity = reg.identity();
  record.condition_register.open = true;
  return record;
}

TEST(ConditionFrames, AWaitingConditionTakesTheBitsOfTheFirstCircuitThatHoldsItsRegister) {
  ClassicalRegister c(2, "c");
  ClassicalRegister alike(2, "c");
  // The same name and size do not make the same register: identity belongs to each object, and a
  // copy shares it. FindRegister is expected to match by identity only, so the "c" in holds_alike
  // does not count, and identity 0 finds nothing.
  EXPECT_NE(c.identity(), alike.identity());
  EXPECT_EQ(ClassicalRegister(c).identity(), c.identity());  // a circuit's copy is the same one
  const RegisterFrame holds_c{{"d", 0, 1, {}, 77, false}, {"c", 1, 2, {}, c.identity(), false}};
  const RegisterFrame holds_alike{{"c", 0, 2, {}, alike.identity(), false}};
  const RegisterFrame holds_c_too{{"c", 2, 2, {}, c.identity(), false}};
  ASSERT_NE(FindRegister(holds_c, c.identity()), nullptr);
  EXPECT_EQ(FindRegister(holds_alike, c.identity()), nullptr);
  EXPECT_EQ(FindRegister(holds_c, 0), nullptr);

  auto placed = [&](const RegisterFrame* own, const RegisterFrame* host) {
    // Each call copies one fresh waiting record for c through the same maps and width 4, changing
    // only the own and host frames, and returns the copy's condition.
    InstructionList source{std::make_shared<Instruction>(WaitingFor(c))};
    InstructionList target;
    CopyInstructionsMapped(source, target, {3, 2, 1}, {0, 1, 2}, {3, 2, 1},
                           ConditionFrames{own, host}, 4);
    return target.front()->condition_register;
  };
  // Neither holds it: its own numbering, relabelled, still waiting.
  ConditionRegister reg = placed(&holds_alike, &holds_alike);
  EXPECT_TRUE(reg.open);
  // With neither frame holding c, its bits 0 and 1 go through {3, 2, 1} to 3 and 2, and open stays
  // set.
  EXPECT_EQ(reg.qubits, (std::vector<int64_t>{3, 2}));
  // The host holds it: the host's bits, as they are.
  reg = placed(&holds_alike, &holds_c);
  EXPECT_FALSE(reg.open);
  // The host frame places c at bits 1 and 2, so the condition takes that start and size directly
  // and stops waiting.
  EXPECT_EQ(std::make_pair(reg.start, reg.size), std::make_pair(1, 2));
  EXPECT_TRUE(reg.qubits.empty());
  // The circuit it comes from holds it too: its bits there (2 and 3), moved with its
  // qubits; bit 3 lies past that circuit, is never measured and, being last, left out.
  reg = placed(&holds_c_too, &holds_c);
  EXPECT_FALSE(reg.open);
  EXPECT_EQ(reg.qubits, (std::vector<int64_t>{1}));
  // Once held, a later host holding it no longer moves it.
  Instruction held = RegisterConditioned("c", 0, 2);
  held.condition_register.identity = c.identity();
  InstructionList source{std::make_shared<Instruction>(held)};
  InstructionList target;
  CopyInstructionsMapped(source, target, {1, 0}, {0, 1}, {1, 0},
                         ConditionFrames{&holds_alike, &holds_c}, 4);
  // The held record is not open, so it is only relabelled: its bits 0 and 1 go to 1 and 0 through
  // {1, 0}, even though holds_c would place c at 1 and 2.
  EXPECT_EQ(target.front()->condition_register.qubits, (std::vector<int64_t>{1, 0}));
}

TEST(GateForms, ACollidingConditionIsRefusedBeforeAnythingChanges) {
  ClassicalRegister e(3, "e");
  QuantumRegister p(3, "p");
  QuantumCircuit other(std::vector<RegisterArg>{&p, &e}, "", 0.0);
  auto gate = other.OneQubitGate(OneQubitFamilyNamed("x"), {}, 1, "");
  gate->c_if(e, 4);
  QuantumCircuit qc(3, "", 0.0);
  H(qc, 0);
  const int32_t counter = gCircuitInstances;
  // Qubit 1 lands on 2, where bit 2 keeps its number.
  EXPECT_THROW(append(qc, *gate, {2}, {}), RunTimeError);
  EXPECT_THROW(compose(qc, *gate, {0}, {}, true, false), RunTimeError);
  // Both refusals are expected to leave the host's lone h and the instance counter unchanged, so
  // the check has to run before anything is added or counted.
  EXPECT_EQ(qc.instructions.size(), 1u);
  EXPECT_EQ(gCircuitInstances, counter);
  // With the map {1}, the x lands back on qubit 1 and meets no collision, so append returns 0 and
  // adds one record.
  EXPECT_EQ(append(qc, *gate, {1}, {}), 0);  // lands where it was: nothing meets
  EXPECT_EQ(qc.instructions.size(), 2u);
}

TEST(SameComposite, IgnoresPlainQubitIndicesButNotAngles) {
  QuantumCircuit a(3, "", 0.0), b(3, "", 0.0);
  CX(a, 0, 1);
  CX(b, 2, 0);
  // Plain qubit indices are not compared, so cx(0, 1) and cx(2, 0) count as the same.
  EXPECT_TRUE(SameComposite(a.instructions, b.instructions));
  RZ(a, 0.5, 0);
  RZ(b, 0.5 + 1e-15, 0);
  // Angles are compared with no tolerance, even at 1e-15, while two empty lists count as the same.
  EXPECT_FALSE(SameComposite(a.instructions, b.instructions));
  EXPECT_TRUE(SameComposite({}, {}));
}

TEST(Reversal, ReverseBitsMirrorsEveryQubit) {
  QuantumCircuit qc(3, "", 0.0);
  CX(qc, 0, 1);
  auto reversed = reverse_bits(qc);
  EXPECT_EQ(reversed->name, qc.name);
  // Each qubit q of an n-qubit circuit maps to n - 1 - q: with n = 3, cx(0, 1) becomes (2, 1), and
  // the name is kept.
  EXPECT_EQ(Qubits(reversed->instructions[0]), (std::vector<uint64_t>{2, 1}));
}

TEST(Reversal, InverseRecordsTheAdjointKindsAndAngles) {
  QuantumCircuit qc(2, "", 0.0);
  qc.OneQubitGate(OneQubitFamilyNamed("u2"), {0.3, 0.7}, 0, "");
  qc.TwoQubitGate(TwoQubitFamilyNamed("dcx"), {}, 0, 1, "");
  qc.TwoQubitGate(TwoQubitFamilyNamed("cu1"), {0.4}, 0, 1, "");
  qc.OneQubitGate(OneQubitFamilyNamed("rx"), {0.5}, 1, "");
  // The inverse lists records in reverse order. rx(0.5) comes first with -0.5, cu1(0.4) second
  // with -0.4, dcx third with its qubits swapped, and u2(0.3, 0.7) last as a u with params (-π/2,
  // -0.7, -0.3).
  auto inv = inverse(qc, false);
  ASSERT_EQ(inv->instructions.size(), 4u);
  EXPECT_EQ(inv->instructions[0]->params, std::vector<double>{-0.5});
  EXPECT_EQ(inv->instructions[1]->params, std::vector<double>{-0.4});
  EXPECT_EQ(inv->instructions[1]->matrix(3, 3), Complex(-0.4, 0.0));
  EXPECT_EQ(inv->instructions[2]->kind, kind::kDCX);
  EXPECT_EQ(Qubits(inv->instructions[2]), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(inv->instructions[3]->kind, kind::kU);
  EXPECT_EQ(inv->instructions[3]->params, (std::vector<double>{-1.5707963267948966, -0.7, -0.3}));
}

TEST(Control, OneControlOfHAndCX) {
  QuantumCircuit qc(2, "", 0.0);
  H(qc, 0);
  CX(qc, 0, 1);
  // One control takes qubit 0 and shifts the circuit up by one. h(0) becomes ch on (0, 1), and
  // cx(0, 1) becomes ccx on (0, 1, 2), giving three qubits in all.
  auto controlled = control(qc, 1, "", "");
  EXPECT_EQ(controlled->total_qubits, 3u);
  EXPECT_EQ(controlled->num_ctrl_qubits, 1u);
  ASSERT_EQ(controlled->instructions.size(), 2u);
  EXPECT_EQ(controlled->instructions[0]->kind, kind::kCH);
  EXPECT_EQ(Qubits(controlled->instructions[0]), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(controlled->instructions[1]->name, "ccx");
  EXPECT_EQ(Qubits(controlled->instructions[1]), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(Control, GeneralCompositeKeepsNamedPartsInPlace) {
  QuantumCircuit inner(3, "", 0.0);
  H(inner, 0);
  ccx(inner, 0, 1, 2, "");
  RZ(inner, 0.3, 2);
  auto gate = to_gate(inner, {}, "G");
  QuantumCircuit qc(3, "", 0.0);
  append(qc, *gate, {0, 1, 2}, {});
  H(qc, 1);
  // The appended composite stays a composite, renamed G_1, with one control and spanning qubits 0
  // to 3. Its parts are controlled inside it: h to ch, ccx to c3x on all four qubits, and rz to
  // crz. The h appended after it becomes a top-level ch.
  auto controlled = control(qc, 1, "", "");
  ASSERT_EQ(controlled->instructions.size(), 2u);
  const InstructionPtr& g = controlled->instructions[0];
  EXPECT_EQ(g->name, "G_1");
  EXPECT_EQ(g->num_ctrl_qubits, 1u);
  EXPECT_EQ(Qubits(g), (std::vector<uint64_t>{0, 1, 2, 3}));
  ASSERT_EQ(g->sub_instructions.size(), 3u);
  EXPECT_EQ(g->sub_instructions[0]->kind, kind::kCH);
  EXPECT_EQ(g->sub_instructions[1]->name, "c3x");
  EXPECT_EQ(Qubits(g->sub_instructions[1]), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(g->sub_instructions[2]->kind, kind::kCRZ);
  EXPECT_EQ(controlled->instructions[1]->kind, kind::kCH);
}

TEST(Control, TwoControlsOfZIsCCZAndXGatesGoOnZeroControls) {
  QuantumCircuit qc(1, "", 0.0);
  qc.OneQubitGate(OneQubitFamilyNamed("z"), {}, 0, "");
  ::testing::internal::CaptureStdout();
  // Two controls on z give ccz on (0, 1, 2). Under the state "10", qubit 0 is the control wanted
  // at zero, so it gets an x before and after the ccz. The call also prints "0 1 0 1 " to stdout,
  // which the test pins exactly.
  auto controlled = control(qc, 2, "", "10");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 1 0 1 ");
  ASSERT_EQ(controlled->instructions.size(), 3u);
  EXPECT_EQ(controlled->instructions[0]->kind, kind::kX);
  EXPECT_EQ(Qubits(controlled->instructions[0]), (std::vector<uint64_t>{0}));
  EXPECT_EQ(controlled->instructions[1]->name, "ccz");
  EXPECT_EQ(Qubits(controlled->instructions[1]), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(controlled->instructions[2]->kind, kind::kX);
}

TEST(Control, LabelNamesTheCircuitAndFailuresBuildNothing) {
  QuantumCircuit qc(2, "", 0.0);
  H(qc, 0);
  // A non-empty label becomes the controlled circuit's name.
  EXPECT_EQ(control(qc, 1, "c", "")->name, "c");
  const int32_t counter = gCircuitInstances;
  // Asking for two controls of this circuit is expected to throw with the instance counter
  // unmoved, so nothing may be built before the failure.
  EXPECT_THROW(control(qc, 2, "", ""), RunTimeError);
  EXPECT_EQ(gCircuitInstances, counter);
}

// Every record at every depth, composites included.
uint64_t AllRecords(const InstructionList& list) {
  uint64_t count = 0;
  // The count is one per record plus, recursively, everything under it. A composite holding [a,
  // b], where b holds [c], counts 1 + 1 + (1 + 1) = 4.
  for (const InstructionPtr& record : list) count += 1 + AllRecords(record->sub_instructions);
  return count;
}

// Gate1 and Gate2 look the family up by name and pass the angle list through unchanged.
void Gate1(QuantumCircuit& qc, const char* name, std::vector<double> params, uint64_t q) {
  qc.OneQubitGate(OneQubitFamilyNamed(name), params, q, "");
}

void Gate2(QuantumCircuit& qc, const char* name, std::vector<double> params, uint64_t a,
           uint64_t b) {
  qc.TwoQubitGate(TwoQubitFamilyNamed(name), params, a, b, "");
}

// Builds are counted before they are built: the count must be what is built.
TEST(Control, CountsWhatItBuildsForEveryKind) {
  QuantumCircuit one(6, "", 0.0);
  // One circuit holds each listed one- and two-qubit family plus the fixed and multi-controlled
  // builders, so the count is checked for every kind at once.
  for (const char* name : {"h", "x", "t", "tdg", "s", "sdg", "sx", "y", "z"}) Gate1(one, name, {}, 1);
  for (const char* name : {"p", "rx", "ry", "rz", "u1", "u0"}) Gate1(one, name, {0.3}, 2);
  Gate1(one, "u", {0.1, 0.2, 0.3}, 0);
  Gate1(one, "u2", {0.1, 0.2}, 0);
  for (const char* name : {"cx", "cz", "swap"}) Gate2(one, name, {}, 0, 3);
  for (const char* name : {"cp", "crx", "cry", "crz"}) Gate2(one, name, {0.4}, 3, 0);
  ccx(one, 0, 1, 2, "");
  c3x(one, 0, 1, 2, 3, "");
  c4x(one, 0, 1, 2, 3, 4, "");
  mcx(one, {0, 1, 2, 3, 4}, 5, {}, "", "");
  mcp(one, 0.5, {0, 2}, 1, "");
  mcrx(one, 0.5, {0, 2, 3}, 1, false, "");
  mcry(one, 0.5, {4}, 1, false, "");
  mcrz(one, 0.5, {0, 2, 3}, 1, false, "");
  mcrz(one, 0.5, {3}, 1, false, "");
  auto general = to_gate(one, {}, "G");
  QuantumCircuit wrapped(6, "", 0.0);
  append(wrapped, *general, {0, 1, 2, 3, 4, 5}, {});
  H(wrapped, 0);
  // Each source, flat or wrapped in the composite G followed by an h, is controlled once. The
  // predicted count must equal the records actually built at every depth.
  for (const QuantumCircuit* source : {&one, &wrapped}) {
    auto controlled = control(*source, 1, "", "");
    EXPECT_EQ(AllRecords(controlled->instructions), ControlledRecordCount(source->instructions, 1));
  }

  QuantumCircuit many(4, "", 0.0);
  for (const char* name : {"p", "rx", "ry", "rz"}) Gate1(many, name, {0.3}, 2);
  Gate1(many, "x", {}, 0);
  ccx(many, 0, 1, 2, "");
  c3x(many, 0, 1, 2, 3, "");
  mcp(many, 0.5, {0, 2}, 1, "");
  mcrz(many, 0.5, {0, 2, 3}, 1, false, "");
  mcx(many, {0, 1, 3}, 2, {}, "", "");
  // Several control counts are checked on a smaller mix, since the prediction depends on k.
  for (uint64_t k : {2, 3, 4, 5, 7}) {
    auto controlled = control(many, static_cast<int32_t>(k), "", "");
    EXPECT_EQ(AllRecords(controlled->instructions), ControlledRecordCount(many.instructions, k))
        << k;
  }
  QuantumCircuit z(1, "", 0.0);
  Gate1(z, "z", {}, 0);
  EXPECT_EQ(AllRecords(control(z, 2, "", "")->instructions), ControlledRecordCount(z.instructions, 2));
}

TEST(Control, MultiControlledCountsMatchTheirBuilds) {
  // For 1 to 8 controls on target 8, each multi-controlled builder's predicted record count must
  // equal what it appends, nesting included.
  for (size_t m = 1; m <= 8; ++m) {
    std::vector<int64_t> controls;
    for (size_t c = 0; c < m; ++c) controls.push_back(static_cast<int64_t>(c));
    QuantumCircuit phase(9, "", 0.0), rz(9, "", 0.0), x(9, "", 0.0);
    mcp(phase, 0.3, controls, 8, "");
    mcrz(rz, 0.3, controls, 8, false, "");
    mcx(x, controls, 8, {}, "", "");
    EXPECT_EQ(AllRecords(phase.instructions), MultiControlledRecords(MultiControlled::kPhase, m));
    EXPECT_EQ(AllRecords(rz.instructions), MultiControlledRecords(MultiControlled::kRZ, m));
    EXPECT_EQ(AllRecords(x.instructions), MultiControlledRecords(MultiControlled::kX, m)) << m;
  }
  QuantumCircuit fixed(3, "", 0.0);
  // Both fixed three-qubit builders append into the same list, so the total must be the sum of
  // their two predicted counts.
  AppendCCZ(fixed, 0, 1, 2, fixed.instructions, "");
  AppendCSWAP(fixed, 0, 1, 2, fixed.instructions, "");
  EXPECT_EQ(AllRecords(fixed.instructions), CCZRecords() + CSWAPRecords());
}

TEST(Repeat, FlatCopies) {
  QuantumCircuit qc(2, "", 0.0);
  H(qc, 0);
  CX(qc, 0, 1);
  // Three flat copies of h, cx give six records in order, so index 4 is the h of the third copy.
  auto three = repeat(qc, 3);
  ASSERT_EQ(three->instructions.size(), 6u);
  EXPECT_EQ(three->instructions[4]->kind, kind::kH);
  // Zero repetitions are expected to give a null result, while a negative count throws
  // std::invalid_argument.
  EXPECT_EQ(repeat(qc, 0), nullptr);
  EXPECT_THROW(repeat(qc, -5), std::invalid_argument);
}

}  // namespace
}  // namespace velorin
