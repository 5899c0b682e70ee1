// Measurement: sample one qubit, project, renormalise, and restore the
// canonical form of the bonds around it.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>

#include "engine/mps_simulator.h"
#include "platform/random.h"

namespace velorin {

void MpsSimulator::SetEntropy(std::vector<uint32_t> words) {
  if (words.empty() || words.size() > kMaxEntropyWords) {
    throw std::invalid_argument("a run is seeded from 1 to 64 words");
  }
  entropy_ = std::move(words);
  generator_seeded_ = false;
}

const std::vector<uint32_t>& MpsSimulator::Entropy() {
  if (entropy_.empty()) entropy_ = platform::FreshEntropy();
  return entropy_;
}

namespace {

// The 624 words of a generator's state from a stream's words: std::seed_seq
// condenses them into 256 bits, which four SplitMix64 sequences spread over
// the state. std::seed_seq alone takes several times as long for the whole
// state, and every run seeds at least one stream.
class StreamSeedSequence {
 public:
  using result_type = uint32_t;

  explicit StreamSeedSequence(const std::vector<uint32_t>& words) {
    std::array<uint32_t, 8> key;
    std::seed_seq(words.begin(), words.end()).generate(key.begin(), key.end());
    for (size_t k = 0; k < lanes_.size(); ++k) {
      lanes_[k] = uint64_t{key[2 * k]} | uint64_t{key[2 * k + 1]} << 32;
    }
  }

  template <class Iterator>
  void generate(Iterator begin, Iterator end) {
    std::array<uint64_t, 4> lanes = lanes_;
    size_t i = 0;
    for (Iterator out = begin; out != end; ++i) {
      uint64_t z = (lanes[i % 4] += 0x9E3779B97F4A7C15u);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      z ^= z >> 31;
      *out++ = static_cast<uint32_t>(z);
      if (out != end) *out++ = static_cast<uint32_t>(z >> 32);
    }
  }

 private:
  std::array<uint64_t, 4> lanes_;
};

}  // namespace

void MpsSimulator::SeedStream(std::mt19937& stream, const std::vector<uint32_t>& entropy,
                              Stream purpose, uint64_t index) {
  // The entropy, then a suffix of fixed length that names the stream: no two
  // pairs of entropy and stream give one word sequence.
  std::vector<uint32_t> words(entropy);
  words.push_back(static_cast<uint32_t>(entropy.size()));
  words.push_back(static_cast<uint32_t>(purpose));
  words.push_back(static_cast<uint32_t>(index));
  words.push_back(static_cast<uint32_t>(index >> 32));
  StreamSeedSequence sequence(words);
  stream.seed(sequence);
}

// One generator per engine: seeding costs far more than a draw.
std::mt19937& MpsSimulator::Generator() {
  if (!generator_seeded_) {
    SeedStream(generator_, Entropy(), Stream::kShots, 0);
    generator_seeded_ = true;
  }
  return generator_;
}

double MpsSimulator::DrawUniform() {
  const double c = std::generate_canonical<double, 53>(lane_ != nullptr ? *lane_ : Generator());
  return c * (uniform_upper_ - uniform_lower_) + uniform_lower_;
}

void MpsSimulator::MeasureQubits(const std::vector<uint64_t>& qubits) {
  DropCanonicalCopy();
  RequireChain();
  // Storage kept from one call to the next: measures run every shot.
  std::vector<uint8_t>& wanted = measure_wanted_;
  wanted.assign(n_, 0);
  for (uint64_t q : qubits) {
    if (q < n_) wanted[q] = 1;  // other numbers are not qubits of this engine
  }
  std::vector<uint64_t>& positions = measure_positions_;
  positions.clear();
  for (uint64_t p = 0; p < n_; ++p) {
    if (wanted[static_cast<size_t>(position_to_qubit_[p])] != 0) positions.push_back(p);
  }
  std::vector<int>& outcomes = measure_outcomes_;
  outcomes.resize(positions.size());
  for (size_t j = 0; j < positions.size(); ++j) {
    const uint64_t sweep_end = j + 1 < positions.size() ? positions[j + 1] : n_ - 1;
    outcomes[j] = MeasureSite(positions[j], sweep_end);
  }
  // A sweep may move nothing, so the positions still name the same qubits.
  for (size_t j = 0; j < positions.size(); ++j) {
    measured_[static_cast<size_t>(position_to_qubit_[positions[j]])] = outcomes[j];
  }
}

double MpsSimulator::ProbabilityOfZero(uint64_t position) const {
  RequirePosition(position);
  // The squared norm of factor 0 with both bonds absorbed, without a copy:
  // column by column, each entry weighted by its row's bond value squared.
  const Matrix& m = chain_[position].factors[0];
  const BondValues* left = position > 0 ? &bonds_[position - 1] : nullptr;
  const BondValues* right = position + 1 < n_ ? &bonds_[position] : nullptr;
  const Eigen::Index rows = m.rows();
  const Eigen::Index left_count =
      left == nullptr ? 0 : std::min<Eigen::Index>(rows, static_cast<Eigen::Index>(left->size()));
  double total = 0.0;
  for (Eigen::Index j = 0; j < m.cols(); ++j) {
    const Complex* column = m.data() + j * rows;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < rows; ++i) {
      double weight = std::norm(column[i]);
      if (i < left_count) {
        const double v = (*left)[static_cast<size_t>(i)];
        weight *= v * v;
      }
      sum += weight;
    }
    if (right != nullptr && j < static_cast<Eigen::Index>(right->size())) {
      const double v = (*right)[static_cast<size_t>(j)];
      sum *= v * v;
    }
    total += sum;
  }
  return total;
}

int MpsSimulator::MeasureSite(uint64_t position, uint64_t sweep_end) {
  DropCanonicalCopy();
  RequirePosition(position);
  const double p0 = ProbabilityOfZero(position);
  int outcome;
  int8_t* forced = nullptr;
  if (forced_outcomes_ != nullptr) {
    const auto qubit = static_cast<size_t>(position_to_qubit_[position]);
    if (qubit < forced_outcomes_->size() && (*forced_outcomes_)[qubit] >= 0) {
      forced = &(*forced_outcomes_)[qubit];
    }
  }
  if (forced != nullptr) {
    // An outcome drawn from the checkpoint whose probability rounds to 0
    // here cannot be projected onto: the other one is taken and recorded.
    outcome = *forced;
    if (outcome == 1 && !(p0 < 1.0)) outcome = 0;
    if (outcome == 0 && !(p0 > 0.0)) outcome = 1;
    *forced = static_cast<int8_t>(outcome);
  } else {
    outcome = p0 <= DrawUniform() ? 1 : 0;
  }
  ProjectSite(position, sweep_end, outcome, p0);
  return outcome;
}

void MpsSimulator::ProjectSite(uint64_t position, uint64_t sweep_end, int outcome, double p0) {
  DropCanonicalCopy();
  chain_at_checkpoint_ = false;
  NoteProjection(outcome == 1 ? 1.0 - p0 : p0);
  // The projector and its renormalisation, in place.
  std::vector<Matrix>& f = chain_[position].factors;
  if (outcome == 1) {
    f[0].setZero();
    f[1] = f[1] * (1.0 / std::sqrt(1.0 - p0));
  } else {
    f[1].setZero();
    f[0] = f[0] * (1.0 / std::sqrt(p0));
  }

  if (n_ > 1) {
    for (uint64_t i = position; i < sweep_end && i + 1 < n_; ++i) {
      if (bonds_[i].size() == 1) break;
      ApplyTwoSiteGate(i, kind::kId, kGateI, false);
    }
    for (uint64_t i = position; i > 0; --i) {
      if (bonds_[i - 1].size() == 1) break;
      ApplyTwoSiteGate(i - 1, kind::kId, kGateI, false);
    }
  }
}

}  // namespace velorin
