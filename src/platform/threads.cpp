#include "platform/threads.h"
#include "platform/blas.h"
#include "platform/clock.h"
#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/proc_text.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velorin::platform {

namespace {

// The fork generation in which the calling thread was made ours; never one
// on the host's threads.
constexpr uint64_t kNotOwn = UINT64_MAX;
thread_local uint64_t tOwnSince = kNotOwn;

// The last refusals (see ThreadPolicy), and the gate. Made afresh in a
// child: none of the parent's starts is under way there.
struct Policy {
  std::mutex gate;
  std::atomic<int64_t> quiet_until{0};  // steady nanoseconds: no optional thread is tried before
  std::atomic<int64_t> quiet{0};        // how long the last refusal keeps them quiet
};
ForkFresh<Policy> gPolicy;

// After a refusal, optional threads are tried again this long after it,
// then twice as long after each refusal in a row, up to kMostQuiet: a
// limit that is lifted widens the teams within seconds, and one that stays
// costs a refused start now and then.
constexpr int64_t kFirstQuiet = 250'000'000;
constexpr int64_t kMostQuiet = 4'000'000'000;

#ifdef _OPENMP
// The runtime's process-wide settings, as a new thread of ours finds them
// (a thread of the host's may hold settings of its own, or be in a team a
// fork cut short); -1 until read. A child inherits them, as it does the
// runtime's own.
std::atomic<int> gThreadLimit{-1};
std::atomic<int> gMaxThreads{-1};

void ReadOpenMpSettings() {
  gThreadLimit.store(omp_get_thread_limit());
  gMaxThreads.store(omp_get_max_threads());
}

// One of the settings, read first where it was not (on a thread made for
// that where the caller is not ours); 0 (no bound) while it cannot be, for
// want of room for that thread.
int OpenMpSetting(const std::atomic<int>& setting) {
  if (setting.load() < 0) {
    if (OnOwnThread()) {
      ReadOpenMpSettings();
    } else {
      // No thread to be had: read another time.
      RoomClaim room;
      std::thread reader;
      if (NewThreadsWithRoom(1, room) == 1 && ThreadPolicy::Start([&] {
            reader = std::thread([] {
              if (PrepareThreadStorage()) OwnThread("velorin-setup");
            });
          })) {
        reader.join();
      }
    }
  }
  return std::max(setting.load(), 0);
}
#endif

}  // namespace

void OwnThread(const char* name) {
  tOwnSince = ForkGeneration();
  static_cast<void>(pthread_setname_np(pthread_self(), name));
#ifdef _OPENMP
  // Here, where it costs no thread of its own.
  if (gMaxThreads.load() < 0) ReadOpenMpSettings();
#endif
}

bool OnOwnThread() { return tOwnSince == ForkGeneration(); }

uint32_t HardwareThreads() {
  uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<uint32_t>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
#ifdef _OPENMP
  // OMP_THREAD_LIMIT bounds every thread of the process, the engine's own
  // included: a host running several processes side by side sets it.
  const int limit = OpenMpSetting(gThreadLimit);
  if (limit >= 1 && count > static_cast<uint32_t>(limit)) count = static_cast<uint32_t>(limit);
#endif
  return count;
}

uint32_t WorkerThreads() {
  const uint32_t hardware = HardwareThreads();
  uint32_t threads = hardware > 2 ? hardware - 2 : 1;
#ifdef _OPENMP
  // A bound, never more than the user allows (OMP_NUM_THREADS).
  const int allowed = OpenMpSetting(gMaxThreads);
  if (allowed >= 1 && static_cast<uint32_t>(allowed) < threads) threads = static_cast<uint32_t>(allowed);
#endif
  return threads;
}

namespace {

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

std::mutex& ThreadPolicy::Gate() { return gPolicy->gate; }

bool ThreadPolicy::Paused() { return SteadyNanoseconds() < gPolicy->quiet_until.load(); }

void ThreadPolicy::NoteRefused() {
  Policy& policy = *gPolicy;
  const int64_t quiet = std::clamp(policy.quiet.load() * 2, kFirstQuiet, kMostQuiet);
  policy.quiet.store(quiet);
  policy.quiet_until.store(SteadyNanoseconds() + quiet);
}

void ThreadPolicy::NoteStarted() {
  Policy& policy = *gPolicy;
  policy.quiet.store(0);
  policy.quiet_until.store(0);
}

namespace {

// Waits until the kernel no longer counts the ended threads `tids` against
// a limit on tasks: a joined thread's task may still count for a moment,
// until the kernel lets it go, and it leaves /proc/self/task only after
// that. How many of them are still there after a brief wait (one whose
// number a new thread took at once among them).
size_t Lingering(const std::vector<pid_t>& tids, size_t count) {
  struct stat info {};
  if (stat("/proc/self/task", &info) != 0) {
    // Nothing shows them go: a moment is what it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  const int64_t until = SteadyNanoseconds() + 100'000'000;
  char path[48];
  for (size_t k = 0; k < count;) {
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tids[k]));
    if (stat(path, &info) != 0) {
      ++k;
      continue;
    }
    if (SteadyNanoseconds() > until) return count - k;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return 0;
}

}  // namespace

size_t ThreadsThatStart(size_t wanted) {
  std::mutex mutex;
  std::condition_variable all_started;
  bool go = false;
  std::vector<std::thread> threads;
  std::vector<pid_t> tids;
  try {
    threads.reserve(wanted);
    tids.assign(wanted, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (size_t k = 0; k < wanted; ++k) {
    const bool started = ThreadPolicy::Start([&] {
      threads.emplace_back([&, k] {
        tids[k] = gettid();
        std::unique_lock<std::mutex> lock(mutex);
        all_started.wait(lock, [&] { return go; });
      });
    });
    if (!started) break;  // the limit: the ones started show the room
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  all_started.notify_all();
  for (std::thread& thread : threads) thread.join();
  const size_t started = threads.size();
  return started - Lingering(tids, started);
}

namespace {

// Whether pids.max of `folder` (a cgroup's path below the hierarchy's root,
// mounted at `mount` from `root`) or of a cgroup above it is a number.
bool PidsLimitAbove(const std::string& mount, const std::string& root, std::string folder) {
  if (root != "/" && folder.compare(0, root.size(), root) == 0) folder.erase(0, root.size());
  while (true) {
    const std::string limit = ReadKernelText((mount + folder + "/pids.max").c_str(), 64);
    if (!limit.empty() && limit.compare(0, 3, "max") != 0) return true;
    const size_t slash = folder.find_last_of('/');
    if (folder.empty() || slash == std::string::npos) return false;
    folder.erase(slash);
  }
}

}  // namespace

bool TaskLimitSet() {
  struct rlimit tasks {};
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY) {
    return true;
  }
  // The path of each hierarchy this process is in: "" for the unified one.
  std::istringstream own(ReadKernelText("/proc/self/cgroup"));
  std::string unified_path;
  std::string pids_path;
  bool in_unified = false;
  bool in_pids = false;
  for (std::string line; std::getline(own, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::istringstream names(controllers);
    bool pids = false;
    for (std::string name; std::getline(names, name, ',');) pids = pids || name == "pids";
    if (controllers.empty()) {
      in_unified = true;
      unified_path = line.substr(second + 1);
    } else if (pids) {
      in_pids = true;
      pids_path = line.substr(second + 1);
    }
  }
  std::istringstream mounts(ReadKernelText("/proc/self/mountinfo", 1024 * 1024));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    fields >> id >> parent >> device >> root >> mount_point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    const bool pids_mount = type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos;
    if (pids_mount && in_pids && PidsLimitAbove(mount_point, root, pids_path)) return true;
    if (type == "cgroup2" && in_unified && PidsLimitAbove(mount_point, root, unified_path)) {
      return true;
    }
  }
  return false;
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
