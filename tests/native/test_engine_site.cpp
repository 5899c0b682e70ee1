// Chain sites, the two-site update with its truncated split, and moves.
#include <gtest/gtest.h>

#include <cmath>

#include "circuit/errors.h"
#include "engine_fixtures.h"

namespace velorin {
namespace {

using testing::Add1;
using testing::Add2;
using testing::kR;
using testing::NewCircuit;
using testing::RunOnce;

// Builds a 1x1 matrix holding v, the shape of every factor in a chain with bonds of one value.
Matrix Scalar(Complex v) { return Matrix::Constant(1, 1, v); }

// ---- QubitTensor ----

TEST(QubitTensor, NewSiteIsBasisStateZero) {
  // A new site holds factor 1 for |0> and 0 for |1>, with the cap it is given. A default-built
  // site has no factors and a cap of 512.
  QubitTensor site(7);
  ASSERT_EQ(site.factors.size(), 2u);
  EXPECT_EQ(site.factors[0], Scalar(1.0));
  EXPECT_EQ(site.factors[1], Scalar(0.0));
  EXPECT_EQ(site.max_bond_dimension, 7u);
  EXPECT_TRUE(QubitTensor().factors.empty());
  EXPECT_EQ(QubitTensor().max_bond_dimension, 512u);
}

// X exchanges the two factors, moving the 1 from |0> to |1>.
TEST(QubitTensor, OneQubitGateMixesFactors) {
  QubitTensor site(2);
  site.ApplyOneQubitGate(kGateX);
  EXPECT_EQ(site.factors[0], Scalar(0.0));
  EXPECT_EQ(site.factors[1], Scalar(1.0));
}

// Four distinct 1x1 factors show which ones a gate exchanged.
QubitTensor NumberedPair() {
  QubitTensor pair;
  for (int i = 0; i < 4; ++i) pair.factors.push_back(Scalar(double(i)));
  return pair;
}

// Reads the real part of each 1x1 factor, in factor order.
std::vector<double> Values(const QubitTensor& t) {
  std::vector<double> v;
  for (const Matrix& f : t.factors) v.push_back(f(0, 0).real());
  return v;
}

// For cx, the flag picks which of the two index bits acts as control: true exchanges factors 2 and
// 3, false exchanges 1 and 3. Swap exchanges 1 and 2 under either flag.
TEST(QubitTensor, TwoQubitGateIndexListFollowsTheFlag) {
  struct Case {
    const Matrix* gate;
    bool swap_middle;
    std::vector<double> expected;
  };
  const Case cases[] = {{&kGateCX, true, {0, 1, 3, 2}},
                        {&kGateCX, false, {0, 3, 2, 1}},
                        {&kGateSwap, true, {0, 2, 1, 3}},
                        {&kGateSwap, false, {0, 2, 1, 3}}};
  for (const Case& c : cases) {
    QubitTensor pair = NumberedPair();
    pair.ApplyTwoQubitGate(*c.gate, c.swap_middle);
    EXPECT_EQ(Values(pair), c.expected);
  }
}

// Assigning a site to itself through an alias keeps its factors and its cap of 9.
TEST(QubitTensor, SelfAssignmentKeepsEverything) {
  QubitTensor t(9);
  t.ApplyOneQubitGate(kGateH);
  const QubitTensor copy = t;
  QubitTensor& alias = t;
  t = alias;
  EXPECT_EQ(t.factors, copy.factors);
  EXPECT_EQ(t.max_bond_dimension, 9u);
}

// MultiplyElementwise returns kStatusShapeMismatch for 2x3 against 3x2 and leaves out untouched.
// On equal shapes it returns 0 and reshapes the output to them: a 3x2 output becomes 2x3. For
// example, (1+2i)(1-2i) gives 5 and i(-i) gives 1.
TEST(MatrixHelpers, ElementwiseProductAndConjugate) {
  Matrix out = Matrix::Constant(1, 1, 42.0);
  EXPECT_EQ(MultiplyElementwise(Matrix::Ones(2, 3), Matrix::Ones(3, 2), out), kStatusShapeMismatch);
  EXPECT_EQ(out, Matrix::Constant(1, 1, 42.0));
  Matrix a(2, 3);
  a << Complex(1, 2), 2, 3, 4, 5, Complex(0, 1);
  EXPECT_EQ(ConjugateMatrix(a).rows(), 2);
  EXPECT_EQ(ConjugateMatrix(a)(0, 0), Complex(1, -2));
  Matrix reused = Matrix::Constant(3, 2, 7.0);  // same count, other shape
  EXPECT_EQ(MultiplyElementwise(a, ConjugateMatrix(a), reused), 0u);
  EXPECT_EQ(reused.rows(), 2);
  EXPECT_EQ(reused(0, 0), Complex(5, 0));
  EXPECT_EQ(reused(1, 2), Complex(1, 0));
}

// ---- two-site update and split ----

TEST(TwoSiteUpdate, BellPairAndBack) {
  // The Bell pair splits into two bond values of kR, so site 0 gains two columns and site 1 two
  // rows. The bond after the last site stays {1.0}.
  auto c = NewCircuit(2);
  Add1(*c, kind::kH, kGateH, 0);
  Add2(*c, kind::kCX, kGateCX, 0, 1);
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  ASSERT_EQ(engine.bonds()[0].size(), 2u);
  EXPECT_NEAR(engine.bonds()[0][0], kR, 1e-15);
  EXPECT_NEAR(engine.bonds()[0][1], kR, 1e-15);
  EXPECT_EQ(engine.chain()[0].factors[0].cols(), 2);
  EXPECT_EQ(engine.chain()[1].factors[0].rows(), 2);
  EXPECT_EQ(engine.bonds()[1], BondValues{1.0});

  // The same cx again: the second value falls under the threshold and goes.
  Add2(*c, kind::kCX, kGateCX, 0, 1);
  MpsSimulator again(2);
  RunOnce(again, *c);
  ASSERT_EQ(again.bonds()[0].size(), 1u);
  EXPECT_NEAR(again.bonds()[0][0], 1.0, 1e-15);
}

// A cap of 1 keeps only the first value and rescales it to 1, and a cap of 0 does the same. The
// state keeps a single branch, 00 or 11, with norm 1.
TEST(TwoSiteUpdate, CapOfOneKeepsOneRenormalisedValue) {
  for (uint64_t cap : {uint64_t{1}, uint64_t{0}}) {  // a cap of 0 still keeps one value
    auto c = NewCircuit(2);
    c->max_bond_dimension = cap;
    Add1(*c, kind::kH, kGateH, 0);
    Add2(*c, kind::kCX, kGateCX, 0, 1);
    MpsSimulator engine(2);
    RunOnce(engine, *c);
    ASSERT_EQ(engine.bonds()[0].size(), 1u);
    EXPECT_NEAR(engine.bonds()[0][0], 1.0, 1e-15);
    const std::vector<Complex> psi = engine.GetStateVector();
    EXPECT_NEAR(std::norm(psi[0]) + std::norm(psi[3]), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(psi[0] * psi[3]), 0.0, 1e-12);  // one branch survives
  }
}

// A merged pair whose matrix is diag(a, b): its singular values are exact.
QubitTensor DiagonalPair(double a, double b) {
  QubitTensor merged;
  merged.max_bond_dimension = kUnlimitedBondDimension;
  merged.factors = {Scalar(a), Scalar(0.0), Scalar(0.0), Scalar(b)};
  return merged;
}

// Kept values are rescaled only when the dropped weight exceeds 1e-9. A drop of 5e-10 keeps the
// computed value bit for bit, while a drop of 5e-9 rescales it to 1.
TEST(TruncatedSplit, RenormalisesOnlyBeyondTheTolerance) {
  QubitTensor left(1), right(1);
  BondValues bond;
  // Dropped weight 5e-10: within 1e-9 of 1, the kept value stays as computed.
  const double small = std::sqrt(5e-10), kept = std::sqrt(1.0 - 5e-10);
  SplitTwoSites(DiagonalPair(kept, small), left, bond, right);
  ASSERT_EQ(bond.size(), 1u);
  EXPECT_EQ(bond[0], kept);
  // Dropped weight 5e-9: rescaled to 1.
  const double larger = std::sqrt(5e-9);
  SplitTwoSites(DiagonalPair(std::sqrt(1.0 - 5e-9), larger), left, bond, right);
  ASSERT_EQ(bond.size(), 1u);
  EXPECT_NEAR(bond[0], 1.0, 1e-15);
  EXPECT_NE(bond[0], std::sqrt(1.0 - 5e-9));
}

// Values whose square is at most 1e-8 are dropped. The value whose square equals 1e-8 goes, and
// the next double above it stays as a second bond value.
TEST(TruncatedSplit, ASquareOfExactlyTheThresholdIsDropped) {
  // The double whose square is the double 1e-8, found next to sqrt(1e-8).
  double s = std::sqrt(1e-8);
  // Nudges s by one representable step at a time, at most 8 times, until its square is exactly the
  // double 1e-8.
  for (int i = 0; i < 8 && s * s != 1e-8; ++i) s = std::nextafter(s, s * s < 1e-8 ? 1.0 : 0.0);
  ASSERT_EQ(s * s, 1e-8);
  QubitTensor left(1), right(1);
  BondValues bond;
  SplitTwoSites(DiagonalPair(std::sqrt(1.0 - 1e-8), s), left, bond, right);
  EXPECT_EQ(bond.size(), 1u);
  SplitTwoSites(DiagonalPair(std::sqrt(1.0 - 1e-8), std::nextafter(s, 1.0)), left, bond, right);
  EXPECT_EQ(bond.size(), 2u);
}

// With both values zero, one value of 0 is kept and the split factors stay finite instead of
// dividing by a zero norm.
TEST(TruncatedSplit, NothingAboveTheThresholdKeepsOneValueWithoutDividingByZero) {
  QubitTensor left(1), right(1);
  BondValues bond;
  SplitTwoSites(DiagonalPair(0.0, 0.0), left, bond, right);
  ASSERT_EQ(bond.size(), 1u);
  EXPECT_EQ(bond[0], 0.0);
  for (const QubitTensor* t : {&left, &right}) {
    ASSERT_EQ(t->factors.size(), 2u);
    for (const Matrix& f : t->factors) EXPECT_TRUE(f.allFinite());
  }
  // A malformed pair changes nothing.
  QubitTensor odd;
  // A 2x1 factor among 1x1 ones makes the pair malformed, so the split returns without touching
  // the bond.
  odd.factors = {Matrix::Ones(1, 1), Matrix::Ones(2, 1), Matrix::Ones(1, 1), Matrix::Ones(1, 1)};
  BondValues untouched{0.25};
  SplitTwoSites(odd, left, untouched, right);
  EXPECT_EQ(untouched, BondValues{0.25});
}

TEST(TruncatedSplit, ZeroBondValueNextToAnUpdateGivesNoInfinity) {
  // A chain whose middle bond kept a single zero (an all-zero state): later
  // updates that divide that bond out must stay finite.
  auto c = NewCircuit(3);
  c->instructions.clear();
  // A zero matrix on qubit 1 sets every amplitude to 0, so the bonds keep only zeros.
  Add1(*c, kind::kU, Matrix::Zero(2, 2), 1);  // not unitary: wipes the state
  Add2(*c, kind::kUnnamed, Matrix::Identity(4, 4), 0, 1);
  Add2(*c, kind::kUnnamed, Matrix::Identity(4, 4), 1, 2);
  Add2(*c, kind::kUnnamed, Matrix::Identity(4, 4), 0, 1);
  MpsSimulator engine(3);
  RunOnce(engine, *c);
  // The identity updates that follow divide those zero bonds back out. Every factor and amplitude
  // must stay finite.
  for (const QubitTensor& t : engine.chain()) {
    for (const Matrix& f : t.factors) EXPECT_TRUE(f.allFinite());
  }
  for (const Complex& a : engine.GetStateVector()) EXPECT_TRUE(std::isfinite(a.real()));
}

// x sets qubit 1, and the cx with qubit 1 as control on the right position flips qubit 0, giving
// |11> at index 3.
TEST(TwoSiteUpdate, ReversedCxFlipsTheLeftPosition) {
  auto c = NewCircuit(2);
  Add1(*c, kind::kX, kGateX, 1);
  Add2(*c, kind::kCX, kGateCX, 1, 0);  // control on the right position
  MpsSimulator engine(2);
  RunOnce(engine, *c);
  const std::vector<Complex> psi = engine.GetStateVector();
  EXPECT_NEAR(std::abs(psi[3]), 1.0, 1e-15);
}

// For a cz on qubits 0 and 5, qubit 5 moves to position 1 beside qubit 0. Qubits 1 to 4 each shift
// one position right.
TEST(TwoSiteUpdate, FarGateMovesTheFartherQubitNextToTheNearerOne) {
  auto c = NewCircuit(6);
  Add2(*c, kind::kCZ, kGateCZ, 0, 5);
  MpsSimulator engine(6);
  RunOnce(engine, *c);
  EXPECT_EQ(engine.position_to_qubit(), (std::vector<int64_t>{0, 5, 1, 2, 3, 4}));
  EXPECT_EQ(engine.qubit_to_position(), (std::vector<int64_t>{0, 2, 3, 4, 5, 1}));
}

// The same qubit twice, or a cy given a 2x2 matrix, throws RunTimeError. Qubit 2 beyond the chain,
// or a two-site gate at position 1 that needs a position 2, throws std::out_of_range. The order
// stays unchanged throughout.
TEST(TwoSiteUpdate, RefusesBadRecords) {
  MpsSimulator engine(2);
  auto c = NewCircuit(2);
  engine.Reset(*c);
  EXPECT_THROW(engine.ApplyTwoQubitGate(0, 0, kind::kCX, kGateCX), RunTimeError);
  EXPECT_THROW(engine.ApplyTwoQubitGate(0, 2, kind::kCX, kGateCX), std::out_of_range);
  EXPECT_THROW(engine.ApplyTwoQubitGate(0, 1, kind::kCY, kGateX), RunTimeError);
  EXPECT_THROW(engine.ApplyTwoSiteGate(1, kind::kCX, kGateCX, false), std::out_of_range);
  EXPECT_EQ(engine.position_to_qubit(), (std::vector<int64_t>{0, 1}));
}

// The absolute tolerance is tried first, then the relative one. 1e6 and 1e6+1e-4 differ by about
// 1e-10 relative, within 1e-9. 1e-12 and 0 differ by more than 1e-13, and 1e-3 relative to 1e-12
// is only 1e-15.
TEST(AlmostEqual, AbsoluteThenRelative) {
  EXPECT_TRUE(AlmostEqual(1.0, 1.0 + 1e-10, 1e-9, 0.0));
  EXPECT_FALSE(AlmostEqual(1.0, 1.0 + 1e-8, 1e-9, 0.0));
  EXPECT_TRUE(AlmostEqual(1e6, 1e6 + 1e-4, 0.0, 1e-9));
  EXPECT_FALSE(AlmostEqual(1e-12, 0.0, 1e-13, 1e-3));
}

// ---- positions ----

// An engine of n qubits in a product state that marks every qubit: qubit q
// is 1 exactly when it is odd, so the state shows where each one went.
struct MarkedChain {
  // Qubits 1, 3, 5 and onward get x, so a single amplitude of 1 shows where every qubit went.
  explicit MarkedChain(uint64_t n) : circuit(NewCircuit(n)), engine(n) {
    for (uint64_t q = 1; q < n; q += 2) Add1(*circuit, kind::kX, kGateX, q);
    RunOnce(engine, *circuit);
  }
  std::unique_ptr<QuantumCircuit> circuit;
  MpsSimulator engine;
};

// After the swap, qubit 4 sits at position 1 and qubit 1 at position 4, so both maps read the same
// permutation. The amplitude of 0b101010 shows qubits 1, 3 and 5 still set.
TEST(Positions, SwapPositionsExchangesTwoQubits) {
  MarkedChain m(6);
  m.engine.SwapPositions(1, 4);
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 4, 2, 3, 1, 5}));
  EXPECT_EQ(m.engine.qubit_to_position(), (std::vector<int64_t>{0, 4, 2, 3, 1, 5}));
  // The state travelled with the labels: still qubits 1, 3 and 5 set.
  EXPECT_NEAR(std::abs(m.engine.GetAmplitudes({0b101010})[0]), 1.0, 1e-15);
}

// Moving the qubit at position 4 to position 1 shifts the qubits at positions 1 to 3 one step
// right. Moving it back restores the order, and a move to its own position changes nothing.
TEST(Positions, MoveQubitShiftsTheOnesBetween) {
  MarkedChain m(6);
  m.engine.MoveQubit(4, 1);
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 4, 1, 2, 3, 5}));
  m.engine.MoveQubit(1, 4);
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  m.engine.MoveQubit(3, 3);
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_NEAR(std::abs(m.engine.GetAmplitudes({0b101010})[0]), 1.0, 1e-15);
}

// RestoreQubitOrder returns the qubits to the identity order. Only qubit 1 is set, so the
// amplitude of 0b010 checks the state came back with them.
TEST(Positions, RestoreQubitOrder) {
  MarkedChain m(3);
  m.engine.MoveQubit(2, 0);  // order 2, 0, 1
  ASSERT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{2, 0, 1}));
  m.engine.RestoreQubitOrder();
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(m.engine.qubit_to_position(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_NEAR(std::abs(m.engine.GetAmplitudes({0b010})[0]), 1.0, 1e-15);
}

// Targets are consecutive positions, one per qubit, with the sorted entry at index (n-1)/2 keeping
// its place. For 1, 3, 5 that entry is 3, giving 2, 3, 4. For 0, 7 it is 0, giving 0, 1.
TEST(Positions, FindCentralizedIndices) {
  struct Case {
    std::vector<uint64_t> input, sorted, targets;
  };
  const Case cases[] = {{{5, 1, 3}, {1, 3, 5}, {2, 3, 4}},
                        {{0, 7}, {0, 7}, {0, 1}},
                        {{4}, {4}, {4}},
                        {{9, 8, 0, 1}, {0, 1, 8, 9}, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    std::vector<uint64_t> sorted, targets;
    MpsSimulator::FindCentralizedIndices(c.input, sorted, targets);
    EXPECT_EQ(sorted, c.sorted);
    EXPECT_EQ(targets, c.targets);
  }
}

// In the first call, qubit 2 keeps position 2 and qubit 6 moves to position 3, shifting qubits 3
// to 5 right. The second call starts from that layout.
TEST(Positions, CentralizeQubitsKeepsTheMedianAndTheOrder) {
  MarkedChain m(8);
  std::vector<uint64_t> targets;
  m.engine.CentralizeQubits({6, 2}, targets);
  EXPECT_EQ(targets, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2, 6, 3, 4, 5, 7}));
  m.engine.CentralizeQubits({7, 0, 4}, targets);
  EXPECT_EQ(targets, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{1, 2, 6, 0, 3, 7, 4, 5}));
}

// Each entry becomes its rank among the values: 7 is largest, so rank 2, 2 gets rank 0, and 5 gets
// rank 1.
TEST(Positions, RankPositions) {
  std::vector<uint64_t> ranks;
  RankPositions({7, 2, 5}, ranks);
  EXPECT_EQ(ranks, (std::vector<uint64_t>{2, 0, 1}));
}

// Positions or qubits of 3 or more on a three-qubit chain throw std::out_of_range, and the order
// is left as it was.
TEST(Positions, OutOfRangePositionsThrow) {
  MarkedChain m(3);
  EXPECT_THROW(m.engine.SwapPositions(0, 3), std::out_of_range);
  EXPECT_THROW(m.engine.MoveQubit(5, 0), std::out_of_range);
  EXPECT_THROW(m.engine.PositionsOf({3}), std::out_of_range);
  EXPECT_EQ(m.engine.position_to_qubit(), (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace velorin
