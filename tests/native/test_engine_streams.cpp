// The random streams of a run: seeded from the same words, a run gives the
// same shots whatever the threads that draw them, from other words other
// shots, and either way shots that follow the Born rule of an independent
// dense state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixtures.h"
#include "platform/random.h"
#include "state_vector_reference.h"

namespace velorin {
namespace {

using testing::Add1;
using testing::Add2;
using testing::Dense;
using testing::DenseState;
using testing::NewCircuit;

// Chi-square at a false-alarm rate of 1e-6: the Wilson-Hilferty quantile.
double ChiSquareLimit(double dof) {
  constexpr double kZ = 4.753424;
  const double t = 1 - 2 / (9 * dof) + kZ * std::sqrt(2 / (9 * dof));
  return dof * t * t * t;
}

// A circuit with its dense reference: the probability of every bit string
// that a shot's measure_all reads (bit q of the index is qubit q).
struct Case {
  const char* name;
  uint64_t qubits;
  std::function<void(QuantumCircuit&, std::vector<double>&)> build;
};

// Random one-qubit gates, then `depth` layers of random two-qubit gates on
// alternating neighbours among qubits [from, n), into both the circuit and
// the dense state.
void Scramble(QuantumCircuit& c, DenseState& dense, int from, int depth, std::mt19937_64& rng) {
  for (int q = from; q < dense.n; ++q) {
    const Dense u = testing::RandomUnitary(2, rng);
    Add1(c, kind::kU, u, static_cast<uint64_t>(q));
    dense.Apply1(u, q);
  }
  for (int layer = 0; layer < depth; ++layer) {
    for (int q = from + layer % 2; q + 1 < dense.n; q += 2) {
      const Dense u = testing::RandomUnitary(4, rng);
      Add2(c, kind::kUnnamed, u, static_cast<uint64_t>(q), static_cast<uint64_t>(q + 1));
      dense.Apply2(u, q, q + 1);
    }
  }
}

std::vector<double> BornProbabilities(const DenseState& dense) {
  std::vector<double> p(dense.amps.size());
  for (size_t i = 0; i < p.size(); ++i) p[i] = std::norm(dense.amps[i]);
  return p;
}

// Ends in measurements only: shots come from the one-sweep sampler.
void TerminalCircuit(QuantumCircuit& c, std::vector<double>& p, int depth, uint64_t seed) {
  DenseState dense(static_cast<int>(c.total_qubits));
  std::mt19937_64 rng(seed);
  Scramble(c, dense, 0, depth, rng);
  c.measure_all("");
  p = BornProbabilities(dense);
}

// Measures qubit 0 in mid-circuit, flips qubit 1 when it read 1, scrambles
// the other qubits further and measures them all: shots replay from the
// checkpoint. The reference follows both outcomes of the first measure.
void MidCircuit(QuantumCircuit& c, std::vector<double>& p) {
  const int n = static_cast<int>(c.total_qubits);
  DenseState dense(n);
  std::mt19937_64 rng(77);
  Scramble(c, dense, 0, 3, rng);
  c.measure(0, "");
  InstructionPtr flip = Add1(c, kind::kX, kGateX, 1);
  flip->has_condition = true;
  flip->condition_on_bit = true;
  flip->condition_bit = 0;
  flip->condition_value = 1;
  const size_t after = c.instructions.size();
  DenseState rest(n);
  Scramble(c, rest, 1, 2, rng);  // only to record the gates; applied below
  c.measure_all("");
  p.assign(dense.amps.size(), 0.0);
  for (int outcome = 0; outcome < 2; ++outcome) {
    const double p0 = dense.ProbabilityOfZero(0);
    const double weight = outcome == 0 ? p0 : 1 - p0;
    if (weight < 1e-15) continue;
    DenseState branch = dense;
    branch.Project(0, outcome);
    if (outcome == 1) branch.Apply1(kGateX, 1);
    for (size_t i = after; i < c.instructions.size(); ++i) {
      const Instruction& record = *c.instructions[i];
      if (record.kind == kind::kMeasure) break;
      if (record.qubits.size() == 1) {
        branch.Apply1(record.matrix, static_cast<int>(record.qubits[0]));
      } else {
        branch.Apply2(record.matrix, static_cast<int>(record.qubits[0]),
                      static_cast<int>(record.qubits[1]));
      }
    }
    const std::vector<double> born = BornProbabilities(branch);
    for (size_t k = 0; k < p.size(); ++k) p[k] += weight * born[k];
  }
}

// A reset first: replayed shots start from the product state each time.
void ResetFirst(QuantumCircuit& c, std::vector<double>& p) {
  testing::Push(c, testing::Record(kind::kReset, {0}));
  DenseState dense(static_cast<int>(c.total_qubits));
  std::mt19937_64 rng(91);
  Scramble(c, dense, 0, 3, rng);
  c.measure_all("");
  Add1(c, kind::kH, kGateH, 0);  // a gate after the measures: not terminal
  p = BornProbabilities(dense);
}

const Case kCases[] = {
    {"TerminalSmall", 8,
     [](QuantumCircuit& c, std::vector<double>& p) { TerminalCircuit(c, p, 6, 5); }},
    // Wide bonds: the sweep's work asks for several slices of each batch.
    {"TerminalWide", 16,
     [](QuantumCircuit& c, std::vector<double>& p) { TerminalCircuit(c, p, 16, 6); }},
    {"MidCircuit", 8, MidCircuit},
    {"ResetFirst", 8, ResetFirst},
};

struct Built {
  std::unique_ptr<QuantumCircuit> circuit;
  std::vector<double> probabilities;
};

Built Build(const Case& example, int64_t shots) {
  Built built{NewCircuit(example.qubits), {}};
  example.build(*built.circuit, built.probabilities);
  built.circuit->shots = static_cast<int32_t>(shots);
  ComputeFirstMeasureIndex(*built.circuit);
  return built;
}

// Every shot of a run as the backend runs it: the first by Run, then
// batches side by side where they can, the rest by Run.
std::vector<std::string> RunShots(MpsSimulator& engine, QuantumCircuit& c) {
  std::vector<std::string> texts;
  auto keep = [&](const std::string& bits) { texts.push_back(bits); };
  for (int64_t i = 0; i < c.shots;) {
    if (i > 0) {
      const int64_t ran = engine.ReplayShots(c, keep);
      if (ran > 0) {
        i += ran;
        continue;
      }
    }
    engine.Run(c);
    keep(engine.MeasuredBitString());
    ++i;
  }
  return texts;
}

struct Outcome {
  std::vector<std::string> shots;
  int64_t slices;
  int64_t replay_threads;
};

Outcome SeededRun(QuantumCircuit& c, const std::vector<uint32_t>& entropy, int side_threads) {
  MpsSimulator engine(c.total_qubits);
  engine.set_side_threads(side_threads);
  if (!entropy.empty()) engine.SetEntropy(entropy);
  Outcome out;
  out.shots = RunShots(engine, c);
  out.slices = engine.terminal_slices();
  out.replay_threads = engine.replay_threads();
  return out;
}

bool Terminal(const Case& example) { return std::string(example.name).rfind("Terminal", 0) == 0; }

class Streams : public ::testing::TestWithParam<size_t> {
 protected:
  const Case& example() const { return kCases[GetParam()]; }
};

TEST_P(Streams, SameWordsGiveTheSameShotsWhateverTheThreads) {
  Built built = Build(example(), 3000);
  const std::vector<uint32_t> words = {0xDEADBEEF, 7, 0, 4294967295u};
  // The threads at hand (0), one thread, and a fixed number of threads
  // (which for terminal shots also cuts the finest slices).
  const Outcome free = SeededRun(*built.circuit, words, 0);
  const Outcome serial = SeededRun(*built.circuit, words, 1);
  ASSERT_EQ(free.shots.size(), 3000u);
  EXPECT_EQ(free.shots, serial.shots);
  const Outcome three = SeededRun(*built.circuit, words, 3);
  const Outcome eight = SeededRun(*built.circuit, words, 8);
  EXPECT_EQ(three.shots, eight.shots);
  if (Terminal(example())) {
    EXPECT_GT(three.slices, 1);
    if (std::string(example().name) == "TerminalWide") {
      EXPECT_GT(serial.slices, 1);
    }
  } else {
    EXPECT_EQ(free.shots, three.shots);
    EXPECT_EQ(serial.replay_threads, 1);
    EXPECT_GE(three.replay_threads, 2);
  }
}

TEST_P(Streams, OtherWordsGiveOtherShots) {
  Built built = Build(example(), 400);
  const int threads = Terminal(example()) ? 3 : 0;
  const std::vector<std::string> base = SeededRun(*built.circuit, {1, 2}, threads).shots;
  // One word more, even a zero, is other entropy; so is none at all.
  for (const std::vector<uint32_t>& other :
       {std::vector<uint32_t>{1, 3}, std::vector<uint32_t>{1, 2, 0}, std::vector<uint32_t>{2, 1},
        std::vector<uint32_t>{}}) {
    const std::vector<std::string> shots = SeededRun(*built.circuit, other, threads).shots;
    ASSERT_EQ(shots.size(), base.size());
    // 400 shots of several random bits each agree by chance far below 1e-9.
    EXPECT_NE(shots, base) << other.size();
  }
  EXPECT_NE(SeededRun(*built.circuit, {}, threads).shots,
            SeededRun(*built.circuit, {}, threads).shots);
}

// The chi-square statistic of the shots' marginal on qubits [low, low + k)
// against the reference, and its degrees of freedom; bins expected to hold
// fewer than 5 shots are pooled.
std::pair<double, int> ChiSquare(const std::vector<std::string>& shots,
                                 const std::vector<double>& probabilities, uint64_t qubits,
                                 uint64_t low, uint64_t k) {
  const uint64_t mask = (uint64_t{1} << k) - 1;
  std::vector<double> observed(size_t{1} << k, 0.0), expected(size_t{1} << k, 0.0);
  for (const std::string& bits : shots) {
    EXPECT_EQ(bits.size(), qubits);
    uint64_t index = 0;
    for (char b : bits) index = 2 * index + (b == '1' ? 1 : 0);
    observed[(index >> low) & mask] += 1;
  }
  for (size_t i = 0; i < probabilities.size(); ++i) {
    expected[(i >> low) & mask] += probabilities[i] * static_cast<double>(shots.size());
  }
  double stat = 0.0, rest_expected = 0.0, rest_observed = 0.0;
  int bins = 0;
  for (size_t i = 0; i < observed.size(); ++i) {
    if (expected[i] < 1e-9) {
      EXPECT_EQ(observed[i], 0.0) << i;
    }
    if (expected[i] >= 5) {
      stat += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
      ++bins;
    } else {
      rest_expected += expected[i];
      rest_observed += observed[i];
    }
  }
  if (rest_expected > 0) {
    stat += (rest_observed - rest_expected) * (rest_observed - rest_expected) / rest_expected;
    ++bins;
  }
  return {stat, bins - 1};
}

TEST_P(Streams, SeededShotsFollowTheBornRule) {
  constexpr int64_t kShots = 6000;
  Built built = Build(example(), kShots);
  const uint64_t n = example().qubits;
  for (int threads : {1, 4}) {
    const std::vector<std::string> shots =
        SeededRun(*built.circuit, {static_cast<uint32_t>(GetParam()), 2024}, threads).shots;
    // The whole register when it is small; else its low and its high half,
    // and eight qubits across the middle.
    std::vector<std::pair<uint64_t, uint64_t>> groups = {{0, n}};
    if (n > 8) groups = {{0, 8}, {n - 8, 8}, {n / 2 - 4, 8}};
    for (const auto& [low, k] : groups) {
      const auto [stat, dof] = ChiSquare(shots, built.probabilities, n, low, k);
      ASSERT_GE(dof, 1);
      EXPECT_LT(stat, ChiSquareLimit(dof)) << threads << " threads, qubits from " << low;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Circuits, Streams, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kCases[info.param].name);
                         });

TEST(StreamEntropy, RunsTakeOneToSixtyFourWords) {
  MpsSimulator engine(2);
  EXPECT_THROW(engine.SetEntropy({}), std::invalid_argument);
  EXPECT_THROW(engine.SetEntropy(std::vector<uint32_t>(MpsSimulator::kMaxEntropyWords + 1, 1)),
               std::invalid_argument);
  EXPECT_NO_THROW(engine.SetEntropy(std::vector<uint32_t>(MpsSimulator::kMaxEntropyWords, 1)));
}

TEST(StreamEntropy, FreshWordsNeverRepeat) {
  // Device words, clocks, process and call count: two calls never agree,
  // and the device words are not all zero while it works.
  const std::vector<uint32_t> a = platform::FreshEntropy();
  const std::vector<uint32_t> b = platform::FreshEntropy();
  ASSERT_GE(a.size(), platform::kDeviceEntropyWords + 4);
  EXPECT_NE(a, b);
  std::vector<uint32_t> device(platform::kDeviceEntropyWords);
  if (platform::RandomDeviceFill(device.data(), device.size()) == device.size()) {
    EXPECT_NE(std::vector<uint32_t>(a.begin(), a.begin() + platform::kDeviceEntropyWords),
              std::vector<uint32_t>(platform::kDeviceEntropyWords, 0u));
  }
}

}  // namespace
}  // namespace velorin
