#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/room.h"

namespace velorin::platform {

namespace {

// How long a waiting thread stays awake before it sleeps: a launcher
// between jobs (back-to-back loops then pass without waking it, as a pool's
// own threads spin between teams), a caller for the pieces others still run.
// Brief, so that on a busy machine neither holds a core for long that
// others could use.
constexpr auto kAwake = std::chrono::microseconds(50);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until ready(): awake for kAwake, then asleep on `wake` with
// `asleep` set, which tells the thread that makes it ready to wake it
// (Wake).
template <class Ready>
void AwaitReady(const Ready& ready, std::atomic<bool>& asleep, std::mutex& mutex,
                std::condition_variable& wake) {
  const auto until = std::chrono::steady_clock::now() + kAwake;
  for (uint32_t spins = 1; !ready(); ++spins) {
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
      std::unique_lock<std::mutex> lock(mutex);
      asleep.store(true);
      // Looked at again after `asleep` is set: either this sees what was
      // made ready, or the maker sees `asleep` and waits for the lock.
      wake.wait(lock, ready);
      asleep.store(false);
      return;
    }
    Relax();
  }
}

// After what the waiter waits for is made ready (sequentially consistent).
void Wake(const std::atomic<bool>& asleep, std::mutex& mutex, std::condition_variable& wake) {
  if (!asleep.load()) return;
  { const std::lock_guard<std::mutex> lock(mutex); }
  wake.notify_all();
}

// One loop's items, handed out in pieces to whichever thread asks next.
struct Pieces {
  std::atomic<int64_t> next{0};
  int64_t count = 0;
  int64_t piece = 1;
  void (*run)(void*, int, int64_t, int64_t) noexcept = nullptr;
  void* context = nullptr;

  void Take(int slot) {
    for (int64_t begin; (begin = next.fetch_add(piece)) < count;) {
      run(context, slot, begin, std::min(count, begin + piece));
    }
  }
};

}  // namespace

// A thread of ours that starts a team for the share of one caller's loops
// that the caller leaves, one caller at a time; its pool stays with it.
// Its handshakes (Post, AwaitJob, Share's close) rely on sequentially
// consistent atomics and on one caller posting at a time: the next reader has
// to reconstruct both, so keep them when changing any of it.
class TeamLauncher {
 public:
  // One whose thread runs and has made its storage; null where no thread
  // can be had.
  static std::unique_ptr<TeamLauncher> Make();

  TeamLauncher() = default;
  TeamLauncher(const TeamLauncher&) = delete;
  TeamLauncher& operator=(const TeamLauncher&) = delete;
  ~TeamLauncher();

  // The team its thread grants for `threads` (OpenMpThreadsWithRoom: fewer
  // under a limit on tasks). For the caller that leased it, as are the
  // rest: no other asks meanwhile.
  int Grant(int threads);

  // Runs the loop's pieces on a team of `threads`, slots 1 to `threads`,
  // and on the calling thread, slot 0; returns once every piece has ended.
  void Share(int threads, int64_t count, int64_t piece,
             void (*run)(void*, int, int64_t, int64_t) noexcept, void* context);

 private:
  void Loop();
  // Starts job() on its thread, once the last one has ended.
  void Post(void (*job)(TeamLauncher&) noexcept);
  // Returns once the job posted last has ended.
  void AwaitJob();
  // A team thread's part of the shared loop.
  void Help(int slot);

  void (*job_)(TeamLauncher&) noexcept = nullptr;  // written before it is posted
  std::atomic<uint64_t> posted_{0};     // jobs posted
  std::atomic<uint64_t> ended_{0};      // jobs ended
  std::atomic<bool> stop_{false};
  std::atomic<bool> launcher_asleep_{false};
  std::atomic<bool> caller_asleep_{false};
  std::mutex mutex_;  // for the sleeps
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<int> storage_{0};  // the thread's own storage: 1 made, -1 not to be had
  int granted_ = 1;  // the largest team granted, whose threads its pool keeps
  int asked_ = 1;    // the team asked for by the job under way

  // The loop shared now. The caller returns once the pieces are done, not
  // once every thread of the team has seen that: a team thread that comes
  // late finds it closed and leaves without a look at the caller's frame.
  Pieces pieces_;
  std::atomic<int> inside_{0};  // team threads at the pieces
  std::atomic<bool> closed_{false};

  std::thread thread_;
};

std::unique_ptr<TeamLauncher> TeamLauncher::Make() {
  // Without room for its storage the new thread would end the process.
  RoomClaim room;
  if (NewThreadsWithRoom(1, room) == 0) return nullptr;
  auto launcher = std::make_unique<TeamLauncher>();
  {
    ThreadStarts starts;
    // Refused: the caller runs its loops alone meanwhile.
    if (starts.Refused()) return nullptr;
    const auto start = [&] {
      launcher->thread_ = std::thread(&TeamLauncher::Loop, launcher.get());
    };
    if (!starts.Started(start)) return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(launcher->mutex_);
    launcher->done_.wait(lock, [&] { return launcher->storage_.load() != 0; });
  }
  if (launcher->storage_.load() < 0) return nullptr;
  return launcher;
}

TeamLauncher::~TeamLauncher() {
  stop_.store(true);
  { const std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TeamLauncher::Loop() {
  const bool made = PrepareThreadStorage();
  if (made) OwnThread("velorin-team");
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    storage_.store(made ? 1 : -1);
  }
  done_.notify_all();
  if (!made) return;
  for (uint64_t seen = 0;;) {
    AwaitReady([&] { return posted_.load() != seen || stop_.load(); }, launcher_asleep_, mutex_,
               wake_);
    if (stop_.load()) return;
    seen = posted_.load();
    job_(*this);
    ended_.store(seen);
    Wake(caller_asleep_, mutex_, done_);
  }
}

void TeamLauncher::Post(void (*job)(TeamLauncher&) noexcept) {
  AwaitJob();
  job_ = job;
  posted_.store(posted_.load() + 1);
  Wake(launcher_asleep_, mutex_, wake_);
}

void TeamLauncher::AwaitJob() {
  const uint64_t number = posted_.load();
  AwaitReady([&] { return ended_.load() == number; }, caller_asleep_, mutex_, done_);
}

int TeamLauncher::Grant(int threads) {
  if (threads <= granted_) return threads;
  asked_ = threads;
  Post([](TeamLauncher& launcher) noexcept {
    launcher.asked_ = OpenMpThreadsWithRoom(launcher.asked_);
  });
  AwaitJob();
  granted_ = std::max(granted_, asked_);
  return asked_;
}

void TeamLauncher::Help(int slot) {
  inside_.fetch_add(1);
  if (!closed_.load()) pieces_.Take(slot);
  if (inside_.fetch_sub(1) == 1) Wake(caller_asleep_, mutex_, done_);
}

void TeamLauncher::Share(int threads, int64_t count, int64_t piece,
                         void (*run)(void*, int, int64_t, int64_t) noexcept, void* context) {
  AwaitJob();  // no thread of the last job's team still looks at the pieces
  pieces_.next.store(0);
  pieces_.count = count;
  pieces_.piece = piece;
  pieces_.run = run;
  pieces_.context = context;
  closed_.store(false);
  asked_ = threads;
  Post([](TeamLauncher& launcher) noexcept {
    RunOnOpenMpTeam(
        launcher.asked_,
        [](void* self, int slot) noexcept { static_cast<TeamLauncher*>(self)->Help(slot + 1); },
        &launcher);
  });
  pieces_.Take(0);
  // Either a team thread sees it closed, or this sees it inside.
  closed_.store(true);
  AwaitReady([&] { return inside_.load() == 0; }, caller_asleep_, mutex_, done_);
}

namespace {

// Every launcher of this process, and those idle now. A child starts with
// none: its parent's threads are not there, and their handles, which name
// threads of the parent, are dropped, never joined.
struct Launchers {
  std::mutex mutex;
  std::vector<std::unique_ptr<TeamLauncher>> all;
  std::vector<TeamLauncher*> idle;  // room for all: giving one back allocates nothing
};
ForkFresh<Launchers> gLaunchers;

// The most recently used idle launcher, whose pool is the likeliest to be
// awake, or a new one; null where none can be had.
TeamLauncher* Lease() {
  Launchers& launchers = *gLaunchers;
  {
    std::lock_guard<std::mutex> lock(launchers.mutex);
    if (!launchers.idle.empty()) {
      TeamLauncher* launcher = launchers.idle.back();
      launchers.idle.pop_back();
      return launcher;
    }
  }
  std::unique_ptr<TeamLauncher> made = TeamLauncher::Make();
  if (made == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(launchers.mutex);
  try {
    launchers.idle.reserve(launchers.all.size() + 1);
    launchers.all.push_back(std::move(made));
  } catch (const std::bad_alloc&) {
    return nullptr;  // `made` ends its thread
  }
  return launchers.all.back().get();
}

void GiveBack(TeamLauncher* launcher) {
  Launchers& launchers = *gLaunchers;
  std::lock_guard<std::mutex> lock(launchers.mutex);
  launchers.idle.push_back(launcher);
}

}  // namespace

TeamThreads::TeamThreads(int threads) {
#ifdef _OPENMP
  if (threads <= 1) return;
  if (OnOwnThread()) {
    size_ = OpenMpThreadsWithRoom(threads);
    return;
  }
  generation_ = ForkGeneration();
  launcher_ = Lease();
  if (launcher_ == nullptr) return;
  try {
    // The calling thread is one of them.
    size_ = 1 + launcher_->Grant(threads - 1);
  } catch (...) {
    GiveBack(launcher_);
    throw;
  }
#else
  static_cast<void>(threads);
#endif
}

TeamThreads::~TeamThreads() {
  // One leased before a fork stays with the parent.
  if (launcher_ != nullptr && generation_ == ForkGeneration()) GiveBack(launcher_);
}

bool TeamThreads::Share(int64_t count, int64_t piece,
                        void (*run)(void*, int, int64_t, int64_t) noexcept, void* context) const {
#ifdef _OPENMP
  if (launcher_ == nullptr) {
    // Granted more than one thread without a launcher: the caller is ours.
    Pieces pieces;
    pieces.count = count;
    pieces.piece = piece;
    pieces.run = run;
    pieces.context = context;
    RunOnOpenMpTeam(
        size_, [](void* self, int slot) noexcept { static_cast<Pieces*>(self)->Take(slot); },
        &pieces);
    return true;
  }
  if (generation_ != ForkGeneration()) return false;
  launcher_->Share(size_ - 1, count, piece, run, context);
  return true;
#else
  static_cast<void>(count);
  static_cast<void>(piece);
  static_cast<void>(run);
  static_cast<void>(context);
  return false;
#endif
}

}  // namespace velorin::platform
