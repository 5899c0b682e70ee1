#include "platform/threads.h"
#include "platform/blas.h"
#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/proc_text.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velorin::platform {

namespace {

constexpr uint64_t kNoTeams = UINT64_MAX;
// Never a fork generation: no team may start in this process.
constexpr uint64_t kBarred = UINT64_MAX - 1;

// The fork generation in which a team could first start; a child inherits
// it with a later generation of its own, and so starts none, unless the fork
// released the forking thread's pool. Set before any such team starts.
std::atomic<uint64_t> gTeamsSince{kNoTeams};

// The largest team this thread has started in a generation: its threads
// wait for the next one. Each thread that starts a team has a pool of its
// own (the runtime's), which ends with it; a child of a fork has none.
struct Teams {
  uint64_t generation = 0;
  int started = 1;
};
thread_local Teams tTeams;

// What the fork under way on this thread leaves its child; the child,
// whose one thread this one's copy is, reads it first thing.
enum class ChildTeams { kAsParent, kFree, kBarred };
thread_local ChildTeams tChildTeams = ChildTeams::kAsParent;

// Readies a team of more than one thread: false where none may start.
bool AllowTeams() {
  const uint64_t generation = ForkGeneration();
  uint64_t since = kNoTeams;
  // On failure `since` holds the generation that came first.
  return gTeamsSince.compare_exchange_strong(since, generation) || since == generation;
}

#ifdef _OPENMP
// One of the runtime's settings, read where the runtime may be entered, and
// as last read there otherwise (0: never read, no bound).
int OpenMpSetting(int (*read)(), std::atomic<int>& last) {
  if (OpenMpTeamsAllowed()) last.store(read());
  return last.load();
}
std::atomic<int> gThreadLimit{0};
std::atomic<int> gMaxThreads{0};
#endif

}  // namespace

bool OpenMpTeamsAllowed() {
  const uint64_t since = gTeamsSince.load();
  return since == kNoTeams || since == ForkGeneration();
}

namespace {

// GNU's runtime keeps the pool of a thread that started a team across a
// fork, without its threads: the child's next team, ours or the host's,
// waits for them for ever. Released here, before the fork, the pool is
// made afresh by whichever team comes next, in the child as in the parent.
void ReleasePoolBeforeFork() {
  tChildTeams = ChildTeams::kAsParent;
#ifdef VELORIN_OPENMP_PAUSE
  // Where teams are barred the runtime is never entered: the pool it would
  // release waits for threads that are not there.
  if (!OpenMpTeamsAllowed()) return;
  // Inside a team nothing can be released: the child would be in it alone.
  if (omp_get_level() > 0 || omp_pause_resource_all(omp_pause_hard) != 0) {
    tChildTeams = ChildTeams::kBarred;
    return;
  }
  tTeams = Teams{ForkGeneration(), 1};
  tChildTeams = ChildTeams::kFree;
#endif
}

void SettleTeamsInChild() {
  if (tChildTeams == ChildTeams::kFree) gTeamsSince.store(kNoTeams);
  if (tChildTeams == ChildTeams::kBarred) gTeamsSince.store(kBarred);
  tChildTeams = ChildTeams::kAsParent;
}

const bool gReleasedAtFork = [] {
  AtFork(ReleasePoolBeforeFork, nullptr, SettleTeamsInChild);
  return true;
}();

}  // namespace

uint32_t HardwareThreads() {
  uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<uint32_t>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
#ifdef _OPENMP
  // OMP_THREAD_LIMIT bounds every thread of the process, the engine's own
  // included: a host running several processes side by side sets it.
  const int limit = OpenMpSetting(omp_get_thread_limit, gThreadLimit);
  if (limit >= 1 && count > static_cast<uint32_t>(limit)) count = static_cast<uint32_t>(limit);
#endif
  return count;
}

uint32_t WorkerThreads() {
  const uint32_t hardware = HardwareThreads();
  uint32_t threads = hardware > 2 ? hardware - 2 : 1;
#ifdef _OPENMP
  // A bound, never more than the user allows (OMP_NUM_THREADS).
  const int allowed = OpenMpSetting(omp_get_max_threads, gMaxThreads);
  if (allowed >= 1 && static_cast<uint32_t>(allowed) < threads) threads = static_cast<uint32_t>(allowed);
#endif
  return threads;
}

namespace {

// OMP_STACKSIZE ("size", "sizeB", "sizeK", "sizeM", "sizeG"; kilobytes when
// bare), else the default stack; with the guard page.
uint64_t OpenMpStackBytes() {
  const uint64_t fallback = ThreadStackBytes();
  const char* text = std::getenv("OMP_STACKSIZE");
  if (text == nullptr) return fallback;
  uint64_t value = 0;
  const char* p = text;
  while (*p == ' ') ++p;
  for (; *p >= '0' && *p <= '9' && value < (uint64_t{1} << 40); ++p) value = value * 10 + (*p - '0');
  while (*p == ' ') ++p;
  int shift = 10;
  switch (*p) {
    case 'b': case 'B': shift = 0; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: break;
  }
  return std::max(fallback, (value << shift) + 4096);
}

uint64_t ThreadsWithRoom(uint64_t wanted, uint64_t stack_bytes, RoomClaim& claim,
                         RoomClaim* kept) {
  const bool helpers = kept != nullptr;
  // Beyond its stack, a new thread allocates its blocks of the loaded
  // modules' thread-local storage and its first heap: the loader ends the
  // process when that fails.
  constexpr uint64_t kMargin = uint64_t{4} << 20;
  constexpr uint64_t kPerThread = uint64_t{1} << 20;
  // A helper's first allocation reserves a heap of its own (64 MiB of
  // address space with glibc, little of it written). A thread runs without
  // that heap (the allocator then shares another's): only helpers count it.
  constexpr uint64_t kThreadHeap = uint64_t{64} << 20;
  const uint64_t heap = helpers && AddressSpaceLimited() ? kThreadHeap : 0;
  // Helpers must also leave room for the work they share: a BLAS work
  // buffer for each, which its calls claim when they come.
  const uint64_t work = helpers ? kBlasBufferBytes : 0;
  return ClaimRoom(wanted, stack_bytes + kPerThread + heap, claim, work, kMargin, kept);
}

}  // namespace

uint64_t NewThreadsWithRoom(uint64_t wanted, RoomClaim& claim, uint64_t stack_bytes) {
  return ThreadsWithRoom(wanted, stack_bytes, claim, nullptr);
}

uint64_t NewHelperThreadsWithRoom(uint64_t wanted, RoomClaim& claim, RoomClaim& kept,
                                  uint64_t stack_bytes) {
  return ThreadsWithRoom(wanted, stack_bytes, claim, &kept);
}

int OpenMpThreadsWithRoom(int threads) {
  Teams& teams = tTeams;
  if (threads > 1 && !OpenMpTeamsAllowed()) return 1;
  const uint64_t generation = ForkGeneration();
  if (teams.generation != generation) teams = Teams{generation, 1};
  if (threads <= teams.started) return threads;
  // The pool's threads wait idle between teams: what they keep for their
  // work is kept only while they start.
  RoomClaim claim;
  RoomClaim kept;
  const uint64_t more = NewHelperThreadsWithRoom(
      static_cast<uint64_t>(threads - teams.started), claim, kept, OpenMpStackBytes());
  if (more == 0) return teams.started;
  if (!AllowTeams()) return 1;
  const int team = teams.started + static_cast<int>(more);
#ifdef _OPENMP
  // Started now, while their room is held: each makes its storage and
  // heap, then waits in the pool for the team it was started for.
#pragma omp parallel num_threads(team)
  static_cast<void>(PrepareThreadStorage());
#endif
  teams.started = team;
  return team;
}

uint32_t RunnableThreads() {
  // "0.52 0.58 0.59 3/187 1234": the fourth field is runnable/existing.
  const std::string loadavg = ReadKernelText("/proc/loadavg");
  if (loadavg.empty()) return 0;
  const char* text = loadavg.c_str();
  const char* p = text;
  for (int field = 0; field < 3; ++field) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  uint32_t count = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9' && count < 100000000; ++p) {
    count = count * 10 + static_cast<uint32_t>(*p - '0');
    digits = true;
  }
  return digits && *p == '/' ? count : 0;
}

uint32_t RunnableThreadsOfProcess() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  uint32_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    // "tid (name) S ...": the state follows the last ')', as the name may hold any.
    const std::string stat = ReadKernelText(path.c_str());
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
        stat[close_paren + 2] == 'R') {
      ++count;
    }
  }
  closedir(tasks);
  return count;
}

}  // namespace velorin::platform
