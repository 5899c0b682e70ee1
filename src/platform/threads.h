// Hardware threads of this process, and the threads the module makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "platform/memory.h"

namespace velorin::platform {

// CPUs this process may run on (its affinity mask, which also reflects container
// limits); the standard library's count when the mask cannot be read; 0 if unknown.
// Never more than OMP_THREAD_LIMIT where that is set (the runtime's own
// setting, read once, on a thread of ours).
uint32_t HardwareThreads();

// Threads for parallel work: hardware threads - 2, at least 1, so that the
// interpreter and the backend's worker keep a core each where there are enough;
// never more than OpenMP's own limit (OMP_NUM_THREADS when the user sets it).
uint32_t WorkerThreads();

// How many of `wanted` new threads, each with a stack of `stack_bytes` (a
// standard thread's by default), the limits on mappings leave room for: a
// thread started without room for its storage ends the process (the loader
// aborts when it cannot make a loaded module's thread-local storage). Their
// room is held in `claim` until the caller drops it, once the threads have
// made their storage (PrepareThreadStorage). All of them when no limit is set.
uint64_t NewThreadsWithRoom(uint64_t wanted, RoomClaim& claim,
                            uint64_t stack_bytes = ThreadStackBytes());

// The same for helper threads, of which fewer only slow the work down: under
// an address-space limit each claims the heap its first allocation
// reserves, and each keeps room for the work it shares (a BLAS work buffer)
// in `kept`, held while the threads live: other helpers do not start in it.
uint64_t NewHelperThreadsWithRoom(uint64_t wanted, RoomClaim& claim, RoomClaim& kept,
                                  uint64_t stack_bytes = ThreadStackBytes());

// Marks the calling thread as one the module made in this process, naming
// it `name` (at most 15 characters) where the system shows threads: OpenMP
// teams start on such threads only. The runtime keeps a pool per thread
// that starts a team; on a thread the host also uses, that pool would be
// shared with the host's own code, and a fork would leave it to the child
// without its threads. Made anew after a fork, a thread of ours is never
// one the child inherited. Once the thread has made its storage
// (PrepareThreadStorage).
void OwnThread(const char* name);

// Whether the calling thread is one of ours (OwnThread) made in this process.
bool OnOwnThread();

// At most `threads` threads for an OpenMP team started by the calling
// thread, one of ours, fewer when the threads the runtime would have to
// start do not fit in the room left, or more of them cannot start (a limit
// on tasks: a pids cgroup, TasksMax, RLIMIT_NPROC); one on any other thread.
// The runtime ends the process when it cannot start a team's thread, so it
// is never asked for one that was not seen to start: new threads are first
// started here as plain threads, all of them at once, and ended; the runtime
// then starts as many in the room they left, while their mappings' room is
// claimed, and they make their storage. A refusal is remembered
// (ThreadStarts). Teams no wider than the thread's pool cost no check.
int OpenMpThreadsWithRoom(int threads);

// Runs part(context, slot) for each slot below `threads`, at most what
// OpenMpThreadsWithRoom granted the calling thread, on an OpenMP team of
// its own (slot 0: the calling thread); on the calling thread alone for one.
// The team is as wide as the thread's pool, whose threads past `threads`
// take no part: the runtime ends the pool threads a narrower team leaves
// out, and a wider team later would start them again, unchecked.
void RunOnOpenMpTeam(int threads, void (*part)(void*, int) noexcept, void* context);

// Held while the module starts threads of its own: one start at a time in
// the process, so that no start of ours takes the room that a team's
// threads were seen to have (OpenMpThreadsWithRoom) before the runtime
// starts them. A start refused for want of threads is remembered for a
// while, longer for each refusal in a row: the team threads not had are not
// tried again meanwhile, so that later loops do not pay for the refusal.
// A thread that holds one already holds it again at once.
class ThreadStarts {
 public:
  ThreadStarts();
  ~ThreadStarts();
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;

  // Whether a start was refused a moment ago: none for team threads now.
  bool Refused() const;
  // A thread could not start.
  void NoteRefused();
  // All the threads tried started.
  void NoteStarted();

  // Runs `start`, which starts one thread of ours; false, the refusal noted,
  // where the system had no thread for it. Other errors pass through.
  template <typename Start>
  bool Started(Start&& start) {
    try {
      start();
      return true;
    } catch (const std::system_error&) {
      NoteRefused();
      return false;
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;  // not owned where the thread held it already
};

// How many of `wanted` new threads can run at once now: as many plain
// threads are started, each waiting until the last has started, then ended;
// returns once the kernel no longer counts them. Under a ThreadStarts, so
// that the room they showed is still there for the threads it was sought
// for.
size_t ThreadsThatStart(size_t wanted);

// Threads of the whole system running or ready to run at this moment, the
// caller's own included (the kernel's count in /proc/loadavg); 0 when unknown.
// A snapshot: it says whether cores are free now, not how busy they were.
uint32_t RunnableThreads();

// Threads of this process running or ready to run at this moment (from
// /proc/self/task), the caller's own included; 0 when unknown.
uint32_t RunnableThreadsOfProcess();

}  // namespace velorin::platform
