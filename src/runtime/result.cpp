/*
 * A result holds the shot bit strings a run appends and, once Finish is called, the engine whose
 * state the read-outs query. Every public accessor takes the fork-safe mutex first and then calls
 * a Locked helper or RequireEngine, which assume the lock is already held. The run side calls
 * SetCircuit, then AppendShot once per shot, then Finish. Read-outs of the state throw until
 * Finish has supplied an engine, and most of them also need the run to have succeeded. Counts are
 * tallied from the stored shots, so they cover only as many shots as kMaxStoredShots lets the
 * result keep.
 */
#include "runtime/result.h"

#include <map>

#include "circuit/errors.h"
#include "engine/mps_simulator.h"
#include "platform/clock.h"
#include "runtime/shot_text.h"

namespace velorin {

namespace {

constexpr const char* kNotCompleted = "Job not completed yet. Try again later.";
constexpr const char* kNoStatevector = "Statevector is is no longer accessible for the given job.";
constexpr const char* kNoAmplitudes = "Amplitude vector is no longer accessible for the given job.";
constexpr const char* kNoDensityMatrix = "Density Matrix is no longer accessible for the given job.";
constexpr const char* kNoTruncationRecord =
    "What truncation dropped is not known for a result restored from an older stored form.";

// Gives the qubit list 0 to n-1 that the whole-state read-outs pass to the engine; for example, n
// = 3 gives {0, 1, 2}, and n = 0 gives an empty list.
std::vector<uint64_t> FirstIndices(uint64_t n) {
  std::vector<uint64_t> indices(n);
  for (uint64_t i = 0; i < n; ++i) indices[i] = i;
  return indices;
}

}  // namespace

// A default result stamps its date with the current time and leaves every other text empty.
Result::Result() : date(platform::CtimeNow()) {}

// The status argument is ignored, so the member always keeps its default text.
Result::Result(std::string backend_name_arg, std::string backend_version_arg,
               std::string qobj_id_arg, std::string job_id_arg, std::string date_arg,
               std::string /*status: always "Functional"*/, std::string header_arg)
    : backend_name(std::move(backend_name_arg)),
      backend_version(std::move(backend_version_arg)),
      qobj_id(std::move(qobj_id_arg)),
      job_id(std::move(job_id_arg)),
      date(std::move(date_arg)),
      header(std::move(header_arg)) {}

// The engine is released while holding the same lock that every reader of engine_ takes.
Result::~Result() {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  engine_.reset();
}

bool Result::success() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  return success_;
}

uint64_t Result::engine_qubits() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  // Answers 0 when there is no engine, so callers can size a read-out before asking for it.
  return engine_ ? engine_->num_qubits() : 0;
}

void Result::SetCircuit(std::shared_ptr<const QuantumCircuit> circuit) {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  circuit_ = std::move(circuit);
}

void Result::AppendShot(const std::string& bits) {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  // Shots beyond kMaxStoredShots are dropped without error, so counts, memory and to_dict cover
  // only the first ones kept.
  if (results_.size() < kMaxStoredShots) results_.push_back(bits);
}

// Setting the engine and the success flag under one lock means no reader sees one changed without
// the other; a second call replaces the earlier engine.
void Result::Finish(std::unique_ptr<MpsSimulator> engine, bool success) {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  engine_ = std::move(engine);
  success_ = success;
}

Result::Summary Result::to_dict() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  return Summary{success_, results_};
}

std::vector<std::string> Result::get_memory() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  return results_;
}

// The caller must hold mutex_. std::map keeps its keys sorted, which gives the ascending byte
// order; for example, shots "1", "0", "1" give {("0", 1), ("1", 2)}.
Result::Counts Result::CountsLocked() const {
  std::map<std::string, int32_t> counted;
  for (const std::string& bits : results_) ++counted[bits];
  Counts counts;
  counts.entries.assign(counted.begin(), counted.end());
  return counts;
}

Result::Counts Result::get_counts() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  return CountsLocked();
}

// The caller must hold mutex_. A missing engine is reported with the accessor's own text before
// success is checked; passing false skips the success check, as get_classicalregister does.
void Result::RequireEngine(const char* missing_text, bool require_success) const {
  if (!engine_) throw RunTimeError(missing_text);
  if (require_success && !success_) throw RunTimeError(kNotCompleted);
}

// The caller must hold mutex_ and have checked that an engine exists. This copies the Eigen matrix
// row by row into nested vectors, so rows[r][c] is rho(r, c).
std::vector<ComplexVector> Result::DensityMatrixLocked() const {
  const Matrix rho = engine_->GetDensityMatrix(FirstIndices(engine_->num_qubits()));
  std::vector<ComplexVector> rows(static_cast<size_t>(rho.rows()));
  for (Eigen::Index r = 0; r < rho.rows(); ++r) {
    rows[static_cast<size_t>(r)].resize(static_cast<size_t>(rho.cols()));
    for (Eigen::Index c = 0; c < rho.cols(); ++c) rows[static_cast<size_t>(r)][c] = rho(r, c);
  }
  return rows;
}

std::string Result::ClassicalRegisterLocked() const {
  return MeasuredText(*engine_, /*with_unmeasured=*/true);
}

// Success is required but an engine is not: a successful result without one returns only the
// counts, with has_engine left false. All read-outs are taken during one hold of the lock, so they
// describe the same engine state.
Result::Data Result::data() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  if (!success_) throw RunTimeError(kNotCompleted);
  Data out;
  out.counts = CountsLocked();
  if (!engine_) return out;
  out.has_engine = true;
  out.statevector = engine_->GetStateVector();
  const uint64_t n = engine_->num_qubits();
  out.probabilities = engine_->GetProbabilities(FirstIndices(n));
  out.amplitudes = engine_->GetAmplitudes(FirstIndices(n));
  out.densitymatrix = DensityMatrixLocked();
  out.creg = ClassicalRegisterLocked();
  return out;
}

ComplexVector Result::get_statevector() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoStatevector, true);
  return engine_->GetStateVector();
}

ComplexVector Result::get_unitary() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoAmplitudes, true);
  return engine_->GetAmplitudes(FirstIndices(engine_->num_qubits()));
}

std::vector<double> Result::get_probabilities() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoAmplitudes, true);
  return engine_->GetProbabilities(FirstIndices(engine_->num_qubits()));
}

std::vector<ComplexVector> Result::get_densitymatrix() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoDensityMatrix, true);
  return DensityMatrixLocked();
}

std::string Result::get_classicalregister() const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoAmplitudes, false);
  return ClassicalRegisterLocked();
}

// Always throws; Decode is the way to rebuild a result from its byte form.
void Result::from_dict() const { throw NotImplemented("Result::from_dict"); }

// The caller must have checked that an engine exists. A result decoded from version 1 bytes has
// known set to false, so this throws for it.
void Result::RequireTruncationRecord() const {
  if (!engine_->truncation().known) throw RunTimeError(kNoTruncationRecord);
}

// Holds the locking and the engine and success checks shared by the large-state read-outs; the
// cast hands `read` a const engine.
template <class Read>
auto Result::ReadState(Read&& read) const {
  std::lock_guard<platform::ForkSafeMutex> lock(mutex_);
  RequireEngine(kNoAmplitudes, true);
  return read(static_cast<const MpsSimulator&>(*engine_));
}

// Every state is parsed against the engine's qubit count before any amplitude is read, so one bad
// state refuses the whole call.
ComplexVector Result::get_amplitudes(const std::vector<BasisStateInput>& states) const {
  return ReadState([&](const MpsSimulator& engine) {
    std::vector<BasisState> parsed;
    parsed.reserve(states.size());
    for (const BasisStateInput& state : states) {
      parsed.push_back(ParseBasisState(state, engine.num_qubits()));
    }
    return engine.GetBasisAmplitudes(parsed);
  });
}

Result::Expectation Result::get_expectation_value(const ObservableInput& observable,
                                                  bool bound) const {
  return ReadState([&](const MpsSimulator& engine) {
    const PauliSum sum = ParseObservable(observable, engine.num_qubits());
    // The truncation record is checked only when a bound is asked for, and only after the
    // observable has parsed.
    if (bound) RequireTruncationRecord();
    Expectation out;
    out.value = engine.GetExpectationValue(sum);
    out.real = sum.real;
    // When every coefficient was real, the imaginary part of the value is dropped.
    if (out.real) out.value = out.value.real();
    if (bound) out.bound = engine.ExpectationBound(sum);
    return out;
  });
}

std::vector<uint64_t> Result::get_bond_dimensions() const {
  return ReadState([](const MpsSimulator& engine) { return engine.GetBondDimensions(); });
}

std::vector<double> Result::get_entanglement_entropy() const {
  return ReadState([](const MpsSimulator& engine) { return engine.GetEntanglementEntropy(); });
}

std::vector<uint64_t> Result::get_chain_order() const {
  return ReadState([](const MpsSimulator& engine) { return engine.GetChainOrder(); });
}

// This and get_fidelity_estimate throw for results restored from version 1, where the record is
// unknown.
double Result::get_discarded_weight() const {
  return ReadState([&](const MpsSimulator& engine) {
    RequireTruncationRecord();
    return engine.truncation().discarded_weight;
  });
}

double Result::get_fidelity_estimate() const {
  return ReadState([&](const MpsSimulator& engine) {
    RequireTruncationRecord();
    return engine.truncation().fidelity;
  });
}

}  // namespace velorin
