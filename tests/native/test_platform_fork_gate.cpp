// The gate between forks and the threads inside library calls: a fork waits
// only for the calls in flight, and the child finds every hold free; and the
// process-wide locks and condition variables a child gets afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fork.h"

namespace velorin::platform {
namespace {

using std::chrono::milliseconds;

TEST(ForkGate, AForkPassesThreadsWhoseLibraryCallsOverlapWithoutEnd) {
  // Each thread is inside a call nearly all the time, and the calls of three
  // threads overlap: a gate that lets new calls in while a fork waits never
  // lets the fork through until they stop.
  std::atomic<bool> stop{false};
  std::atomic<bool> gave_up{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::this_thread::sleep_for(milliseconds(10 * t));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.load()) {
        if (std::chrono::steady_clock::now() > end) {
          gave_up.store(true);
          return;
        }
        const HoldOffFork hold;
        ++calls;
        std::this_thread::sleep_for(milliseconds(30));
      }
    });
  }
  while (calls.load() < 6) std::this_thread::sleep_for(milliseconds(5));
  const uint64_t generation = ForkGeneration();
  const pid_t pid = fork();
  if (pid == 0) {
    // Alone here: every hold is free, and the child knows it was forked.
    bool ok = ForkGeneration() == generation + 1;
    {
      const HoldOffFork hold;
      ForkSafeMutex mutex;
      const std::lock_guard<ForkSafeMutex> lock(mutex);
    }
    _exit(ok ? 0 : 1);
  }
  const bool threads_were_still_working = !gave_up.load();
  const int calls_at_fork = calls.load();
  // The calls go on in the parent after the fork.
  while (calls.load() < calls_at_fork + 3 && !gave_up.load()) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(threads_were_still_working);
  EXPECT_FALSE(gave_up.load());
}

TEST(ForkGate, ADrainingForkTurnsAwayLibraryCallsButNotBriefLocks) {
  DrainBeforeFork();
  std::atomic<bool> called{false};
  std::thread library([&] {
    const HoldOffFork hold;
    called.store(true);
  });
  // A brief lock may be taken under locks the forking thread waits for.
  ForkSafeMutex mutex;
  std::thread brief([&] { const std::lock_guard<ForkSafeMutex> lock(mutex); });
  brief.join();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(called.load());
  EndDrainAfterFork();
  library.join();
  EXPECT_TRUE(called.load());
}

TEST(ForkGate, AThreadInsideAHoldTakesMoreWhileAForkDrains) {
  ForkSafeMutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<bool> drained{false};
  std::atomic<bool> nested{false};
  std::thread holder([&] {
    const std::lock_guard<ForkSafeMutex> lock(mutex);
    inside.store(true);
    // Wait until the drain has begun and waits for this thread.
    std::this_thread::sleep_for(milliseconds(200));
    {
      const HoldOffFork hold;  // would wait for the fork that waits for it
      nested.store(true);
    }
    EXPECT_FALSE(drained.load());
  });
  while (!inside.load()) std::this_thread::sleep_for(milliseconds(1));
  DrainBeforeFork();
  drained.store(true);
  EXPECT_TRUE(nested.load());
  EndDrainAfterFork();
  holder.join();
}

// Held by a thread of the parent across the fork, and waited on by others.
ForkFresh<std::mutex> gHeld;
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  int value = 0;
};
ForkFresh<Signal> gSignal;

TEST(ForkFresh, AChildFindsLocksFreeAndConditionsWithoutWaitersAndExits) {
  std::atomic<int> waiting{0};
  std::atomic<bool> holding{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(gSignal->mutex);
      ++waiting;
      gSignal->changed.wait(lock, [] { return gSignal->value != 0; });
    });
  }
  threads.emplace_back([&] {
    const std::lock_guard<std::mutex> lock(*gHeld);
    holding.store(true);
    while (gSignal->value == 0) std::this_thread::sleep_for(milliseconds(5));
  });
  while (waiting.load() < 3 || !holding.load()) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));  // the waiters are inside their waits
  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = gHeld->try_lock();
    if (ok) gHeld->unlock();
    {
      std::unique_lock<std::mutex> lock(gSignal->mutex);
      gSignal->value = 2;
      gSignal->changed.notify_all();
      ok = ok && gSignal->changed.wait_for(lock, milliseconds(1), [] { return gSignal->value == 2; });
    }
    // The exit handlers run: a destroyed copy that still listed the parent's
    // waiters would wait for them for ever.
    std::exit(ok ? 0 : 1);
  }
  {
    const std::lock_guard<std::mutex> lock(gSignal->mutex);
    gSignal->value = 1;
  }
  gSignal->changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child hung";
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velorin::platform
