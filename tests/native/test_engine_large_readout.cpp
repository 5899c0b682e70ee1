// Read-outs of a large state on chains that are not in canonical form, against
// the dense state the same chain contracts to; and the weight a split drops.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <random>

#include "engine/mps_simulator.h"

namespace velorin {
namespace {

constexpr uint64_t kQubits = 6;

// Random factors and bonds of the given sizes, in natural order: no gauge,
// no normalisation.
std::unique_ptr<MpsSimulator> RandomChain(std::mt19937& rng, const std::vector<uint64_t>& bonds) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> positive(0.2, 1.5);
  MpsSimulator::SavedChain saved;
  saved.num_qubits = kQubits;
  saved.measured.assign(kQubits, -1);
  for (uint64_t p = 0; p < kQubits; ++p) {
    const uint64_t rows = p == 0 ? 1 : bonds[p - 1];
    const uint64_t cols = p + 1 == kQubits ? 1 : bonds[p];
    QubitTensor site;
    for (int s = 0; s < 2; ++s) {
      Matrix f(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
      for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = Complex(normal(rng), normal(rng));
      site.factors.push_back(f);
    }
    saved.chain.push_back(site);
    BondValues bond;
    for (uint64_t j = 0; j < cols; ++j) bond.push_back(p + 1 == kQubits ? 1.0 : positive(rng));
    saved.bonds.push_back(bond);
    saved.position_to_qubit.push_back(static_cast<int64_t>(p));
    saved.qubit_to_position.push_back(static_cast<int64_t>(p));
  }
  return MpsSimulator::Restore(std::move(saved));
}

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
    // Rows: the qubits at positions 0..k (the low bits of the index).
    const Eigen::Index rows = Eigen::Index{1} << (k + 1);
    Matrix m(rows, static_cast<Eigen::Index>(psi.size()) / rows);
    for (uint64_t i = 0; i < psi.size(); ++i) {
      m(static_cast<Eigen::Index>(i) % rows, static_cast<Eigen::Index>(i) / rows) = psi[i];
    }
    const Eigen::VectorXd s = Eigen::JacobiSVD<Matrix>(m).singularValues();
    const double total = s.squaredNorm();
    double entropy = 0.0;
    for (Eigen::Index j = 0; j < s.size(); ++j) {
      const double w = s[j] * s[j] / total;
      if (w > 0.0) entropy -= w * std::log2(w);
    }
    EXPECT_NEAR(entropies[k], entropy, 1e-12) << "cut " << k;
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
