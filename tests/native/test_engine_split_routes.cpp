// A pair split through its controlled gate's factors against the same pair
// split whole, and both against the gate applied to the dense state: on
// random chains whose middle bond is narrower than one or both of its
// neighbours, for every controlled kind in both orientations.
#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "circuit/gate_kind.h"
#include "circuit/gate_matrices.h"
#include "engine/mps_simulator.h"
#include "engine_fixtures.h"

namespace velorin {
namespace {

using testing::RandomChain;

constexpr uint64_t kPair = 4;  // the gate acts on positions 4 and 5 of 10

Matrix RandomUnitary2(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Matrix m(2, 2);
  for (Eigen::Index i = 0; i < 4; ++i) m.data()[i] = Complex(normal(rng), normal(rng));
  return Eigen::HouseholderQR<Matrix>(m).householderQ();
}

Matrix RandomUnitary4(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Matrix m(4, 4);
  for (Eigen::Index i = 0; i < 16; ++i) m.data()[i] = Complex(normal(rng), normal(rng));
  return Eigen::HouseholderQR<Matrix>(m).householderQ();
}

// |0><0| (x) u0 + |1><1| (x) u1 with the control on the first qubit (b0) or,
// with `second`, on b1; index b0 + 2 b1.
Matrix Branches(const Matrix& u0, const Matrix& u1, bool second) {
  Matrix m = Matrix::Zero(4, 4);
  // With `second` false the control is b0, so u acts on b1: for c = 1, i = 0, j = 1 the entry m(1,
  // 3) gets u1(0, 1). With `second` true the control is b1 and u acts on b0: the same i, j, c fill
  // m(2, 3).
  for (int c = 0; c < 2; ++c) {
    const Matrix& u = c == 0 ? u0 : u1;
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        if (second) {
          m(i + 2 * c, j + 2 * c) = u(i, j);
        } else {
          m(c + 2 * i, c + 2 * j) = u(i, j);
        }
      }
    }
  }
  return m;
}

struct GateCase {
  std::string name;
  GateKind kind;
  Matrix stored;  // what the engine is given
  Matrix dense;   // the gate's matrix, index b0 + 2 b1
  // The value last_split_factored() must report after the split: true for every controlled kind
  // and false for rxx, swap and the generic unitary.
  bool controlled;
};

std::vector<GateCase> Gates() {
  std::mt19937 rng(2027);
  const Matrix id = Matrix::Identity(2, 2);
  // Draw order fixes the matrices: u0, u1 and v come before generic, so reordering these draws
  // changes every unnamed case.
  const Matrix u0 = RandomUnitary2(rng), u1 = RandomUnitary2(rng), v = RandomUnitary2(rng);
  const Matrix both_turned = Branches(u0, u1, false);
  const Matrix second_controls = Branches(id, v, true);
  const Matrix generic = RandomUnitary4(rng);
  // Seventeen cases, a count the test range below repeats by hand. For cu1 the engine gets
  // MatrixCU1 while the dense reference is MatrixCP at the same angle.
  return {
      {"cx", kind::kCX, kGateCX, kGateCX, true},
      {"cz", kind::kCZ, kGateCZ, kGateCZ, true},
      {"cu1", kind::kCU1, MatrixCU1({0.7}), MatrixCP({0.7}), true},
      {"cy", kind::kCY, kGateCY, kGateCY, true},
      {"ch", kind::kCH, kGateCH, kGateCH, true},
      {"ct", kind::kCT, kGateCT, kGateCT, true},
      {"cp", kind::kCP, MatrixCP({1.1}), MatrixCP({1.1}), true},
      {"crx", kind::kCRX, MatrixCRX({0.4}), MatrixCRX({0.4}), true},
      {"cry", kind::kCRY, MatrixCRY({-2.2}), MatrixCRY({-2.2}), true},
      {"crz", kind::kCRZ, MatrixCRZ({2.9}), MatrixCRZ({2.9}), true},
      {"cu3", kind::kCU3, MatrixCU3({0.3, 1.2, -0.8}), MatrixCU3({0.3, 1.2, -0.8}), true},
      {"rzz", kind::kRZZ, MatrixRZZ({0.9}), MatrixRZZ({0.9}), true},
      {"both branches turned", kind::kUnnamed, both_turned, both_turned, true},
      {"second qubit controls", kind::kUnnamed, second_controls, second_controls, true},
      {"rxx", kind::kRXX, MatrixRXX({0.5}), MatrixRXX({0.5}), false},
      {"swap", kind::kSwap, kGateSwap, kGateSwap, false},
      {"generic", kind::kUnnamed, generic, generic, false},
  };
}

// Nine bond dimensions of a ten-site chain, and the largest bond the engine may keep.
struct Shape {
  std::string name;
  std::vector<uint64_t> bonds;
  uint64_t cap;
};

const std::vector<Shape>& Shapes() {
  // Every shape puts 6 or 16 on bond 4, between the pair, and wider bonds on one or both sides of
  // it. Only "capped" sets a cap, 5, below that bond.
  static const std::vector<Shape> shapes = {
      {"narrow middle", {2, 4, 8, 16, 6, 16, 8, 4, 2}, 512},
      {"wide right", {2, 4, 8, 16, 16, 32, 8, 4, 2}, 512},
      {"wide left", {2, 4, 8, 32, 16, 16, 8, 4, 2}, 512},
      {"capped", {2, 4, 8, 16, 6, 16, 8, 4, 2}, 5},
  };
  return shapes;
}

std::vector<Complex> Normalised(std::vector<Complex> psi) {
  double norm = 0.0;
  for (const Complex& a : psi) norm += std::norm(a);
  // The input is taken by value, so the caller's vector stays as it was.
  for (Complex& a : psi) a /= std::sqrt(norm);
  return psi;
}

// The gate on qubits (first, second) of a dense state (bit q = qubit q).
std::vector<Complex> DenseApply(const std::vector<Complex>& psi, const Matrix& gate, uint64_t first,
                                uint64_t second) {
  std::vector<Complex> out(psi.size());
  const uint64_t mask = (uint64_t{1} << first) | (uint64_t{1} << second);
  for (uint64_t i = 0; i < psi.size(); ++i) {
    // Example: first = 4, second = 5, and i has bit 4 set and bit 5 clear, so row = 1. For col =
    // 2, j clears bit 4 and sets bit 5 and keeps every other bit of i.
    const int row = static_cast<int>(((i >> first) & 1u) + 2 * ((i >> second) & 1u));
    Complex sum = 0.0;
    for (int col = 0; col < 4; ++col) {
      const uint64_t j = (i & ~mask) | (uint64_t(col & 1) << first) | (uint64_t(col >> 1) << second);
      sum += gate(row, col) * psi[j];
    }
    out[i] = sum;
  }
  return out;
}

double Distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double most = 0.0;
  // The largest single amplitude difference. It loops over a's length, so b must be at least as
  // long.
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

class SplitRoutes : public ::testing::TestWithParam<std::tuple<size_t, size_t, bool>> {};

TEST_P(SplitRoutes, FactoredSplitKeepsTheDirectSplitsState) {
  const auto [gate_index, shape_index, reversed] = GetParam();
  const GateCase gate = Gates()[gate_index];
  const Shape& shape = Shapes()[shape_index];
  SCOPED_TRACE(gate.name + ", " + shape.name + (reversed ? ", reversed" : ""));
  // Each parameter triple gets its own seed. Both generators share it, so the two chains start
  // identical.
  const unsigned seed = static_cast<unsigned>(100 * gate_index + 10 * shape_index + reversed);
  std::mt19937 rng_a(seed), rng_b(seed);
  auto factored = RandomChain(rng_a, shape.bonds);
  auto direct = RandomChain(rng_b, shape.bonds);
  factored->set_max_bond_dimension(shape.cap);
  direct->set_max_bond_dimension(shape.cap);
  // Only direct turns factored splits off. The first EXPECT_EQ below requires factored's default
  // route to factor exactly the controlled cases.
  direct->set_factored_splits(false);
  // Taken before either gate runs, so it is also the factored chain's starting state.
  const std::vector<Complex> before = MpsSimulator(*direct).GetStateVector();

  factored->ApplyTwoSiteGate(kPair, gate.kind, gate.stored, reversed);
  direct->ApplyTwoSiteGate(kPair, gate.kind, gate.stored, reversed);
  EXPECT_EQ(factored->last_split_factored(), gate.controlled);
  EXPECT_FALSE(direct->last_split_factored());

  // The singular values kept on the bond between positions 4 and 5, which must match value by
  // value.
  const BondValues& got = factored->bonds()[kPair];
  const BondValues& want = direct->bonds()[kPair];
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-12) << "value " << j;
  EXPECT_NEAR(factored->truncation().discarded_weight, direct->truncation().discarded_weight, 1e-12);

  // Both states are normalised first, so only their direction is compared and not their overall
  // scale.
  const std::vector<Complex> state = Normalised(MpsSimulator(*factored).GetStateVector());
  EXPECT_LT(Distance(state, Normalised(MpsSimulator(*direct).GetStateVector())), 1e-11);
  // With cap 512 nothing is cut: the merged pair is at most 64 by 32 (wide left), so rank at most
  // 32. Only then does the dense gate give the exact result.
  if (shape.cap >= 512) {
    // Reversed makes position 5 the matrix's b0 and position 4 its b1.
    const uint64_t first = reversed ? kPair + 1 : kPair;
    const uint64_t second = reversed ? kPair : kPair + 1;
    EXPECT_LT(Distance(state, Normalised(DenseApply(before, gate.dense, first, second))), 1e-11);
  } else {
    // With cap 5, a split of rank above 5 must keep exactly 5 values and discard measurable
    // weight.
    EXPECT_EQ(got.size(), shape.cap);
    EXPECT_GT(factored->truncation().discarded_weight, 1e-6);
  }
}

// 17 gates times 4 shapes times 2 orientations gives 136 cases. The 17 must track the size of
// Gates().
INSTANTIATE_TEST_SUITE_P(EveryGateAndShape, SplitRoutes,
                         ::testing::Combine(::testing::Range<size_t>(0, 17),
                                            ::testing::Range<size_t>(0, 4), ::testing::Bool()));

}  // namespace
}  // namespace velorin
