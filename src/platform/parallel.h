// Loops over independent items on OpenMP teams, started only on threads of
// the module's own (OwnThread, threads.h): from any other thread a loop is
// handed to a thread of ours that starts its teams (a launcher), while the
// caller waits. Each launcher keeps its pool between loops; callers on
// several threads at once each have one of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "platform/threads.h"

namespace velorin::platform {

enum class Schedule {
  kStatic,   // one contiguous block of items per thread
  kDynamic,  // `chunk` items at a time, to whichever thread is free
};

class TeamLauncher;

// The threads of one piece of work's loops: where the caller is not one of
// ours, a launcher leased for as long as this lives.
class TeamThreads {
 public:
  // At most `threads`, as many as OpenMpThreadsWithRoom grants on the
  // thread that starts the teams; one where no team can be had (no room for
  // a launcher, a build without OpenMP).
  explicit TeamThreads(int threads);
  ~TeamThreads();
  TeamThreads(const TeamThreads&) = delete;
  TeamThreads& operator=(const TeamThreads&) = delete;

  int size() const { return size_; }

  // Runs body(item, slot) for every item in [0, count) on up to size()
  // threads; `slot` is the running thread's index, below size(). On one
  // thread the loop runs here, the runtime untouched. An exception thrown by
  // an item is thrown here once the items already started have ended; no
  // item starts after it.
  template <class Body>
  void For(int64_t count, Schedule schedule, int64_t chunk, Body&& body) const;

 private:
  // Runs region(context) where the teams start; false, with nothing run,
  // where they cannot (the launcher was left behind by a fork).
  bool Start(void (*region)(void*), void* context) const;

  TeamLauncher* launcher_ = nullptr;  // leased; null on a thread of ours
  uint64_t generation_ = 0;           // the fork generation it was leased in
  int size_ = 1;
};

template <class Body>
void TeamThreads::For(int64_t count, Schedule schedule, int64_t chunk, Body&& body) const {
#ifdef _OPENMP
  if (size_ > 1 && count > 1) {
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the item that set `failed`
    const auto run = [&](int64_t item, int slot) {
      if (failed.load(std::memory_order_relaxed)) return;
      try {
        body(item, slot);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    };
    const int team = size_;
    auto region = [&] {
#pragma omp parallel num_threads(team)
      {
        const int slot = omp_get_thread_num();
        if (schedule == Schedule::kStatic) {
#pragma omp for schedule(static)
          for (int64_t item = 0; item < count; ++item) run(item, slot);
        } else {
#pragma omp for schedule(dynamic, chunk)
          for (int64_t item = 0; item < count; ++item) run(item, slot);
        }
      }
    };
    using Region = decltype(region);
    if (Start([](void* context) { (*static_cast<Region*>(context))(); }, &region)) {
      if (failure) std::rethrow_exception(failure);
      return;
    }
  }
#endif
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
