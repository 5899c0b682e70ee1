// Shots that replay side by side. Every shot after the first starts from the
// same checkpoint and draws its own outcomes, so shots are independent: each
// worker thread runs whole shots into its own copy of the state, and only the
// bit strings come back, in order, to the calling thread.
//
// What the threads share is read-only while they run: the circuit's records
// and the checkpoint of this engine. Everything a shot writes (the chain, the
// bonds, the maps, the measured values, the generator, the work storage, the
// notes of conditional records) belongs to the engine that runs it. The
// records' times are written by the calling thread after the batch.
#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <thread>

#include "circuit/quantum_circuit.h"
#include "engine/mps_simulator.h"
#include "engine/svd.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace velorin {

namespace {

// A batch should take about this long: long enough that starting the threads
// costs nothing measurable, short enough that the caller hears of a stop (and
// the shots reach the result) soon.
constexpr int64_t kBatchNanoseconds = 50'000'000;
// Shots timed on the calling thread alone before any thread starts.
constexpr int64_t kProbeShots = 4;
// Below this much work in all, starting threads costs more than they save.
constexpr int64_t kMinParallelNanoseconds = 2'000'000;
// Fewest shots per thread in a batch: the slowest thread's last shot is what
// the others wait for.
constexpr int64_t kMinShotsPerThread = 8;
// Lanes of a run: a lane's first shot pays for seeding its stream (about as
// much as one small shot), so a lane takes up to kMaxShotsPerLane shots of a
// small state, and fewer of a larger one, down to one shot per lane from a
// state of kLaneBytes on. Threads share a batch lane by lane.
constexpr uint64_t kLaneBytes = uint64_t{1} << 20;
constexpr int64_t kMaxShotsPerLane = 16;
constexpr int64_t kMaxLanes = 256;
static_assert(kMaxLanes < static_cast<int64_t>(MpsSimulator::kStreamsPerShot),
              "a run's lanes are numbered below the streams of one shot");

// Thrown inside a worker's shot once another thread has failed.
struct ReplayAborted {};

// Whether the records from `from` on hold a delay, composites searched to any
// depth.
bool HoldsDelay(const InstructionList& list, size_t from) {
  for (size_t i = from; i < list.size(); ++i) {
    const Instruction* record = list[i].get();
    if (record == nullptr) continue;
    if (record->kind == kind::kDelay) return true;
    if (record->kind == kind::kComposite &&
        !VisitLeafRecords(record->sub_instructions,
                          [](const Instruction& leaf) { return leaf.kind != kind::kDelay; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t MpsSimulator::ReplayStart(const QuantumCircuit& circuit) const {
  if (!ran_once_ || terminal_shot_ || chain_.size() != n_) return -1;
  // Progress lines belong to the calling thread, one instruction at a time.
  if (progress_sink_ && !circuit.quiet && !gQuiet.load(std::memory_order_relaxed)) return -1;
  const int64_t length = static_cast<int64_t>(circuit.instructions.size());
  const int64_t first = circuit.first_measure_index;
  if (first == length) return -1;  // nothing measured: later shots change nothing
  int64_t start = first > 0 && first < length ? first : 0;
  if (start != 0 && !checkpoint_valid_) start = 0;
  // A delay sleeps: no batch could promise to end soon.
  if (HoldsDelay(circuit.instructions, static_cast<size_t>(start))) return -1;
  return start;
}

uint64_t MpsSimulator::CheckpointBytes() const {
  const std::vector<QubitTensor>& chain = checkpoint_valid_ ? checkpoint_chain_ : chain_;
  const std::vector<BondValues>& bonds = checkpoint_valid_ ? checkpoint_bonds_ : bonds_;
  uint64_t bytes = 0;
  for (const QubitTensor& site : chain) {
    for (const Matrix& f : site.factors) bytes += static_cast<uint64_t>(f.size()) * sizeof(Complex);
  }
  for (const BondValues& bond : bonds) bytes += bond.size() * sizeof(double);
  return bytes;
}

std::unique_ptr<MpsSimulator> MpsSimulator::NewReplica() {
  auto replica = std::make_unique<MpsSimulator>(n_, global_phase_);
  replica->ran_once_ = true;
  replica->checkpoint_valid_ = checkpoint_valid_;
  replica->checkpoint_owner_ = this;
  replica->stamp_times_ = false;
  replica->shots_planned_ = shots_planned_;
  // It draws only from this engine's lanes.
  return replica;
}

void MpsSimulator::ReleaseReplicas() {
  replicas_.clear();
  replicas_.shrink_to_fit();
  replay_bits_.clear();
  replay_bits_.shrink_to_fit();
  lanes_.clear();
  lanes_.shrink_to_fit();
}

void MpsSimulator::ReplayOneShot(QuantumCircuit& circuit, size_t start, std::string& bits) {
  const int64_t started = platform::SteadyNanoseconds();
  if (start != 0) {
    ResetShotFields(circuit);  // the walk restores the checkpoint
  } else {
    Reset(circuit);
  }
  ExecuteInstructions(circuit, circuit.instructions, start, false);
  bits.clear();
  for (uint64_t q = n_; q-- > 0;) {
    if (measured_[q] == 0) bits.push_back('0');
    if (measured_[q] == 1) bits.push_back('1');
  }
  if (!conditional_executed_.empty()) {
    const int64_t ended = platform::SteadyNanoseconds();
    for (Instruction* record : conditional_executed_) conditional_times_[record] = {started, ended};
    conditional_executed_.clear();
  }
}

void MpsSimulator::MergeReplayTimes() {
  auto merge = [](MpsSimulator& engine) {
    for (const auto& [record, times] : engine.conditional_times_) {
      if (times.second >= record->end_time) {
        record->start_time = times.first;
        record->end_time = times.second;
      }
    }
    engine.conditional_times_.clear();
  };
  merge(*this);
  for (const std::unique_ptr<MpsSimulator>& replica : replicas_) merge(*replica);
}

int64_t MpsSimulator::ReplayShots(QuantumCircuit& circuit, const ShotSink& emit) {
  DropCanonicalCopy();
  const int64_t remaining = shots_planned_ - shots_run_ - 1;  // the last shot is Run's
  if (remaining < 1) return 0;
  const int64_t start = ReplayStart(circuit);
  if (start < 0) return 0;

  if (lanes_.empty()) {
    // The lanes of the rest of the run: from the shots left and the size of
    // the state, the same on every run of this circuit and shot count.
    const uint64_t bytes = std::max<uint64_t>(CheckpointBytes(), 1);
    const int64_t per_lane =
        std::clamp<int64_t>(static_cast<int64_t>(kLaneBytes / bytes), 1, kMaxShotsPerLane);
    const int64_t count = std::clamp<int64_t>((remaining + per_lane - 1) / per_lane, 1, kMaxLanes);
    lanes_.resize(static_cast<size_t>(count));
    lane_base_ = shots_run_;
  }
  const int64_t lanes = static_cast<int64_t>(lanes_.size());
  const std::vector<uint32_t>& entropy = Entropy();

  // The first batch times a few shots on this thread; later ones size
  // themselves by that time.
  int64_t batch = std::min(remaining, kProbeShots);
  size_t workers = 0;
  if (replay_shot_nanoseconds_ > 0) {
    const int64_t per_shot = replay_shot_nanoseconds_;
    if (side_threads_ > 1) {
      workers = static_cast<size_t>(side_threads_ - 1);
    } else if (side_threads_ != 1 && remaining * per_shot >= kMinParallelNanoseconds &&
               thread_count_ > 0 && hardware_threads_ > 1) {
      // The engine's worker threads beside the calling one, never more
      // threads in all than the process has cores.
      workers = static_cast<size_t>(std::min(thread_count_, hardware_threads_ - 1));
      // Each copy of the state may grow while its shot runs: room for three
      // per thread in half the memory that is free.
      const uint64_t per_copy = 3 * CheckpointBytes() + (uint64_t{1} << 20);
      const uint64_t available = platform::AvailablePhysicalMemory();
      if (available > 0) workers = std::min<uint64_t>(workers, available / 2 / per_copy);
      workers = std::min<uint64_t>(workers, static_cast<uint64_t>(remaining / kMinShotsPerThread));
    }
    const int64_t threads = static_cast<int64_t>(workers) + 1;
    batch = std::max(kMinShotsPerThread * threads, kBatchNanoseconds * threads / per_shot);
    batch = std::min(batch, remaining);
  }
  // The batch's shots go lane by lane: task k holds its shots k, k + L, ...
  const int64_t tasks = std::min(batch, lanes);
  workers = std::min<size_t>(workers, static_cast<size_t>(tasks - 1));
  while (replicas_.size() < workers) replicas_.push_back(NewReplica());
  if (replay_bits_.size() < static_cast<size_t>(batch)) replay_bits_.resize(static_cast<size_t>(batch));

  // Replayed shot r (counted from the first after the lanes were laid out)
  // belongs to lane r % L.
  const int64_t first_shot = shots_run_ - lane_base_;
  std::atomic<int64_t> next{0};
  std::atomic<bool> abort{false};
  std::vector<std::exception_ptr> errors(workers + 1);
  std::atomic<size_t> prepared{0};
  auto work = [&](MpsSimulator& engine, size_t slot) {
    PrepareMathThread();
    prepared.fetch_add(1, std::memory_order_release);
    SerialMath serial(false);
    struct LeaveLane {
      MpsSimulator& engine;
      ~LeaveLane() { engine.lane_ = nullptr; }
    } leave{engine};
    try {
      while (!abort.load(std::memory_order_relaxed)) {
        const int64_t task = next.fetch_add(1, std::memory_order_relaxed);
        if (task >= tasks) break;
        // No other task of the batch has this lane.
        const int64_t lane = (first_shot + task) % lanes;
        std::unique_ptr<std::mt19937>& stream = lanes_[static_cast<size_t>(lane)];
        if (!stream) {
          auto seeded = std::make_unique<std::mt19937>();
          SeedStream(*seeded, entropy, Stream::kReplayLane,
                     static_cast<uint64_t>(lane_base_) * kStreamsPerShot +
                         static_cast<uint64_t>(lane));
          stream = std::move(seeded);
        }
        engine.lane_ = stream.get();
        for (int64_t shot = task; shot < batch && !abort.load(std::memory_order_relaxed);
             shot += lanes) {
          engine.ReplayOneShot(circuit, static_cast<size_t>(start),
                               replay_bits_[static_cast<size_t>(shot)]);
        }
        engine.lane_ = nullptr;
      }
    } catch (const ReplayAborted&) {
      // another thread failed first
    } catch (...) {
      errors[slot] = std::current_exception();
      abort.store(true);
    }
  };
  for (const std::unique_ptr<MpsSimulator>& replica : replicas_) {
    replica->stop_check_ = [&abort] {
      if (abort.load(std::memory_order_relaxed)) throw ReplayAborted{};
    };
  }

  // The libraries' thread counts are set before any worker starts.
  SerialMath serial(true);
  stamp_times_ = false;
  const int64_t began = platform::SteadyNanoseconds();
  std::vector<std::thread> threads;
  threads.reserve(workers);
  platform::RoomClaim room;
  platform::RoomClaim kept;  // while the workers live
  {
    // Only threads with room for their storage: past it, a new thread ends the process.
    const uint64_t startable = platform::NewHelperThreadsWithRoom(workers, room, kept);
    // No more threads to be had: the ones started, and this one, share the batch.
    for (size_t k = 0; k < startable && !platform::ThreadPolicy::Paused(); ++k) {
      if (!platform::ThreadPolicy::Start(
              [&] { threads.emplace_back(work, std::ref(*replicas_[k]), k + 1); })) {
        break;
      }
    }
  }
  // The started threads map their heaps and thread-local storage before any
  // shot's library call maps what it was allowed.
  while (prepared.load(std::memory_order_acquire) < threads.size()) std::this_thread::yield();
  room.Release();
  work(*this, 0);
  for (std::thread& thread : threads) thread.join();
  const int64_t ended = platform::SteadyNanoseconds();
  stamp_times_ = true;
  for (const std::unique_ptr<MpsSimulator>& replica : replicas_) replica->stop_check_ = nullptr;

  for (const std::exception_ptr& error : errors) {
    if (error) {
      conditional_executed_.clear();
      ReleaseReplicas();
      std::rethrow_exception(error);
    }
  }
  const int64_t threads_used = static_cast<int64_t>(threads.size()) + 1;
  replay_threads_ = threads_used;
  replay_shot_nanoseconds_ = std::max<int64_t>(1, (ended - began) * threads_used / batch);
  MergeReplayTimes();
  shots_run_ += batch;
  for (int64_t i = 0; i < batch; ++i) emit(replay_bits_[static_cast<size_t>(i)]);
  if (shots_run_ + 1 >= shots_planned_) ReleaseReplicas();
  return batch;
}

}  // namespace velorin
