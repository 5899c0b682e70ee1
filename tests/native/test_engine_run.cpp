// Shots: reset, the instruction walk, checkpoint replay, classical
// conditions, measurement and reset of qubits, the progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "circuit/errors.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "engine_fixtures.h"

namespace velorin {
namespace {

using testing::Add1;
using testing::Add2;
using testing::Composite;
using testing::kR;
using testing::NewCircuit;
using testing::Record;
using testing::RunOnce;

// ---- the engine object ----

TEST(EngineObject, NewEngineAndReset) {
  MpsSimulator engine(3);
  EXPECT_EQ(engine.measured_values(), (std::vector<int64_t>{-1, -1, -1}));
  EXPECT_TRUE(engine.chain().empty());
  EXPECT_EQ(engine.max_bond_dimension(), 512u);
  EXPECT_TRUE(engine.quiet());

  auto c = NewCircuit(3);
  c->max_bond_dimension = 17;
  c->quiet = false;
  engine.Reset(*c);
  ASSERT_EQ(engine.chain().size(), 3u);
  for (const QubitTensor& site : engine.chain()) {
    EXPECT_EQ(site.factors, (std::vector<Matrix>{kScalarOne, kScalarZero}));
  }
  EXPECT_EQ(engine.bonds(), (std::vector<BondValues>(3, BondValues{1.0})));
  EXPECT_EQ(engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(engine.qubit_to_position(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(engine.max_bond_dimension(), 17u);
  EXPECT_FALSE(engine.quiet());
  // Read again at every reset.
  c->max_bond_dimension = 5;
  c->quiet = true;
  engine.Reset(*c);
  EXPECT_EQ(engine.max_bond_dimension(), 5u);
  EXPECT_TRUE(engine.quiet());
}

// Before any Reset or Run the chain is empty, so each call that reaches into it throws
// std::out_of_range. RestoreCheckpoint with nothing saved returns quietly and leaves the chain
// empty. MeasuredBitsText writes one X for each qubit whose measured value is still -1.
TEST(EngineObject, NothingWorksOnAChainNotYetBuilt) {
  MpsSimulator engine(2);
  auto c = NewCircuit(2);
  Add1(*c, kind::kX, kGateX, 0);
  EXPECT_THROW(engine.ExecuteInstructions(*c, c->instructions, 0, false), std::out_of_range);
  EXPECT_THROW(engine.MeasureQubits({0}), std::out_of_range);
  EXPECT_THROW(engine.RestoreQubitOrder(), std::out_of_range);
  EXPECT_THROW(engine.SwapPositions(0, 1), std::out_of_range);
  EXPECT_THROW(engine.ProbabilityOfZero(0), std::out_of_range);
  EXPECT_THROW(engine.GetStateVector(), std::out_of_range);
  EXPECT_THROW(engine.GetAmplitudes({0}), std::out_of_range);
  EXPECT_THROW(engine.GetDensityMatrix({0}), std::out_of_range);
  engine.RestoreCheckpoint();  // none saved: still nothing to work on
  EXPECT_THROW(engine.MeasureQubits({0}), std::out_of_range);
  EXPECT_EQ(engine.MeasuredBitsText(), "XX");
}

// The engine accepts 1 to 100 qubits. A count of 0 or 101 throws std::range_error from the
// constructor.
TEST(EngineObject, QubitCountIsBounded) {
  EXPECT_THROW(MpsSimulator(0), std::range_error);
  EXPECT_THROW(MpsSimulator(101), std::range_error);
  EXPECT_NO_THROW(MpsSimulator(100));
}

// The copy takes the chain, bonds, both maps, measured values and ran_once. It does not take the
// checkpoint, so it reports none. It also shows the default cap of 512 rather than the 40 that the
// circuit gave the source engine.
TEST(EngineObject, CopyForReadOut) {
  auto c = NewCircuit(3);
  c->max_bond_dimension = 40;
  Add1(*c, kind::kH, kGateH, 0);
  Add2(*c, kind::kCX, kGateCX, 0, 2);
  c->measure(1, "");
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  // The measure sits at index 2, after the gates, so the first run leaves a saved checkpoint for
  // the copy to not inherit.
  ASSERT_TRUE(engine.checkpoint_valid());
  const MpsSimulator copy(engine);
  EXPECT_EQ(copy.bonds(), engine.bonds());
  EXPECT_EQ(copy.position_to_qubit(), engine.position_to_qubit());
  EXPECT_EQ(copy.qubit_to_position(), engine.qubit_to_position());
  EXPECT_EQ(copy.measured_values(), engine.measured_values());
  ASSERT_EQ(copy.chain().size(), 3u);
  for (size_t p = 0; p < 3; ++p) EXPECT_EQ(copy.chain()[p].factors, engine.chain()[p].factors);
  EXPECT_EQ(copy.max_bond_dimension(), 512u);
  EXPECT_FALSE(copy.checkpoint_valid());
  EXPECT_TRUE(copy.ran_once());
}

// ---- the walk ----

TEST(Execution, FixedGatesAndTimes) {
  auto c = NewCircuit(2);
  const double r = kR;
  auto x = Add1(*c, kind::kX, kGateX, 0);
  auto h = Add1(*c, kind::kH, kGateH, 1);
  auto t = Add1(*c, kind::kT, kGateI, 1);  // the fixed kinds ignore the matrix
  auto s = Add1(*c, kind::kS, kGateI, 1);
  auto tdg = Add1(*c, kind::kTdg, kGateI, 0);
  auto sdg = Add1(*c, kind::kSdg, kGateI, 0);
  auto id = Add1(*c, kind::kI, kGateX, 0);  // identities do nothing, whatever they hold
  c->barrier("");
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  // x on 0, then tdg and sdg on it: phase (r - ir)(-i); h on 1 then t and s: (r + ir)(i) on |1>.
  const Complex q0 = Complex(r, -r) * Complex(0, -1);
  const Complex q1 = Complex(r, r) * Complex(0, 1);
  // The state vector puts qubit q at bit q, so 0b01 is qubit 0 set with qubit 1 clear. The only
  // nonzero entries are 0b01 and 0b11, because qubit 0 ends as |1> after x.
  const std::vector<Complex> psi = engine.GetStateVector();
  EXPECT_NEAR(std::abs(psi[0b01] - q0 * kR), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(psi[0b11] - q0 * q1 * kR), 0.0, 1e-15);
  EXPECT_EQ(psi[0b00], Complex(0.0));
  // Every record that ran, the identity and the barrier included, gets a positive start time and
  // an end time no earlier than it.
  for (const InstructionPtr& record : c->instructions) {
    EXPECT_GT(record->start_time, 0);
    EXPECT_GE(record->end_time, record->start_time);
  }
}

// Three records are refused with RunTimeError: a qubit beyond a two-qubit engine, a 3x3 matrix on
// a one-qubit kind, and a cx naming qubit 1 twice.
TEST(Execution, RecordsOutsideTheEngineAreRefused) {
  auto c = NewCircuit(3);
  Add1(*c, kind::kH, kGateH, 2);
  MpsSimulator small(2);
  // Run is called directly here, so first_measure_index is filled in beforehand.
  ComputeFirstMeasureIndex(*c);
  EXPECT_THROW(small.Run(*c), RunTimeError);

  auto bad_matrix = NewCircuit(2);
  Add1(*bad_matrix, kind::kH, Matrix::Identity(3, 3), 0);
  MpsSimulator engine(2);
  EXPECT_THROW(RunOnce(engine, *bad_matrix), RunTimeError);

  auto same_qubit = NewCircuit(2);
  testing::Push(*same_qubit, Record(kind::kCX, {1, 1}));
  same_qubit->instructions.back()->matrix = kGateCX;
  MpsSimulator other(2);
  EXPECT_THROW(RunOnce(other, *same_qubit), RunTimeError);
}

// The engine skips a record on three qubits. It gets no time stamp and the state stays |000>.
TEST(Execution, ThreeQubitRecordsDoNothing) {
  auto c = NewCircuit(3);
  auto wide = Record(kind::kCSwap, {0, 1, 2});
  testing::Push(*c, wide);
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  EXPECT_EQ(wide->start_time, 0);
  EXPECT_NEAR(std::abs(engine.GetStateVector()[0]), 1.0, 1e-15);
}

// An h inside a composite, inside a composite that also holds a cx, still builds the Bell pair.
// This shows nesting is walked to any depth.
TEST(Execution, CompositesAtAnyDepth) {
  auto c = NewCircuit(2);
  InstructionList inner;
  Add1(*c, kind::kH, kGateH, 0, &inner);
  InstructionList outer;
  outer.push_back(Composite(std::move(inner)));
  Add2(*c, kind::kCX, kGateCX, 0, 1, &outer);
  auto composite = Composite(std::move(outer));
  testing::Push(*c, composite);
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  const std::vector<Complex> psi = engine.GetStateVector();
  EXPECT_NEAR(std::abs(psi[0]), kR, 1e-15);
  EXPECT_NEAR(std::abs(psi[3]), kR, 1e-15);
  EXPECT_EQ(composite->start_time, 0);  // only its sub-records get times
  EXPECT_GT(composite->sub_instructions[1]->start_time, 0);
}

// Two nests of 200000 levels, one ending in x and one in a measure. The walk has to reach both
// without one stack frame per level. The buried measure makes the second top-level record the
// first measure, index 1, and it reads the 1 that the buried x wrote.
TEST(Execution, DeeplyNestedCompositesDoNotExhaustTheStack) {
  auto c = NewCircuit(1);
  auto x = Record(kind::kX, {0});
  auto measure = Record(kind::kMeasure, {0});
  auto nest = testing::DeepComposite(200000, x);
  auto measured_nest = testing::DeepComposite(200000, measure);
  testing::Push(*c, nest);
  testing::Push(*c, measured_nest);
  MpsSimulator engine(1);
  RunOnce(engine, *c);
  EXPECT_EQ(c->first_measure_index, 1);
  EXPECT_EQ(engine.measured_values()[0], 1);
  EXPECT_GT(x->end_time, 0);
  // The list is cleared first so that the nests are taken apart only by Dismantle.
  c->instructions.clear();
  testing::Dismantle(nest);
  testing::Dismantle(measured_nest);
}

// The delay parameter is a duration in the same nanosecond units as the record times, so 2e6 must
// hold the record for at least 2000000. A negative or NaN duration does not wait but still gets
// times. A delay with no parameter throws std::out_of_range.
TEST(Execution, DelayWaitsForItsDuration) {
  auto c = NewCircuit(1);
  auto wait = Record(kind::kDelay, {0});
  wait->params = {2e6};  // 2 ms
  auto none = Record(kind::kDelay, {0});
  none->params = {-5.0};
  auto nan = Record(kind::kDelay, {0});
  nan->params = {std::nan("")};
  for (auto& r : {wait, none, nan}) testing::Push(*c, r);
  MpsSimulator engine(1);
  RunOnce(engine, *c);
  EXPECT_GE(wait->end_time - wait->start_time, 2000000);
  EXPECT_GT(none->end_time, 0);
  EXPECT_GT(nan->end_time, 0);

  auto bare = NewCircuit(1);
  testing::Push(*bare, Record(kind::kDelay, {0}));
  MpsSimulator other(1);
  EXPECT_THROW(RunOnce(other, *bare), std::out_of_range);
}

// ---- checkpoint ----

TEST(Checkpoint, LaterShotsReplayFromTheFirstMeasure) {
  // With first_measure_index at 2, the first Run saves the state after h and cx. Each later Run
  // restores that state and executes only from index 2. So h and cx keep their first times while
  // the measure gets a newer one each shot. The Bell pair makes both bits agree in every shot, and
  // about half of the 200 shots read 1.
  auto c = NewCircuit(2);
  auto h = Add1(*c, kind::kH, kGateH, 0);
  auto cx = Add2(*c, kind::kCX, kGateCX, 0, 1);
  c->measure(0, "");
  c->measure(1, "");
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  EXPECT_EQ(c->first_measure_index, 2);
  EXPECT_TRUE(engine.checkpoint_valid());
  const int64_t h_time = h->start_time, cx_time = cx->start_time;
  int ones = 0;
  for (int shot = 0; shot < 200; ++shot) {
    const int64_t measure_time = c->instructions[2]->start_time;
    engine.Run(*c);
    EXPECT_GT(c->instructions[2]->start_time, measure_time);
    const std::vector<int64_t>& m = engine.measured_values();
    ASSERT_EQ(m[0], m[1]);
    ones += static_cast<int>(m[0]);
  }
  EXPECT_EQ(h->start_time, h_time);  // not run again
  EXPECT_EQ(cx->start_time, cx_time);
  EXPECT_GT(ones, 50);  // fails with a probability far below 1e-9
  EXPECT_LT(ones, 150);
}

// The conditional x fails on the first shot because bit 0 still reads -1. The checkpoint is the
// state just before the measure, so each later shot samples qubit 0 from the superposition anew.
// The 60 shots therefore give neither all 0 nor all 1, and the skipped x never gets a time.
TEST(Checkpoint, FailedConditionBeforeTheMeasureStillSamplesAfresh) {
  auto c = NewCircuit(2);
  Add1(*c, kind::kH, kGateH, 0);
  auto skipped = Add1(*c, kind::kX, kGateX, 1);
  skipped->has_condition = true;
  skipped->condition_bit = 0;
  skipped->condition_value = 1;  // qubit 0 is not measured yet: -1
  c->measure(0, "");
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  int ones = 0;
  for (int shot = 0; shot < 60; ++shot) {
    engine.Run(*c);
    ones += static_cast<int>(engine.measured_values()[0]);
  }
  EXPECT_EQ(skipped->start_time, 0);
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 60);
}

// Without a measure, first_measure_index equals the record count, here 1. Later Runs then execute
// nothing, and times and bonds stay as the first run left them.
TEST(Checkpoint, CircuitWithoutMeasureRunsOnce) {
  auto c = NewCircuit(2);
  auto h = Add1(*c, kind::kH, kGateH, 0);
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  EXPECT_EQ(c->first_measure_index, 1);
  const int64_t time = h->start_time;
  const auto bonds = engine.bonds();
  for (int shot = 0; shot < 4; ++shot) engine.Run(*c);
  EXPECT_EQ(h->start_time, time);
  EXPECT_EQ(engine.bonds(), bonds);
}

// A measure at index 0 leaves no checkpoint, so every Run executes the whole list. The measure
// always sees a fresh |0> and reads 0, even though x runs after it.
TEST(Checkpoint, MeasureFirstRunsTheWholeListEveryShot) {
  auto c = NewCircuit(1);
  c->measure(0, "");
  auto x = Add1(*c, kind::kX, kGateX, 0);
  MpsSimulator engine(1);
  RunOnce(engine, *c);
  EXPECT_EQ(c->first_measure_index, 0);
  EXPECT_FALSE(engine.checkpoint_valid());
  const int64_t time = x->start_time;
  engine.Run(*c);
  EXPECT_GT(x->start_time, time);
  EXPECT_EQ(engine.measured_values()[0], 0);
}

// first_measure_index counts top-level records. A measure inside the composite at index 1 gives 1,
// and the checkpoint is taken before that composite, so h is not run again.
TEST(Checkpoint, MeasureInsideACompositeCheckpointsBeforeIt) {
  auto c = NewCircuit(1);
  auto h = Add1(*c, kind::kH, kGateH, 0);
  InstructionList subs{Record(kind::kMeasure, {0})};
  testing::Push(*c, Composite(std::move(subs)));
  MpsSimulator engine(1);
  RunOnce(engine, *c);
  EXPECT_EQ(c->first_measure_index, 1);
  EXPECT_TRUE(engine.checkpoint_valid());
  const int64_t time = h->start_time;
  engine.Run(*c);
  EXPECT_EQ(h->start_time, time);
}

// qubit_map places each qubit on the chain. Whatever placement results, the two maps stay inverse
// to each other at every position.
TEST(Checkpoint, QubitMapPlacesQubitsOnTheChain) {
  auto c = NewCircuit(3);
  Add1(*c, kind::kX, kGateX, 0);
  Add2(*c, kind::kCX, kGateCX, 0, 2);
  c->qubit_map = {2, 0, 1};  // qubit q sits at chain position qubit_map[q]
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  for (int64_t p = 0; p < 3; ++p) {
    EXPECT_EQ(engine.qubit_to_position()[engine.position_to_qubit()[p]], p);
  }
  // The records keep the caller's numbering: qubits 0 and 2 are set.
  EXPECT_NEAR(std::abs(engine.GetStateVector()[0b101]), 1.0, 1e-15);

  auto broken = NewCircuit(2);
  Add1(*broken, kind::kX, kGateX, 0);
  // A map that repeats position 1 leaves the identity order in place, and x still lands on qubit
  // 0.
  broken->qubit_map = {1, 1};  // not a permutation: left unapplied
  MpsSimulator other(2);
  RunOnce(other, *broken);
  EXPECT_EQ(other.position_to_qubit(), (std::vector<int64_t>{0, 1}));
  EXPECT_NEAR(std::abs(other.GetStateVector()[0b01]), 1.0, 1e-15);
}

// ---- classical conditions ----

struct ConditionCase {
  // what is the label that PrintTo writes, so a failing case is named by it.
  const char* what;
  // on_bit picks the single-bit form. When it is false, the register form built from start and
  // size is used.
  bool on_bit;
  int64_t bit;           // single-bit form
  int32_t start, size;   // register form
  int64_t value;
  bool holds;
};

// GoogleTest calls this overload to print the parameter in failure messages.
void PrintTo(const ConditionCase& k, std::ostream* out) { *out << k.what; }

// Three qubits; qubit 1 measured as 1, qubits 0 and 2 not measured.
class Conditions : public ::testing::TestWithParam<ConditionCase> {};

// x on qubit 1 and its measure make bit 1 read 1, while bits 0 and 2 stay -1. The conditional x on
// qubit 0 runs only if the condition holds, giving 0b011 when it does and 0b010 when it does not.
TEST_P(Conditions, SelectTheRecord) {
  const ConditionCase& k = GetParam();
  auto c = NewCircuit(3);
  Add1(*c, kind::kX, kGateX, 1);
  c->measure(1, "");
  auto flip = Add1(*c, kind::kX, kGateX, 0);
  flip->has_condition = true;
  flip->condition_on_bit = k.on_bit;
  flip->condition_bit = k.bit;
  flip->condition_register = {"c", k.start, k.size, {}};
  flip->condition_value = k.value;
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  const std::vector<Complex> psi = engine.GetStateVector();
  EXPECT_NEAR(std::abs(psi[k.holds ? 0b011 : 0b010]), 1.0, 1e-15) << k.what;
}

// In the register form, unmeasured bits and bits outside the qubits count as 0, and the bit at
// offset k weighs 2^k. For example, start -2 with size 4 puts qubit 1 at offset 3, which reads 8.
// A negative size reads 0. In the single-bit form, an unmeasured or out-of-range bit matches no
// value, -1 included. A negative value matches no register.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conditions,
    ::testing::Values(
        ConditionCase{"measured bit", true, 1, 0, 0, 1, true},
        ConditionCase{"measured bit, other value", true, 1, 0, 0, 0, false},
        ConditionCase{"unmeasured bit is -1, not 0", true, 2, 0, 0, 0, false},
        ConditionCase{"unmeasured bit matches no value, -1 included", true, 2, 0, 0, -1, false},
        ConditionCase{"bit beyond the qubits", true, 3, 0, 0, -1, false},
        ConditionCase{"negative bit", true, -1, 0, 0, -1, false},
        ConditionCase{"huge bit", true, INT64_MAX, 0, 0, 0, false},
        ConditionCase{"register", false, 0, 0, 3, 2, true},
        ConditionCase{"register, other value", false, 0, 0, 3, 0, false},
        ConditionCase{"register part beyond the qubits", false, 0, 1, 5, 1, true},
        ConditionCase{"register wholly beyond", false, 0, 7, 4, 0, true},
        ConditionCase{"register with negative start", false, 0, -2, 4, 8, true},
        ConditionCase{"register wider than 63 bits", false, 0, 0, 100, 2, true},
        ConditionCase{"huge register", false, 0, 0, INT32_MAX, 2, true},
        ConditionCase{"negative size", false, 0, 0, -4, 0, true},
        ConditionCase{"negative value", false, 0, 0, 3, -1, false}));

// Before any measure, the two-bit register reads 0, so the register condition holds and qubit 0
// flips. Bit 0 reads -1, so the bit condition with the default value does not hold, and qubit 1
// stays 0.
TEST(ConditionsBeforeMeasurement, RegisterZeroHoldsBitZeroDoesNot) {
  auto c = NewCircuit(2);
  auto by_register = Add1(*c, kind::kX, kGateX, 0);
  by_register->has_condition = true;
  by_register->condition_on_bit = false;
  by_register->condition_register = {"c", 0, 2, {}};
  auto by_bit = Add1(*c, kind::kX, kGateX, 1);
  by_bit->has_condition = true;
  by_bit->condition_bit = 0;
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  EXPECT_NEAR(std::abs(engine.GetStateVector()[0b01]), 1.0, 1e-15);
}

// Qubit 65 reads 1. In the 70-bit register starting at 0 that 1 sits at offset 65, beyond bit 62,
// so the register matches no value, not even 0. In the register starting at 60 it sits at offset
// 5, which reads 32 and matches.
TEST(ConditionsOnWideRegisters, AOneBeyondBit62CannotMatch) {
  auto c = NewCircuit(70);
  Add1(*c, kind::kX, kGateX, 65);
  c->measure(65, "");
  auto wide = Add1(*c, kind::kX, kGateX, 0);
  wide->has_condition = true;
  wide->condition_on_bit = false;
  wide->condition_register = {"c", 0, 70, {}};
  wide->condition_value = 0;
  auto narrow = Add1(*c, kind::kX, kGateX, 1);
  narrow->has_condition = true;
  narrow->condition_on_bit = false;
  narrow->condition_register = {"c", 60, 10, {}};
  narrow->condition_value = 32;
  MpsSimulator engine(70);
  RunOnce(engine, *c);
  EXPECT_EQ(wide->start_time, 0);
  EXPECT_GT(narrow->start_time, 0);
}

// The measure of qubit 1 is conditional on bit 0, which the measure just before it has set to 1.
// So it runs and records 0 rather than leaving -1.
TEST(ConditionsOnMeasures, AConditionalMeasureSeesTheOnesBefore) {
  auto c = NewCircuit(2);
  Add1(*c, kind::kX, kGateX, 0);
  c->measure(0, "");
  c->measure(1, "");
  c->instructions.back()->has_condition = true;
  c->instructions.back()->condition_bit = 0;
  c->instructions.back()->condition_value = 1;
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  EXPECT_EQ(engine.measured_values(), (std::vector<int64_t>{1, 0}));
}

// ---- measurement and reset ----

TEST(Measurement, BasisStatesGiveFixedOutcomes) {
  // Each pass builds a fresh circuit and engine. A basis state must give the same outcome every
  // time, and measuring it leaves the amplitude of 0b10 at 1.
  for (int shot = 0; shot < 20; ++shot) {
    auto c = NewCircuit(2);
    Add1(*c, kind::kX, kGateX, 1);
    c->measure(0, "");
    c->measure(1, "");
    MpsSimulator engine(2);
    RunOnce(engine, *c);
    ASSERT_EQ(engine.measured_values(), (std::vector<int64_t>{0, 1}));
    EXPECT_NEAR(std::abs(engine.GetStateVector()[0b10]), 1.0, 1e-15);
  }
}

// h and two cx gates spread qubit 1 over a GHZ state of all three qubits. Measuring qubits 2 and
// 0, listed against chain order, gives equal outcomes. Qubit 1 stays unmeasured at -1, but the
// collapse still cuts every bond to a single value.
TEST(Measurement, BellPairCollapsesBothBonds) {
  auto c = NewCircuit(3);
  Add1(*c, kind::kH, kGateH, 1);
  Add2(*c, kind::kCX, kGateCX, 1, 2);
  Add2(*c, kind::kCX, kGateCX, 1, 0);
  c->measure(2, "");  // listed out of chain order
  c->measure(0, "");
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  const std::vector<int64_t>& m = engine.measured_values();
  EXPECT_EQ(m[0], m[2]);
  EXPECT_EQ(m[1], -1);
  for (const BondValues& bond : engine.bonds()) EXPECT_EQ(bond.size(), 1u);
  // If the outcome was 1, every qubit is 1 and the surviving entry is 0b111. Otherwise it is entry
  // 0.
  const size_t all = m[0] == 1 ? 0b111 : 0;
  EXPECT_NEAR(std::abs(engine.GetStateVector()[all]), 1.0, 1e-14);
}

// Qubit 2 only receives h, so the bond to its left keeps one value. Measuring it must leave bond 0
// and sites 0 and 1 bitwise as they were. The kRY kind is used here with kGateH as its matrix.
TEST(Measurement, ProductQubitNeedsNoResplit) {
  auto c = NewCircuit(3);
  Add1(*c, kind::kRY, Matrix(kGateH), 0);  // any real rotation-like gate
  Add2(*c, kind::kUnnamed, kGateCH, 0, 1);
  Add1(*c, kind::kH, kGateH, 2);
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  const auto bonds = engine.bonds();
  const auto site0 = engine.chain()[0].factors;
  const auto site1 = engine.chain()[1].factors;
  engine.MeasureQubits({2});
  EXPECT_EQ(engine.bonds()[0], bonds[0]);  // bitwise: nothing re-split
  EXPECT_EQ(engine.chain()[0].factors, site0);
  EXPECT_EQ(engine.chain()[1].factors, site1);
  EXPECT_NE(engine.measured_values()[2], -1);
}

// Qubit 7 lies outside the engine and is skipped. Qubit 1, listed twice, ends with outcome 0,
// while qubit 0 is untouched at -1.
TEST(Measurement, UnknownQubitsAreIgnored) {
  auto c = NewCircuit(2);
  MpsSimulator engine(2);
  engine.Reset(*c);
  engine.MeasureQubits({7, 1, 1});
  EXPECT_EQ(engine.measured_values(), (std::vector<int64_t>{-1, 0}));
}

// x and cx set qubits 0 and 1, and the swap moves qubit 0's 1 onto qubit 2. Resetting qubit 1 then
// leaves only 0b100. A reset records no outcome, and the chain order ends as the identity.
TEST(ResetOfAQubit, ReturnsItToZeroAndRecordsNothing) {
  auto c = NewCircuit(3);
  Add1(*c, kind::kX, kGateX, 1);
  Add2(*c, kind::kCX, kGateCX, 1, 0);   // qubit 0 also 1
  Add2(*c, kind::kSwap, kGateSwap, 2, 0);  // out of natural order
  c->reset(1, "");
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  EXPECT_EQ(engine.measured_values(), (std::vector<int64_t>{-1, -1, -1}));
  EXPECT_EQ(engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_NEAR(std::abs(engine.GetStateVector()[0b100]), 1.0, 1e-15);
}

// After the Bell pair, resetting qubit 0 leaves qubit 0 at 0. Qubit 1 is left in one basis state,
// 0 or 1, with no superposition between the two.
TEST(ResetOfAQubit, EntangledQubitLeavesAProductState) {
  for (int shot = 0; shot < 10; ++shot) {
    auto c = NewCircuit(2);
    Add1(*c, kind::kH, kGateH, 0);
    Add2(*c, kind::kCX, kGateCX, 0, 1);
    c->reset(0, "");
    MpsSimulator engine(2);
    RunOnce(engine, *c);
    const std::vector<Complex> psi = engine.GetStateVector();
    EXPECT_NEAR(std::norm(psi[0b00]) + std::norm(psi[0b10]), 1.0, 1e-14);
    EXPECT_NEAR(std::abs(psi[0b00] * psi[0b10]), 0.0, 1e-14);
  }
}

// ---- shots side by side ----

// h(0), measure(0), x(1) when qubit 0 read 1, measure(1): every shot gives
// "00" or "11" on those two, and the x runs in about half of them. A GHZ
// chain over the other qubits, built anew by every shot and never measured,
// gives the shots enough work to be spread over threads.
constexpr uint64_t kCoinQubits = 24;
// The circuit holds 24 qubits. first_measure is index 1 after ComputeFirstMeasureIndex, so the
// checkpoint falls after the single h.
struct CoinCircuit {
  std::unique_ptr<QuantumCircuit> circuit = NewCircuit(kCoinQubits);
  // These are kept to read the times that the first shot, the batches and the last shot leave on
  // them.
  InstructionPtr first_measure, conditional, wide;
  explicit CoinCircuit(int32_t shots) {
    Add1(*circuit, kind::kH, kGateH, 0);
    circuit->measure(0, "");
    first_measure = circuit->instructions.back();
    conditional = Add1(*circuit, kind::kX, kGateX, 1);
    conditional->has_condition = true;
    conditional->condition_bit = 0;
    conditional->condition_value = 1;
    // Under the same condition, a record the engine does not simulate: it
    // never gets times, in whichever shot it comes up.
    wide = Record(kind::kCSwap, {2, 3, 4});
    wide->has_condition = true;
    wide->condition_bit = 0;
    wide->condition_value = 1;
    testing::Push(*circuit, wide);
    Add1(*circuit, kind::kH, kGateH, 2);
    // A cx from each qubit to the next, from 2 up to 23, builds the GHZ chain.
    for (uint64_t q = 2; q + 1 < kCoinQubits; ++q) Add2(*circuit, kind::kCX, kGateCX, q, q + 1);
    circuit->measure(1, "");
    // shots tells the replay how many shots the circuit asks for in all.
    circuit->shots = shots;
    ComputeFirstMeasureIndex(*circuit);
  }
};

// After a first shot, the batches the way the backend runs them: their texts.
std::vector<std::string> RunBatches(MpsSimulator& engine, QuantumCircuit& c, int64_t& batches) {
  // Each ReplayShots call runs one batch and hands each shot's bit text to keep. It returns how
  // many shots it ran, and a return of 0 ends the loop.
  std::vector<std::string> texts;
  auto keep = [&](const std::string& bits) { texts.push_back(bits); };
  batches = 0;
  for (int64_t ran; (ran = engine.ReplayShots(c, keep)) > 0;) ++batches;
  return texts;
}

// With 300 shots, ReplayShots returns 0 before any Run. Afterwards the batches cover 298 shots,
// and the first and last come from Run. With more than one hardware thread the replay must use
// more than one thread.
TEST(SideBySide, BatchesRunEveryShotButTheFirstAndTheLast) {
  CoinCircuit coin(300);
  QuantumCircuit& c = *coin.circuit;
  MpsSimulator engine(kCoinQubits);
  EXPECT_EQ(engine.ReplayShots(c, [](const std::string&) {}), 0);  // no first shot yet
  engine.Run(c);
  const std::string first = engine.MeasuredBitString();
  int64_t batches = 0;
  const int64_t before = platform::SteadyNanoseconds();
  std::vector<std::string> texts = RunBatches(engine, c, batches);
  EXPECT_GE(batches, 1);
  if (platform::HardwareThreads() > 1) {
    EXPECT_GT(engine.replay_threads(), 1);
  }
  // texts has 298 entries from the batches. The first and the last shot are added from Run below.
  ASSERT_EQ(texts.size(), 298u);  // the first and the last shot are Run's
  texts.push_back(first);
  // Records that every shot executes keep the first shot's times until the
  // last shot writes its own; a conditional one has the time of a batch.
  EXPECT_LT(coin.first_measure->end_time, before);
  EXPECT_GE(coin.conditional->start_time, before);
  EXPECT_GE(coin.conditional->end_time, coin.conditional->start_time);
  EXPECT_EQ(coin.wide->start_time, 0);
  engine.Run(c);
  texts.push_back(engine.MeasuredBitString());
  // The last Run rewrites the times of the records it executes, so the first measure now carries a
  // time after the batches began.
  EXPECT_GE(coin.first_measure->start_time, before);
  int ones = 0;
  for (const std::string& bits : texts) {
    // Each text holds only the two measured qubits. The condition ties qubit 1 to qubit 0, so only
    // "00" and "11" occur.
    ASSERT_TRUE(bits == "00" || bits == "11") << bits;
    ones += bits == "11";
  }
  EXPECT_GT(ones, 90);  // fails with a probability far below 1e-9
  EXPECT_LT(ones, 210);
  // The engine holds the last shot's projected state: qubits 0 and 1 as
  // read, the chain in its GHZ state.
  const uint64_t read = texts.back() == "11" ? 3 : 0;
  EXPECT_NEAR(std::abs(engine.GetAmplitudes({read})[0]), kR, 1e-12);
  const uint64_t chain_ones = ((uint64_t{1} << kCoinQubits) - 1) & ~uint64_t{3};
  EXPECT_NEAR(std::abs(engine.GetAmplitudes({read | chain_ones})[0]), kR, 1e-12);
}

// Four circuits that ReplayShots returns 0 for without calling keep, which leaves their shots to
// Run. They are: a tail of measures only, a tail holding a delay, progress printing switched on,
// and a single shot.
TEST(SideBySide, ShotsThatCannotReplayAreLeftToRun) {
  std::vector<std::string> texts;
  auto keep = [&](const std::string& bits) { texts.push_back(bits); };
  // A tail of measures only: the sweep draws those.
  auto terminal = NewCircuit(2);
  Add1(*terminal, kind::kH, kGateH, 0);
  terminal->measure_all("");
  terminal->shots = 50;
  MpsSimulator sweep(2);
  RunOnce(sweep, *terminal);
  EXPECT_EQ(sweep.ReplayShots(*terminal, keep), 0);
  // A delay in the tail could hold a batch for any time.
  CoinCircuit delayed(50);
  auto wait = Record(kind::kDelay, {1});
  wait->params = {1.0};
  testing::Push(*delayed.circuit, wait);
  MpsSimulator sleeper(kCoinQubits);
  sleeper.Run(*delayed.circuit);
  EXPECT_EQ(sleeper.ReplayShots(*delayed.circuit, keep), 0);
  // Progress lines are printed instruction by instruction on the caller's thread.
  CoinCircuit printed(50);
  printed.circuit->quiet = false;
  // The global gQuiet must also be off for the progress to print. It is set back to true
  // afterwards so the other tests stay silent.
  gQuiet = false;
  MpsSimulator talker(kCoinQubits);
  talker.SetProgressSink([](const std::string&) {});
  talker.Run(*printed.circuit);
  EXPECT_EQ(talker.ReplayShots(*printed.circuit, keep), 0);
  gQuiet = true;
  EXPECT_TRUE(texts.empty());
  // One shot in all: the first is the last.
  CoinCircuit single(1);
  MpsSimulator once(kCoinQubits);
  once.Run(*single.circuit);
  EXPECT_EQ(once.ReplayShots(*single.circuit, keep), 0);
}

// The conditional gate gets a matrix of NaN, and any shot that meets the condition throws
// RunTimeError. Attempts repeat until a first shot that does not meet it. Up to 64 attempts are
// allowed, and the test fails only if all 64 first shots meet it. The batches must then carry the
// error from whichever thread met it back to this caller.
TEST(SideBySide, AFailureOnAnyThreadReachesTheCaller) {
  // A gate whose matrix is not finite, under a condition that about half the
  // shots meet: some shot of the batches meets it, on whichever thread.
  for (int attempt = 0; attempt < 64; ++attempt) {
    CoinCircuit coin(400);
    coin.conditional->kind = kind::kU;
    coin.conditional->matrix = Matrix::Constant(2, 2, Complex(std::nan(""), 0.0));
    MpsSimulator engine(kCoinQubits);
    try {
      engine.Run(*coin.circuit);
    } catch (const RunTimeError&) {
      continue;  // the first shot met it already
    }
    EXPECT_THROW(
        for (int64_t ran; (ran = engine.ReplayShots(*coin.circuit, [](const std::string&) {})) > 0;) {},
        RunTimeError);
    return;
  }
  FAIL() << "the first shot always met the condition";
}

// A reset at index 0 makes first_measure_index 0, so there is no checkpoint. Every replayed shot
// starts again from the product state. The x on qubit 1 after both measures does not change the
// recorded texts.
TEST(SideBySide, ResetFirstReplaysFromTheStart) {
  // No checkpoint: every shot starts from the product state.
  auto c = NewCircuit(kCoinQubits);
  testing::Push(*c, Record(kind::kReset, {0}));
  Add1(*c, kind::kH, kGateH, 0);
  Add2(*c, kind::kCX, kGateCX, 0, 1);
  Add1(*c, kind::kH, kGateH, 2);
  for (uint64_t q = 2; q + 1 < kCoinQubits; ++q) Add2(*c, kind::kCX, kGateCX, q, q + 1);
  c->measure(0, "");
  c->measure(1, "");
  Add1(*c, kind::kX, kGateX, 1);
  c->shots = 200;
  ComputeFirstMeasureIndex(*c);
  ASSERT_EQ(c->first_measure_index, 0);
  MpsSimulator engine(kCoinQubits);
  engine.Run(*c);
  int64_t batches = 0;
  const std::vector<std::string> texts = RunBatches(engine, *c, batches);
  EXPECT_FALSE(engine.checkpoint_valid());
  EXPECT_GE(batches, 1);
  if (platform::HardwareThreads() > 1) {
    EXPECT_GT(engine.replay_threads(), 1);
  }
  ASSERT_EQ(texts.size(), 198u);
  int ones = 0;
  for (const std::string& bits : texts) {
    ASSERT_TRUE(bits == "00" || bits == "11") << bits;
    ones += bits == "11";
  }
  EXPECT_GT(ones, 50);
  EXPECT_LT(ones, 150);
}

// ---- progress line ----

class Progress : public ::testing::Test {
 protected:
  // Clearing the global flag leaves the circuit's quiet flag and the sink to decide what prints.
  // TearDown restores the global.
  void SetUp() override { gQuiet = false; }
  void TearDown() override { gQuiet = true; }
  // The sink keeps each line, and the engine is sized from the circuit's own qubit count.
  std::vector<std::string> RunWithSink(QuantumCircuit& c) {
    std::vector<std::string> lines;
    MpsSimulator engine(c.total_qubits);
    engine.SetProgressSink([&](const std::string& line) { lines.push_back(line); });
    RunOnce(engine, c);
    return lines;
  }
};

// Each line has the form "<i> of <n> gate name: <name>time: " followed by the date and a time with
// milliseconds. The index is zero-based, and there is no space before "time".
TEST_F(Progress, OneLinePerInstruction) {
  auto c = NewCircuit(2);
  c->quiet = false;
  Add1(*c, kind::kX, kGateX, 0);
  Add1(*c, kind::kH, kGateH, 0);
  Add1(*c, kind::kX, kGateX, 0);
  const std::vector<std::string> lines = RunWithSink(*c);
  ASSERT_EQ(lines.size(), 3u);
  const char* names[] = {"x", "h", "x"};
  for (int i = 0; i < 3; ++i) {
    const std::regex pattern(std::to_string(i) + " of 3 gate name: " + names[i] +
                             "time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}");
    EXPECT_TRUE(std::regex_match(lines[i], pattern)) << lines[i];
  }
}

// Measures print nothing, but they still count toward the index and the total: five top-level
// records, so the first printed line is 2 of 5. The conditional x that does not run is still
// printed. The composite prints its own name, then its sub-records numbered within it as 0 of 2
// and 1 of 2.
TEST_F(Progress, MeasuresPrintNothingAndIndicesCountThem) {
  auto c = NewCircuit(2);
  c->quiet = false;
  c->measure(0, "");
  c->measure(1, "");
  Add1(*c, kind::kH, kGateH, 0);
  auto skipped = Add1(*c, kind::kX, kGateX, 1);
  skipped->has_condition = true;
  skipped->condition_bit = 0;
  skipped->condition_value = 5;
  testing::Push(*c, Composite({Record(kind::kX, {0}), Record(kind::kX, {0})}, "pair"));
  const std::vector<std::string> lines = RunWithSink(*c);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, 22), "2 of 5 gate name: htim");
  EXPECT_EQ(lines[1].substr(0, 22), "3 of 5 gate name: xtim");  // skipped, still printed
  EXPECT_EQ(lines[2].substr(0, 25), "4 of 5 gate name: pairtim");
  EXPECT_EQ(lines[3].substr(0, 22), "0 of 2 gate name: xtim");
  EXPECT_EQ(lines[4].substr(0, 22), "1 of 2 gate name: xtim");
}

// A quiet circuit, or the global gQuiet, silences every line. An engine with no sink set still
// runs a non-quiet circuit without throwing.
TEST_F(Progress, QuietFlagsAndMissingSinkSilence) {
  auto c = NewCircuit(1);
  Add1(*c, kind::kX, kGateX, 0);
  c->quiet = true;
  EXPECT_TRUE(RunWithSink(*c).empty());
  c->quiet = false;
  gQuiet = true;
  EXPECT_TRUE(RunWithSink(*c).empty());
  gQuiet = false;
  MpsSimulator engine(1);
  EXPECT_NO_THROW(RunOnce(engine, *c));
}

}  // namespace
}  // namespace velorin
