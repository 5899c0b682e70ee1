// Loops over independent items, shared between the calling thread and a
// crew of helper threads the module started itself (ThreadPolicy,
// threads.h): a helper that cannot start narrows the loop, and no runtime
// is ever asked for a thread whose refusal would end the process. Each
// caller leases a crew for the length of a piece of work; callers on
// several threads at once each have one of their own. A crew's helpers
// wait between loops and end once idle for a while.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "platform/threads.h"

namespace velorin::platform {

enum class Schedule {
  kStatic,   // as many contiguous blocks of items as threads
  kDynamic,  // `chunk` items at a time
};
// Either way each piece goes to whichever thread asks next: a thread that
// comes late, or not at all, holds back none.

class Crew;

// The threads of one piece of work's loops: the calling thread and the
// helpers of a crew leased for as long as this lives.
class TeamThreads {
 public:
  // At most `threads`, the calling one included: fewer where helpers
  // cannot start (no room for them, a limit on tasks, a refusal a moment
  // ago); one where none can.
  explicit TeamThreads(int threads);
  ~TeamThreads();
  TeamThreads(const TeamThreads&) = delete;
  TeamThreads& operator=(const TeamThreads&) = delete;

  int size() const { return size_; }

  // Runs body(item, slot) for every item in [0, count) on up to size()
  // threads; `slot` is the running thread's index, below size(), 0 on the
  // calling thread. On one thread the loop runs here alone. An exception thrown by an item is thrown here once the items
  // already started have ended; no item starts after it.
  template <class Body>
  void For(int64_t count, Schedule schedule, int64_t chunk, Body&& body) const;

 private:
  // Calls run(context, slot, begin, end) for every piece [begin, end) of
  // [0, count), `piece` items long but the last, each on one of size()
  // threads (slot 0: the calling thread), and returns once all have ended;
  // false, with nothing run, where the crew was left behind by a fork.
  bool Share(int64_t count, int64_t piece, void (*run)(void*, int, int64_t, int64_t) noexcept,
             void* context) const;

  Crew* crew_ = nullptr;      // leased
  uint64_t generation_ = 0;           // the fork generation it was leased in
  int size_ = 1;
};

template <class Body>
void TeamThreads::For(int64_t count, Schedule schedule, int64_t chunk, Body&& body) const {
  if (size_ > 1 && count > 1) {
    // Static: as many blocks as threads, each to whichever thread comes.
    const int64_t piece =
        schedule == Schedule::kStatic ? (count - 1) / size_ + 1 : std::max<int64_t>(chunk, 1);
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the item that set `failed`
    auto run = [&](int slot, int64_t begin, int64_t end) noexcept {
      for (int64_t item = begin; item < end && !failed.load(std::memory_order_relaxed); ++item) {
        try {
          body(item, slot);
        } catch (...) {
          if (!failed.exchange(true)) failure = std::current_exception();
        }
      }
    };
    using Run = decltype(run);
    if (Share(count, piece,
              [](void* context, int slot, int64_t begin, int64_t end) noexcept {
                (*static_cast<Run*>(context))(slot, begin, end);
              },
              &run)) {
      if (failure) std::rethrow_exception(failure);
      return;
    }
  }
  static_cast<void>(schedule);
  static_cast<void>(chunk);
  for (int64_t item = 0; item < count; ++item) body(item, 0);
}

// One loop on threads of its own (TeamThreads).
template <class Body>
void ParallelFor(int threads, int64_t count, Schedule schedule, int64_t chunk, Body&& body) {
  const TeamThreads team(count > 1 ? threads : 1);
  team.For(count, schedule, chunk, std::forward<Body>(body));
}

}  // namespace velorin::platform
