// Read-outs of a large state on chains that are not in canonical form, against
// the dense state the same chain contracts to, read through the canonical copy
// and by contracting the whole chain; and the weight a split drops.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <functional>
#include <random>

#include "engine/mps_simulator.h"
#include "engine_fixtures.h"

namespace velorin {
namespace {

using testing::RandomChain;

constexpr uint64_t kQubits = 6;

// <psi|P|psi> / <psi|psi> for a Pauli term over the dense state (bit q = qubit q).
Complex DenseValue(const std::vector<Complex>& psi, const PauliTerm& term) {
  Complex sum = 0.0;
  double norm = 0.0;
  for (uint64_t i = 0; i < psi.size(); ++i) {
    norm += std::norm(psi[i]);
    uint64_t j = i;
    Complex phase = 1.0;
    for (const auto& [q, pauli] : term.factors) {
      const bool one = (i >> q) & 1u;
      if (pauli != 3) j ^= uint64_t{1} << q;
      if (pauli == 2) phase *= one ? Complex(0.0, -1.0) : Complex(0.0, 1.0);
      if (pauli == 3 && one) phase = -phase;
    }
    sum += std::conj(psi[j]) * phase * psi[i];
  }
  return term.coefficient * sum / norm;
}

// The entropy in bits across cut k (positions 0..k against the rest) of a
// dense state in natural order.
double DenseEntropy(const std::vector<Complex>& psi, uint64_t k) {
  // Rows: the qubits at positions 0..k (the low bits of the index).
  const Eigen::Index rows = Eigen::Index{1} << (k + 1);
  Matrix m(rows, static_cast<Eigen::Index>(psi.size()) / rows);
  for (uint64_t i = 0; i < psi.size(); ++i) {
    m(static_cast<Eigen::Index>(i) % rows, static_cast<Eigen::Index>(i) / rows) = psi[i];
  }
  const Eigen::VectorXd s = Eigen::BDCSVD<Matrix>(m).singularValues();
  const double total = s.squaredNorm();
  double entropy = 0.0;
  for (Eigen::Index j = 0; j < s.size(); ++j) {
    const double w = s[j] * s[j] / total;
    if (w > 0.0) entropy -= w * std::log2(w);
  }
  return entropy;
}

PauliSum RandomTerms(std::mt19937& rng, int count, uint64_t n) {
  std::uniform_int_distribution<int> pauli(0, 3);
  std::normal_distribution<double> normal;
  PauliSum sum;
  sum.real = false;
  for (int t = 0; t < count; ++t) {
    PauliTerm term;
    term.coefficient = Complex(normal(rng), normal(rng));
    for (uint64_t q = 0; q < n; ++q) {
      const int code = pauli(rng);
      if (code != 0) term.factors.emplace_back(q, static_cast<uint8_t>(code));
    }
    sum.terms.push_back(term);
  }
  return sum;
}

// The canonical copy and the contraction of the whole chain read the same
// values, each that of the dense state: on chains whose bonds fit their
// state, whose bonds hold values far apart (the rows of a site far from
// orthonormal), whose bonds are wider than the state they hold, and whose
// bonds are wide enough for the factorisations to work in blocks.
class CopyAgainstContraction : public ::testing::TestWithParam<int> {};

TEST_P(CopyAgainstContraction, ReadTheDenseState) {
  std::mt19937 rng(7 + GetParam());
  std::unique_ptr<MpsSimulator> engine;
  switch (GetParam()) {
    case 0: engine = RandomChain(rng, {2, 4, 8, 4, 2}); break;
    case 1: engine = RandomChain(rng, {2, 4, 5, 4, 2}, 1e-6); break;
    case 2: engine = RandomChain(rng, {2, 4, 8, 8, 3}); break;
    default: engine = RandomChain(rng, {2, 4, 8, 16, 32, 64, 100, 64, 32, 16, 8, 4, 2}); break;
  }
  const uint64_t n = engine->num_qubits();
  const std::vector<Complex> psi = MpsSimulator(*engine).GetStateVector();
  const PauliSum sum = RandomTerms(rng, 16, n);

  ASSERT_FALSE(engine->has_canonical_copy());
  const Complex first_read = engine->GetExpectationValue(sum);
  ASSERT_FALSE(engine->has_canonical_copy());
  const std::vector<double> entropies = engine->GetEntanglementEntropy();
  ASSERT_TRUE(engine->has_canonical_copy());
  std::vector<Complex> values;
  for (const PauliTerm& term : sum.terms) values.push_back(engine->GetExpectationValue({{term}, false}));
  const Complex total = engine->GetExpectationValue(sum);

  engine->set_canonical_copy(false);
  EXPECT_FALSE(engine->has_canonical_copy());
  const std::vector<double> contracted_entropies = engine->GetEntanglementEntropy();
  EXPECT_FALSE(engine->has_canonical_copy());
  Complex expected = 0.0;
  for (size_t t = 0; t < sum.terms.size(); ++t) {
    const Complex dense = DenseValue(psi, sum.terms[t]);
    expected += dense;
    EXPECT_LT(std::abs(values[t] - dense), 1e-11) << "term " << t;
    EXPECT_LT(std::abs(values[t] - engine->GetExpectationValue({{sum.terms[t]}, false})), 1e-11)
        << "term " << t;
  }
  EXPECT_LT(std::abs(total - expected), 1e-11);
  EXPECT_LT(std::abs(first_read - expected), 1e-11);
  ASSERT_EQ(entropies.size(), n - 1);
  for (uint64_t k = 0; k + 1 < n; ++k) {
    EXPECT_NEAR(entropies[k], DenseEntropy(psi, k), 1e-10) << "cut " << k;
    EXPECT_NEAR(entropies[k], contracted_entropies[k], 1e-10) << "cut " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, CopyAgainstContraction, ::testing::Values(0, 1, 2, 3));

// Whatever changes the state drops the copy, and the next read makes it
// afresh from the state as it now is.
TEST(LargeReadOut, TheCopyFollowsTheState) {
  std::mt19937 rng(99);
  auto engine = RandomChain(rng, {2, 4, 8, 4, 2});
  const PauliSum sum = RandomTerms(rng, 8, kQubits);
  Matrix cx = Matrix::Zero(4, 4);
  cx(0, 0) = cx(1, 1) = cx(2, 3) = cx(3, 2) = 1.0;
  const std::vector<std::function<void(MpsSimulator&)>> changes = {
      [](MpsSimulator& e) { e.SwapPositions(1, 4); },
      [&](MpsSimulator& e) { e.ApplyTwoQubitGate(0, 3, kind::kCX, cx); },
      [](MpsSimulator& e) { e.MeasureQubits({2}); },
      [](MpsSimulator& e) { e.GetStateVector(); },  // the order the swaps left
  };
  // A state read once is read without the copy; the second read makes it.
  engine->GetExpectationValue(sum);
  ASSERT_FALSE(engine->has_canonical_copy());
  for (size_t c = 0; c < changes.size(); ++c) {
    engine->GetExpectationValue(sum);
    ASSERT_TRUE(engine->has_canonical_copy());
    changes[c](*engine);
    EXPECT_FALSE(engine->has_canonical_copy()) << "change " << c;
    const std::vector<Complex> psi = MpsSimulator(*engine).GetStateVector();
    Complex expected = 0.0;
    for (const PauliTerm& term : sum.terms) expected += DenseValue(psi, term);
    EXPECT_LT(std::abs(engine->GetExpectationValue(sum) - expected), 1e-11) << "change " << c;
  }
}

TEST(LargeReadOut, AChainOutOfCanonicalFormReadsAsItsStateVector) {
  std::mt19937 rng(2026);
  auto engine = RandomChain(rng, {2, 3, 4, 3, 2});
  ASSERT_FALSE(engine->truncation().canonical);
  const std::vector<Complex> psi = MpsSimulator(*engine).GetStateVector();

  std::uniform_int_distribution<int> pauli(0, 3);
  std::normal_distribution<double> normal;
  PauliSum sum;
  Complex expected = 0.0;
  for (int t = 0; t < 12; ++t) {
    PauliTerm term;
    term.coefficient = Complex(normal(rng), normal(rng));
    for (uint64_t q = 0; q < kQubits; ++q) {
      const int code = pauli(rng);
      if (code != 0) term.factors.emplace_back(q, static_cast<uint8_t>(code));
    }
    expected += DenseValue(psi, term);
    sum.terms.push_back(term);
    const Complex one = engine->GetExpectationValue(PauliSum{{term}, false});
    EXPECT_LT(std::abs(one - DenseValue(psi, term)), 1e-12) << "term " << t;
  }
  EXPECT_LT(std::abs(engine->GetExpectationValue(sum) - expected), 1e-12);

  // Entanglement across each cut of the dense state.
  const std::vector<double> entropies = engine->GetEntanglementEntropy();
  ASSERT_EQ(entropies.size(), kQubits - 1);
  for (uint64_t k = 0; k + 1 < kQubits; ++k) {
    EXPECT_NEAR(entropies[k], DenseEntropy(psi, k), 1e-12) << "cut " << k;
  }

  std::vector<BasisState> states;
  for (uint64_t i = 0; i < psi.size(); i += 7) {
    BasisState bits(kQubits);
    for (uint64_t q = 0; q < kQubits; ++q) bits[q] = static_cast<uint8_t>((i >> q) & 1u);
    states.push_back(bits);
  }
  const std::vector<Complex> amplitudes = engine->GetBasisAmplitudes(states);
  for (size_t d = 0; d < states.size(); ++d) {
    EXPECT_LT(std::abs(amplitudes[d] - psi[d * 7]), 1e-12);
  }
}

TEST(LargeReadOut, WeightDroppedBySplits) {
  Eigen::VectorXd values(4);
  values << 0.8, 0.6, 1e-5, 1e-17;
  // Everything kept, or only rounding dropped: nothing.
  EXPECT_EQ(SplitDroppedWeight(values, 4), 0.0);
  EXPECT_EQ(SplitDroppedWeight(values, 3), 0.0);
  EXPECT_NEAR(SplitDroppedWeight(values, 2), 1e-10 / (1.0 + 1e-10), 1e-24);
  EXPECT_NEAR(SplitDroppedWeight(values, 1), (0.36 + 1e-10) / (1.0 + 1e-10), 1e-15);
}

}  // namespace
}  // namespace velorin
