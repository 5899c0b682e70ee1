// OpenMP teams start only on threads of ours: a caller's loops go to a
// launcher of its own, several callers at once run side by side, and a
// child of a fork starts its teams on fresh launchers, whatever the forking
// thread's own OpenMP code did before. Other code's pools and their
// threadprivate data come through our loops and the forks untouched. And the
// loops' exceptions reach their callers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/parallel.h"
#include "platform/threads.h"

namespace velorin::platform {
namespace {

constexpr int64_t kItems = 10000;

// Whether `check` holds in a child of fork that ends within its alarm.
bool HoldsInAChild(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a child that hangs ends here
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What one loop of a caller saw.
struct Loop {
  bool every_item_once = true;
  int slots = 0;          // distinct slots that ran items
  pid_t first = 0;        // the thread of slot 0, which started the team
  bool first_ours = true;  // slot 0 ran on a thread of ours
};

// A loop over kItems items on `threads` threads; `at_first` runs once on
// slot 0, before its items.
Loop RunLoop(int threads, Schedule schedule, const std::function<void()>& at_first = nullptr) {
  std::vector<std::atomic<int>> runs(kItems);
  std::vector<std::atomic<bool>> slots(static_cast<size_t>(threads));
  std::atomic<bool> out_of_range{false};
  std::atomic<bool> first_seen{false};
  Loop loop;
  ParallelFor(threads, kItems, schedule, 16, [&](int64_t item, int slot) {
    ++runs[static_cast<size_t>(item)];
    if (slot < 0 || slot >= threads) {
      out_of_range.store(true);
      return;
    }
    slots[static_cast<size_t>(slot)].store(true);
    if (slot == 0 && !first_seen.exchange(true)) {
      loop.first = gettid();
      loop.first_ours = OnOwnThread();
      if (at_first) at_first();
    }
  });
  for (const auto& slot : slots) loop.slots += slot.load() ? 1 : 0;
  for (const auto& count : runs) loop.every_item_once = loop.every_item_once && count.load() == 1;
  loop.every_item_once = loop.every_item_once && !out_of_range.load();
  return loop;
}

#ifdef _OPENMP
// A team of four of ours, every thread of it at work, started by a thread
// of ours, not the caller; and a loop handed out a chunk at a time.
bool StartsTeams() {
  const Loop loop = RunLoop(4, Schedule::kStatic);
  return loop.every_item_once && loop.slots == 4 && loop.first != gettid() && loop.first_ours &&
         RunLoop(4, Schedule::kDynamic).every_item_once;
}

TEST(OpenMpTeams, NoneStartsOnAThreadNotOurs) {
  EXPECT_FALSE(OnOwnThread());
  EXPECT_EQ(OpenMpThreadsWithRoom(4), 1);
  EXPECT_TRUE(StartsTeams());
  bool ours = false;
  int granted = 0;
  std::thread([&] {
    ASSERT_TRUE(PrepareThreadStorage());
    OwnThread("test-own");
    ours = OnOwnThread();
    granted = OpenMpThreadsWithRoom(4);
  }).join();
  EXPECT_TRUE(ours);
  EXPECT_EQ(granted, 4);
}

TEST(OpenMpTeams, CallersAtOnceEachStartTheirTeamsOnALauncherOfTheirOwn) {
  constexpr int kCallers = 4;
  std::atomic<int> arrived{0};
  std::atomic<bool> all_met{true};
  std::vector<Loop> loops(kCallers);
  std::vector<pid_t> callers(kCallers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      callers[static_cast<size_t>(c)] = gettid();
      // Every team waits at its first item until all four run at once.
      loops[static_cast<size_t>(c)] = RunLoop(4, Schedule::kStatic, [&] {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < kCallers) {
          if (std::chrono::steady_clock::now() > until) {
            all_met.store(false);
            return;
          }
          std::this_thread::yield();
        }
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(all_met.load());
  std::set<pid_t> firsts;
  for (int c = 0; c < kCallers; ++c) {
    const Loop& loop = loops[static_cast<size_t>(c)];
    EXPECT_TRUE(loop.every_item_once) << c;
    EXPECT_TRUE(loop.first_ours) << c;
    EXPECT_NE(loop.first, callers[static_cast<size_t>(c)]) << c;
    firsts.insert(loop.first);
  }
  EXPECT_EQ(firsts.size(), static_cast<size_t>(kCallers));
}

TEST(OpenMpTeams, AChildStartsTeamsOnLaunchersOfItsOwnAndItsParentKeepsItsOwn) {
  const Loop before = RunLoop(4, Schedule::kStatic);
  ASSERT_TRUE(before.every_item_once);
  ASSERT_EQ(before.slots, 4);
  EXPECT_TRUE(HoldsInAChild([] { return StartsTeams() && HoldsInAChild(StartsTeams); }));
  // The parent's launcher and its pool are where they were.
  const Loop after = RunLoop(4, Schedule::kStatic);
  EXPECT_EQ(after.first, before.first);
  EXPECT_EQ(after.slots, 4);
  // Forked from a thread that is not the launcher's caller alike.
  bool held = false;
  std::thread([&] { held = HoldsInAChild(StartsTeams); }).join();
  EXPECT_TRUE(held);
}

// A team of four of other code on the same runtime, started by the calling
// thread: how many threads took part.
int OthersTeam() {
  std::atomic<int> threads{0};
#pragma omp parallel num_threads(4)
  ++threads;
  return threads.load();
}

// The runtime keeps a pool per thread that started a team, which a child
// inherits without its threads: other code's team on the forking thread, in
// the child, is that code's to avoid; ours start on new threads.
TEST(OpenMpTeams, AChildForkedAfterOtherCodesTeamOnTheForkingThreadStartsOurs) {
  ASSERT_EQ(OthersTeam(), 4);
  EXPECT_TRUE(HoldsInAChild([] { return StartsTeams() && HoldsInAChild(StartsTeams); }));
  // While another thread runs other code's teams as the fork comes, from a
  // thread that never started one: in the child, other code starts them too.
  std::atomic<bool> stop{false};
  std::thread others([&] {
    while (!stop.load()) OthersTeam();
  });
  bool both = true;
  for (int fork = 0; fork < 8; ++fork) {
    std::thread([&] {
      both = both && HoldsInAChild([] { return StartsTeams() && OthersTeam() == 4; });
    }).join();
  }
  stop.store(true);
  others.join();
  EXPECT_TRUE(both);
}

TEST(OpenMpTeams, AChildForkedFromInsideOtherCodesTeamStartsOurs) {
  bool started = false;
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 0) {
      started = HoldsInAChild([] { return StartsTeams() && HoldsInAChild(StartsTeams); });
    }
  }
  EXPECT_TRUE(started);
}

// Other code's data kept per thread of its pool: each call adds one on
// every thread of a team of four and returns the sum.
int gCounter = 0;
#pragma omp threadprivate(gCounter)
int Bump() {
  int sum = 0;
#pragma omp parallel num_threads(4) reduction(+ : sum)
  sum += ++gCounter;
  return sum;
}

TEST(OpenMpTeams, OtherCodesThreadprivateDataOutlivesOurLoopsAndForks) {
  std::vector<int> sums;
  for (int call = 1; call <= 8; ++call) {
    if (call == 5) {
      EXPECT_TRUE(StartsTeams());
      EXPECT_TRUE(HoldsInAChild([] { return true; }));
    }
    sums.push_back(Bump());
  }
  EXPECT_EQ(sums, (std::vector<int>{4, 8, 12, 16, 20, 24, 28, 32}));
}
#endif

TEST(ParallelFor, AnItemsExceptionReachesTheCaller) {
  for (const int threads : {1, 4}) {
    for (const Schedule schedule : {Schedule::kStatic, Schedule::kDynamic}) {
      std::atomic<int64_t> ran{0};
      try {
        ParallelFor(threads, kItems, schedule, 4, [&](int64_t item, int) {
          ++ran;
          if (item == 10) throw std::out_of_range("item 10");
        });
        ADD_FAILURE() << threads << " threads: no exception";
      } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "item 10");
      }
      // On one thread no item starts after it.
      if (threads == 1) {
        EXPECT_EQ(ran.load(), 11);
      }
    }
  }
}

}  // namespace
}  // namespace velorin::platform
