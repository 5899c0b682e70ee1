#include "platform/parallel.h"

#include <algorithm>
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

// A thread of ours that starts the teams of one caller's loops at a time,
// asleep between them; its pool stays with it.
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  void (*job_)(void*) = nullptr;  // the job under way, until it has ended
  void* context_ = nullptr;
  std::exception_ptr failure_;
  int storage_ = 0;  // the thread's own storage: 1 made, -1 not to be had
  bool stop_ = false;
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
  bool made = false;
  {
    std::unique_lock<std::mutex> lock(launcher->mutex_);
    launcher->done_.wait(lock, [&] { return launcher->storage_ != 0; });
    made = launcher->storage_ > 0;
  }
  if (!made) return nullptr;
  return launcher;
}

TeamLauncher::~TeamLauncher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TeamLauncher::Loop() {
  const bool made = PrepareThreadStorage();
  if (made) OwnThread("velorin-team");
  std::unique_lock<std::mutex> lock(mutex_);
  storage_ = made ? 1 : -1;
  done_.notify_all();
  if (!made) return;
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || job_ != nullptr; });
    if (stop_) return;
    void (*job)(void*) = job_;
    void* context = context_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      job(context);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    failure_ = std::move(failure);
    job_ = nullptr;
    done_.notify_all();
  }
}

void TeamLauncher::Run(void (*job)(void*), void* context) {
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = job;
  context_ = context;
  lock.unlock();
  wake_.notify_one();
  lock.lock();
  done_.wait(lock, [&] { return job_ == nullptr; });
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
