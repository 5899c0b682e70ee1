// Loops run on helper threads of ours: a caller takes a share of its loops
// and hands the rest to a crew of its own, several callers at once run side
// by side, a child of a fork starts fresh crews whatever the forking
// thread's own OpenMP code did before, and helpers idle for a while end.
// Other code's OpenMP pools and their threadprivate data come through our
// loops and the forks untouched. And the loops' exceptions reach their
// callers.
#include <dirent.h>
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
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/parallel.h"
#include "platform/threads.h"

namespace velorin::platform {
namespace {

constexpr int64_t kItems = 10000;

// Threads of this process now.
int ProcessThreads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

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

// Waits until `count` has reached `wanted`; false after 20 s.
bool Meet(std::atomic<int>& count, int wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < wanted) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What one loop of a caller saw.
struct Loop {
  bool every_item_once = true;
  bool all_met = true;         // every slot's thread ran items at the same time
  bool caller_first = false;   // slot 0 ran on the calling thread
  pid_t second = 0;            // the thread of slot 1, which started the team
  bool second_ours = false;    // slot 1 ran on a thread of ours
};

// A loop over kItems items on `threads` threads, each of which waits at
// its first item until all have come (a team may otherwise end before its
// last threads wake); `at_second` runs then on slot 1.
Loop RunLoop(int threads, Schedule schedule, const std::function<void()>& at_second = nullptr) {
  std::vector<std::atomic<int>> runs(kItems);
  std::vector<std::atomic<bool>> slots(static_cast<size_t>(threads));
  std::atomic<int> arrived{0};
  std::atomic<bool> out_of_range{false};
  std::atomic<bool> missed{false};
  const pid_t caller = gettid();
  Loop loop;
  ParallelFor(threads, kItems, schedule, 16, [&](int64_t item, int slot) {
    ++runs[static_cast<size_t>(item)];
    if (slot < 0 || slot >= threads) {
      out_of_range.store(true);
      return;
    }
    if (slots[static_cast<size_t>(slot)].exchange(true)) return;
    ++arrived;
    if (!Meet(arrived, threads)) missed.store(true);
    if (slot == 0) loop.caller_first = gettid() == caller;
    if (slot == 1) {
      loop.second = gettid();
      loop.second_ours = OnOwnThread();
      if (at_second) at_second();
    }
  });
  for (const auto& count : runs) loop.every_item_once = loop.every_item_once && count.load() == 1;
  loop.every_item_once = loop.every_item_once && !out_of_range.load();
  loop.all_met = !missed.load() && arrived.load() == threads;
  return loop;
}

// A team of four, every thread of it at work: the caller takes items, and
// helpers of ours the others; a loop of either schedule.
bool StartsTeams() {
  for (const Schedule schedule : {Schedule::kStatic, Schedule::kDynamic}) {
    const Loop loop = RunLoop(4, schedule);
    if (!(loop.every_item_once && loop.all_met && loop.caller_first && loop.second_ours)) {
      return false;
    }
  }
  return true;
}

TEST(LoopCrews, LoopsOfHostThreadsAndOfOursRunOnHelpersOfOurs) {
  EXPECT_FALSE(OnOwnThread());
  EXPECT_TRUE(StartsTeams());
  bool started = false;
  std::thread([&] {
    ASSERT_TRUE(PrepareThreadStorage());
    OwnThread("test-own");
    started = OnOwnThread() && StartsTeams();
  }).join();
  EXPECT_TRUE(started);
}

// Loops of two after a loop of four keep its helpers, and a loop of four
// after them starts no thread.
TEST(LoopCrews, ANarrowerLoopKeepsTheHelpersOfAWiderOne) {
  std::vector<int> threads;
  std::vector<bool> in_range;
  std::thread([&] {
    ASSERT_TRUE(PrepareThreadStorage());
    OwnThread("test-own");
    for (const int width : {4, 2, 2, 4}) {
      std::atomic<bool> out_of_range{false};
      ParallelFor(width, kItems, Schedule::kStatic, 0, [&](int64_t, int slot) {
        if (slot < 0 || slot >= width) out_of_range.store(true);
      });
      // Were a narrower loop to let helpers go, they would end a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      threads.push_back(ProcessThreads());
      in_range.push_back(!out_of_range.load());
    }
  }).join();
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads, std::vector<int>(4, threads[0]));
  EXPECT_EQ(in_range, std::vector<bool>(4, true));
}

TEST(LoopCrews, CallersAtOnceEachHaveACrewOfTheirOwn) {
  constexpr int kCallers = 4;
  std::atomic<int> helpers_in{0};
  std::atomic<bool> all_met{true};
  std::vector<Loop> loops(kCallers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      // Every slot-1 helper waits until all four run at once.
      loops[static_cast<size_t>(c)] = RunLoop(4, Schedule::kStatic, [&] {
        ++helpers_in;
        if (!Meet(helpers_in, kCallers)) all_met.store(false);
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(all_met.load());
  std::set<pid_t> helpers;
  for (int c = 0; c < kCallers; ++c) {
    const Loop& loop = loops[static_cast<size_t>(c)];
    EXPECT_TRUE(loop.every_item_once) << c;
    EXPECT_TRUE(loop.all_met) << c;
    EXPECT_TRUE(loop.caller_first) << c;
    EXPECT_TRUE(loop.second_ours) << c;
    helpers.insert(loop.second);
  }
  EXPECT_EQ(helpers.size(), static_cast<size_t>(kCallers));
}

TEST(LoopCrews, AChildStartsCrewsOfItsOwnAndItsParentKeepsItsOwn) {
  const Loop before = RunLoop(4, Schedule::kStatic);
  ASSERT_TRUE(before.every_item_once);
  ASSERT_TRUE(before.all_met);
  const int threads = ProcessThreads();
  EXPECT_TRUE(HoldsInAChild([] { return StartsTeams() && HoldsInAChild(StartsTeams); }));
  // The parent's crew is where it was: its loop starts no thread.
  const Loop after = RunLoop(4, Schedule::kStatic);
  EXPECT_EQ(ProcessThreads(), threads);
  EXPECT_TRUE(after.all_met);
  // Forked from a thread that is not the crew's caller alike.
  bool held = false;
  std::thread([&] { held = HoldsInAChild(StartsTeams); }).join();
  EXPECT_TRUE(held);
}

#ifdef _OPENMP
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
#ifdef __SANITIZE_ADDRESS__
  // This sanitizer's allocator keeps no lock of its own across a fork: a
  // child forked while another thread allocates may find one held for ever.
  // The optimised build runs the rest (make test-native).
  GTEST_SKIP() << "forks while another thread allocates: not under AddressSanitizer";
#endif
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

// Helpers idle for a while end, and the next loop starts them again.
int Helpers() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      std::ifstream comm(path);
      std::string name;
      std::getline(comm, name);
      count += name == "velorin-team";
    }
    closedir(tasks);
  }
  return count;
}

TEST(LoopCrews, IdleHelpersEndAndComeBack) {
  const Loop first = RunLoop(4, Schedule::kStatic);
  ASSERT_TRUE(first.all_met);
  EXPECT_GE(Helpers(), 3);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(ThreadPolicy::kIdleNanoseconds) +
                     std::chrono::seconds(5);
  while (Helpers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Helpers(), 0);
  const Loop again = RunLoop(4, Schedule::kDynamic);
  EXPECT_TRUE(again.every_item_once && again.all_met && again.second_ours);
}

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
