#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/room.h"

namespace velorin::platform {

namespace {

// How long a launcher waits awake for its next job, and a caller for its
// job's end, before either sleeps: back-to-back loops and short ones then
// pass without waking a sleeping thread, as a pool's own threads spin
// between teams. Brief, so that on a busy machine neither holds a core for
// long that the team could use.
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

}  // namespace

// A thread of ours that starts the teams of one caller's loops at a time;
// its pool stays with it.
class TeamLauncher {
 public:
  // One whose thread runs and has made its storage; null where no thread
  // can be had.
  static std::unique_ptr<TeamLauncher> Make();

  TeamLauncher() = default;
  TeamLauncher(const TeamLauncher&) = delete;
  TeamLauncher& operator=(const TeamLauncher&) = delete;
  ~TeamLauncher();

  // The team its thread grants for `threads` (OpenMpThreadsWithRoom). For
  // the caller that leased it: no other asks meanwhile.
  int Grant(int threads);

  // Runs job(context) on its thread; returns once it has ended, and throws
  // what it threw.
  void Run(void (*job)(void*), void* context);

 private:
  void Loop();

  // The caller's job, written before it is posted and read once it has.
  void (*job_)(void*) = nullptr;
  void* context_ = nullptr;
  std::exception_ptr failure_;  // written before the job's end is
  std::atomic<uint64_t> posted_{0};  // jobs posted
  std::atomic<uint64_t> ended_{0};   // jobs ended
  std::atomic<bool> stop_{false};
  std::atomic<bool> launcher_asleep_{false};
  std::atomic<bool> caller_asleep_{false};
  std::mutex mutex_;  // for the sleeps
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<int> storage_{0};  // the thread's own storage: 1 made, -1 not to be had
  int granted_ = 1;  // the largest team granted, whose threads its pool keeps
  std::thread thread_;
};

std::unique_ptr<TeamLauncher> TeamLauncher::Make() {
  // Without room for its storage the new thread would end the process.
  RoomClaim room;
  if (NewThreadsWithRoom(1, room) == 0) return nullptr;
  auto launcher = std::make_unique<TeamLauncher>();
  try {
    launcher->thread_ = std::thread(&TeamLauncher::Loop, launcher.get());
  } catch (const std::system_error&) {
    return nullptr;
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
  {
    const std::lock_guard<std::mutex> lock(mutex_);
  }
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
    AwaitReady([&] { return posted_.load() != seen || stop_.load(); }, launcher_asleep_,
               mutex_, wake_);
    if (stop_.load()) return;
    seen = posted_.load();
    std::exception_ptr failure;
    try {
      job_(context_);
    } catch (...) {
      failure = std::current_exception();
    }
    failure_ = std::move(failure);
    ended_.store(seen);
    Wake(caller_asleep_, mutex_, done_);
  }
}

void TeamLauncher::Run(void (*job)(void*), void* context) {
  job_ = job;
  context_ = context;
  const uint64_t number = posted_.load() + 1;
  posted_.store(number);
  Wake(launcher_asleep_, mutex_, wake_);
  AwaitReady([&] { return ended_.load() == number; }, caller_asleep_, mutex_, done_);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

int TeamLauncher::Grant(int threads) {
  if (threads <= granted_) return threads;
  struct Ask {
    int threads;
    int granted;
  } ask{threads, 1};
  Run([](void* context) {
    Ask& asked = *static_cast<Ask*>(context);
    asked.granted = OpenMpThreadsWithRoom(asked.threads);
  }, &ask);
  granted_ = std::max(granted_, ask.granted);
  return ask.granted;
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
    size_ = launcher_->Grant(threads);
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

bool TeamThreads::Start(void (*region)(void*), void* context) const {
  if (launcher_ == nullptr) {
    // Granted more than one thread, without a launcher: the caller is ours.
    region(context);
    return true;
  }
  if (generation_ != ForkGeneration()) return false;
  launcher_->Run(region, context);
  return true;
}

}  // namespace velorin::platform
