// OpenMP teams and forks: once a team may have started, no child of a later
// fork, nor any child of that child, starts one; its loops run on the
// calling thread and cover every item. And the loops' exceptions reach
// their callers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

void StartATeam() {
  ASSERT_GT(OpenMpThreadsWithRoom(4), 1);
  int slots = 0;
  ASSERT_TRUE(EveryItemOnce(4, Schedule::kDynamic, 4, &slots));
}

TEST(OpenMpTeams, AChildForkedAfterATeamAndItsChildrenRunLoopsOnTheirOwnThread) {
  StartATeam();
  EXPECT_TRUE(OpenMpTeamsAllowed());
  EXPECT_TRUE(HoldsInAChild([] { return BarredFromTeams() && HoldsInAChild(BarredFromTeams); }));
  // The parent keeps its teams.
  EXPECT_EQ(OpenMpThreadsWithRoom(4), 4);
  EXPECT_TRUE(EveryItemOnce(4, Schedule::kStatic, 4));
}

TEST(OpenMpTeams, ATeamOnAnotherThreadBarsTheChildOfAnyThread) {
  std::thread([] { StartATeam(); }).join();
  EXPECT_TRUE(HoldsInAChild(BarredFromTeams));
  bool barred = false;
  std::thread([&] { barred = HoldsInAChild(BarredFromTeams); }).join();
  EXPECT_TRUE(barred);
}

TEST(OpenMpTeams, AChildForkedBeforeAnyTeamMayStartTeamsButNotItsChildren) {
  // Run alone, as CTest runs each case, this process has started no team.
  if (!HoldsInAChild(OpenMpTeamsAllowed)) GTEST_SKIP() << "a team started before";
  EXPECT_TRUE(HoldsInAChild([] {
    int slots = 0;
    return OpenMpTeamsAllowed() && OpenMpThreadsWithRoom(4) == 4 &&
           EveryItemOnce(4, Schedule::kStatic, 4, &slots) && slots == 4 &&
           HoldsInAChild(BarredFromTeams);
  }));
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
