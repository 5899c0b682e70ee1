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

#include "platform/clock.h"
#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/room.h"

namespace velorin::platform {

namespace {

// How long a waiting thread stays awake before it sleeps: a helper between
// loops (back-to-back loops then pass without waking it), a caller for the
// pieces others still run.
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

// Waits until ready(): awake for kAwake, then asleep on `wake`, counted in
// `asleep`, which tells the thread that makes it ready to wake it (Wake).
// False, with the mutex held in `lock`, where `until` (steady nanoseconds,
// 0: never) came first.
template <class Ready>
bool AwaitReady(const Ready& ready, std::atomic<int>& asleep, std::mutex& mutex,
                std::condition_variable& wake, std::unique_lock<std::mutex>* lock = nullptr,
                int64_t until = 0) {
  const auto awake_until = std::chrono::steady_clock::now() + kAwake;
  for (uint32_t spins = 1; !ready(); ++spins) {
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > awake_until) {
      std::unique_lock<std::mutex> held(mutex);
      asleep.fetch_add(1);
      // Looked at again after `asleep` is counted: either this sees what was
      // made ready, or the maker sees it asleep and waits for the lock.
      bool made = true;
      if (until == 0) {
        wake.wait(held, ready);
      } else {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(until - SteadyNanoseconds());
        made = wake.wait_until(held, deadline, ready);
      }
      asleep.fetch_sub(1);
      if (!made && lock != nullptr) *lock = std::move(held);
      return made;
    }
    Relax();
  }
  return true;
}

// After what the waiters wait for is made ready (sequentially consistent).
void Wake(const std::atomic<int>& asleep, std::mutex& mutex, std::condition_variable& wake) {
  if (asleep.load() == 0) return;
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

// Helper threads that take a share of one caller's loops, one caller at a
// time. Its handshakes (Share, Serve) rely on sequentially consistent
// atomics and on one caller posting at a time: the next reader has to
// reconstruct both, so keep them when changing any of it.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Leased to a caller, or given back: a crew's helpers end when idle only
  // while nobody holds it.
  void Lease(bool leased);

  // At most `helpers` helpers running, as many as can be had: those there
  // and as many more as start (ThreadPolicy).
  int Grow(int helpers);

  // Runs the loop's pieces on `helpers` helpers, slots 1 to `helpers`,
  // and on the calling thread, slot 0; returns once every piece has ended.
  void Share(int helpers, int64_t count, int64_t piece,
             void (*run)(void*, int, int64_t, int64_t) noexcept, void* context);

 private:
  // A helper's life: its storage, then the loops posted, until it has been
  // idle for ThreadPolicy::kIdleNanoseconds while nobody held the crew.
  void Serve();

  std::mutex mutex_;  // for the sleeps and the helpers' count
  std::condition_variable wake_;   // helpers, for a loop
  std::condition_variable done_;   // the caller, for its helpers
  std::atomic<int> helpers_asleep_{0};
  std::atomic<int> caller_asleep_{0};
  int live_ = 0;       // helpers running, under the mutex
  int starting_ = 0;   // helpers started that have not yet said whether they run
  bool leased_ = false;

  std::atomic<uint64_t> posted_{0};  // loops posted
  // The loop shared now. The caller returns once the pieces are done, not
  // once every helper has seen that: a helper that comes late finds it
  // closed and leaves without a look at the caller's frame.
  Pieces pieces_;
  std::atomic<int> asked_{0};   // the helpers the loop takes
  std::atomic<int> joined_{0};  // the helpers that took a slot in it
  std::atomic<int> inside_{0};  // helpers at the pieces
  std::atomic<bool> closed_{true};
};

void Crew::Lease(bool leased) {
  const std::lock_guard<std::mutex> lock(mutex_);
  leased_ = leased;
}

int Crew::Grow(int helpers) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int live = live_;  // none start or end but here while it is leased
  if (live >= helpers || ThreadPolicy::Paused()) return std::min(live, helpers);
  lock.unlock();
  // Only threads with room for their storage: past it, a new thread ends
  // the process. What they keep for their work is kept only while they
  // start: they wait idle between loops.
  RoomClaim claim;
  RoomClaim kept;
  const uint64_t room = NewHelperThreadsWithRoom(static_cast<uint64_t>(helpers - live), claim, kept);
  uint64_t started = 0;
  while (started < room && ThreadPolicy::Start([&] {
           std::thread(&Crew::Serve, this).detach();
         })) {
    ++started;
    lock.lock();
    ++starting_;
    lock.unlock();
  }
  if (room > 0 && started == room) ThreadPolicy::NoteStarted();
  // Each makes its storage and heap while their room is claimed.
  lock.lock();
  done_.wait(lock, [&] { return starting_ == 0; });
  return std::min(live_, helpers);
}

void Crew::Serve() {
  const bool made = PrepareThreadStorage();
  if (made) OwnThread("velorin-team");
  uint64_t seen = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (made) ++live_;
    --starting_;
    seen = posted_.load();
  }
  done_.notify_all();
  if (!made) return;
  for (;;) {
    std::unique_lock<std::mutex> idle;
    if (!AwaitReady([&] { return posted_.load() != seen; }, helpers_asleep_, mutex_, wake_, &idle,
                    SteadyNanoseconds() + ThreadPolicy::kIdleNanoseconds)) {
      if (leased_) continue;
      --live_;
      return;
    }
    seen = posted_.load();
    inside_.fetch_add(1);
    if (!closed_.load()) {
      const int slot = joined_.fetch_add(1) + 1;
      if (slot <= asked_.load()) pieces_.Take(slot);
    }
    if (inside_.fetch_sub(1) == 1) Wake(caller_asleep_, mutex_, done_);
  }
}

void Crew::Share(int helpers, int64_t count, int64_t piece,
                 void (*run)(void*, int, int64_t, int64_t) noexcept, void* context) {
  // No helper that came late to the last loop still looks at the pieces.
  AwaitReady([&] { return inside_.load() == 0; }, caller_asleep_, mutex_, done_);
  pieces_.next.store(0);
  pieces_.count = count;
  pieces_.piece = piece;
  pieces_.run = run;
  pieces_.context = context;
  joined_.store(0);
  asked_.store(helpers);
  closed_.store(false);
  posted_.fetch_add(1);
  Wake(helpers_asleep_, mutex_, wake_);
  pieces_.Take(0);
  // Either a helper sees it closed, or this sees it inside.
  closed_.store(true);
  AwaitReady([&] { return inside_.load() == 0; }, caller_asleep_, mutex_, done_);
}

namespace {

// Every crew of this process, and those idle now. A child starts with
// none: its parent's threads are not there.
struct Crews {
  std::mutex mutex;
  std::vector<std::unique_ptr<Crew>> all;
  std::vector<Crew*> idle;  // room for all: giving one back allocates nothing
};
ForkFresh<Crews> gCrews;

// The most recently used idle crew, whose helpers are the likeliest to be
// awake, or a new one; null where none can be had.
Crew* Lease() {
  Crews& crews = *gCrews;
  Crew* crew = nullptr;
  {
    std::lock_guard<std::mutex> lock(crews.mutex);
    if (!crews.idle.empty()) {
      crew = crews.idle.back();
      crews.idle.pop_back();
    } else {
      try {
        crews.idle.reserve(crews.all.size() + 1);
        crews.all.push_back(std::make_unique<Crew>());
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      crew = crews.all.back().get();
    }
  }
  crew->Lease(true);
  return crew;
}

void GiveBack(Crew* crew) {
  crew->Lease(false);
  Crews& crews = *gCrews;
  std::lock_guard<std::mutex> lock(crews.mutex);
  crews.idle.push_back(crew);
}

}  // namespace

TeamThreads::TeamThreads(int threads) {
  if (threads <= 1) return;
  generation_ = ForkGeneration();
  crew_ = Lease();
  if (crew_ == nullptr) return;
  try {
    // The calling thread is one of them.
    size_ = 1 + crew_->Grow(threads - 1);
  } catch (...) {
    GiveBack(crew_);
    throw;
  }
}

TeamThreads::~TeamThreads() {
  // One leased before a fork stays with the parent.
  if (crew_ != nullptr && generation_ == ForkGeneration()) GiveBack(crew_);
}

bool TeamThreads::Share(int64_t count, int64_t piece,
                        void (*run)(void*, int, int64_t, int64_t) noexcept, void* context) const {
  if (crew_ == nullptr || generation_ != ForkGeneration()) return false;
  crew_->Share(size_ - 1, count, piece, run, context);
  return true;
}

}  // namespace velorin::platform
