// Loops over independent items on OpenMP teams, which start only where
// OpenMpThreadsWithRoom lets them (threads.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "platform/threads.h"

namespace velorin::platform {

enum class Schedule {
  kStatic,   // one contiguous block of items per thread
  kDynamic,  // `chunk` items at a time, to whichever thread is free
};

// Runs body(item, slot) for every item in [0, count) on up to `threads`
// threads, as many as OpenMpThreadsWithRoom grants; `slot` is the running
// thread's index, below `threads`. On one thread the loop runs here, the
// runtime untouched. An exception thrown by an item is thrown here once the
// items already started have ended; no item starts after it.
template <class Body>
void ParallelFor(int threads, int64_t count, Schedule schedule, int64_t chunk, Body&& body) {
  const int team = threads > 1 && count > 1 ? OpenMpThreadsWithRoom(threads) : 1;
#ifdef _OPENMP
  if (team > 1) {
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
    if (failure) std::rethrow_exception(failure);
    return;
  }
#endif
  static_cast<void>(schedule);
  static_cast<void>(chunk);
  for (int64_t item = 0; item < count; ++item) body(item, 0);
}

}  // namespace velorin::platform
