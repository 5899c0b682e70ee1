// OpenMP teams and forks: a fork releases the forking thread's pool, so
// that the child starts teams as its parent did, ours and those of any other
// code on the runtime alike. Where it cannot (a fork from inside a team, a
// runtime without the release once a team may have started), no child of
// that fork, nor any child of that child, starts one; its loops run on the
// calling thread and cover every item. And the loops' exceptions reach
// their callers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <cstdint>
#include <functional>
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

// Every item once, on slots below `most`; the slots seen counted.
bool EveryItemOnce(int threads, Schedule schedule, int most, int* slots_seen = nullptr) {
  std::vector<std::atomic<int>> runs(kItems);
  std::vector<std::atomic<bool>> slots(static_cast<size_t>(most));
  std::atomic<bool> out_of_range{false};
  ParallelFor(threads, kItems, schedule, 16, [&](int64_t item, int slot) {
    ++runs[static_cast<size_t>(item)];
    if (slot < 0 || slot >= most) {
      out_of_range.store(true);
    } else {
      slots[static_cast<size_t>(slot)].store(true);
    }
  });
  int seen = 0;
  for (const auto& slot : slots) seen += slot.load() ? 1 : 0;
  if (slots_seen != nullptr) *slots_seen = seen;
  for (const auto& count : runs) {
    if (count.load() != 1) return false;
  }
  return !out_of_range.load();
}

// What a child barred from teams finds: none is granted, and loops of
// either schedule run whole on its one thread.
bool BarredFromTeams() {
  return !OpenMpTeamsAllowed() && OpenMpThreadsWithRoom(8) == 1 &&
         EveryItemOnce(8, Schedule::kStatic, 1) && EveryItemOnce(8, Schedule::kDynamic, 1);
}

// A team of four of ours, every thread of it at work.
bool StartsTeams() {
  int slots = 0;
  return OpenMpTeamsAllowed() && OpenMpThreadsWithRoom(4) == 4 &&
         EveryItemOnce(4, Schedule::kStatic, 4, &slots) && slots == 4;
}

void StartATeam() {
  ASSERT_GT(OpenMpThreadsWithRoom(4), 1);
  int slots = 0;
  ASSERT_TRUE(EveryItemOnce(4, Schedule::kDynamic, 4, &slots));
}

#ifdef VELORIN_OPENMP_PAUSE
constexpr bool kReleasedAtFork = true;
#else
constexpr bool kReleasedAtFork = false;
#endif

// What a child forked after a team finds, the pool released or not.
bool AsAfterATeam() { return kReleasedAtFork ? StartsTeams() : BarredFromTeams(); }

TEST(OpenMpTeams, AChildForkedAfterATeamAndItsChildrenStartTeamsWhereThePoolWasReleased) {
  StartATeam();
  EXPECT_TRUE(OpenMpTeamsAllowed());
  EXPECT_TRUE(HoldsInAChild([] {
    return AsAfterATeam() && HoldsInAChild(AsAfterATeam) && AsAfterATeam();
  }));
  // The parent keeps its teams, on a pool made afresh where it was released.
  EXPECT_TRUE(StartsTeams());
  EXPECT_TRUE(HoldsInAChild(AsAfterATeam));
}

TEST(OpenMpTeams, ATeamOnAnotherThreadLeavesTheChildOfAnyThreadAsAfterATeam) {
  std::thread([] { StartATeam(); }).join();
  EXPECT_TRUE(HoldsInAChild(AsAfterATeam));
  bool as_after = false;
  std::thread([&] { as_after = HoldsInAChild(AsAfterATeam); }).join();
  EXPECT_TRUE(as_after);
}

TEST(OpenMpTeams, AChildForkedBeforeAnyTeamMayStartTeamsAndItsChildrenAsAfterATeam) {
  // Run alone, as CTest runs each case, this process has started no team.
  if (!HoldsInAChild(OpenMpTeamsAllowed)) GTEST_SKIP() << "a team started before";
  EXPECT_TRUE(HoldsInAChild([] { return StartsTeams() && HoldsInAChild(AsAfterATeam); }));
}

#if defined(_OPENMP) && defined(VELORIN_OPENMP_PAUSE)
// A team of four started by other code on the same runtime, which our gate
// does not see: how many threads took part.
int OthersTeam() {
  std::atomic<int> threads{0};
#pragma omp parallel num_threads(4)
  ++threads;
  return threads.load();
}

// Bounded: a team that waits for threads of the parent ends the child by
// its alarm.
TEST(OpenMpTeams, OtherCodeOnTheRuntimeAndOursStartTeamsInAChildForkedAfterEithersTeam) {
  ASSERT_EQ(OthersTeam(), 4);
  EXPECT_TRUE(HoldsInAChild([] { return StartsTeams() && OthersTeam() == 4; }));
  EXPECT_TRUE(StartsTeams());
  EXPECT_TRUE(HoldsInAChild([] { return OthersTeam() == 4 && StartsTeams(); }));
  // Teams on another thread as the fork comes take nothing from the child.
  std::atomic<bool> stop{false};
  std::thread others([&] {
    while (!stop.load()) OthersTeam();
  });
  bool both = true;
  for (int fork = 0; fork < 8; ++fork) {
    both = both && HoldsInAChild([] { return OthersTeam() == 4 && StartsTeams(); });
  }
  stop.store(true);
  others.join();
  EXPECT_TRUE(both);
}

TEST(OpenMpTeams, AForkFromInsideATeamBarsTheChildAndItsChildren) {
  bool barred = false;
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 0) {
      barred = HoldsInAChild([] { return BarredFromTeams() && HoldsInAChild(BarredFromTeams); });
    }
  }
  EXPECT_TRUE(barred);
  // Out of the team, the next fork releases its pool again.
  EXPECT_TRUE(HoldsInAChild(StartsTeams));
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
