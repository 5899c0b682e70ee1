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
// it `name` (at most 15 characters) where the system shows threads. Made
// anew after a fork, a thread of ours is never one the child inherited.
// Once the thread has made its storage (PrepareThreadStorage).
void OwnThread(const char* name);

// Whether the calling thread is one of ours (OwnThread) made in this process.
bool OnOwnThread();

// The module's one policy for starting threads of its own; every starter
// goes through it (loops, shot helpers, replay workers, the backend's
// worker, the settings reader, the BLAS library's pool):
// - the room: a new thread only where the limits on mappings leave room
//   for its storage (NewThreadsWithRoom, NewHelperThreadsWithRoom), what
//   helpers keep for their work held while they live;
// - the gate: one start of ours at a time, held for the start alone;
// - the pause: a start refused for want of threads (EAGAIN: a pids cgroup,
//   TasksMax, RLIMIT_NPROC) keeps threads that only speed work up from
//   being tried for a while, longer for each refusal in a row, so that
//   later loops do not pay for the limit again; once it is lifted, they
//   widen within seconds;
// - what is kept: the loops' helpers end once idle for kIdleNanoseconds,
//   so that a host under a limit gets its room back between calls; shot
//   helpers and replay workers end with their run; the BLAS library keeps
//   its pool, which grows only where no limit on tasks binds
//   (TaskLimitSet): it does not survive a refused start.
class ThreadPolicy {
 public:
  static constexpr int64_t kIdleNanoseconds = 3'000'000'000;

  // Runs `start`, which starts one thread of ours, through the gate; false
  // where the thread could not start, a refusal for want of threads noted.
  template <typename Starter>
  static bool Start(Starter&& start) {
    try {
      const std::lock_guard<std::mutex> gate(Gate());
      start();
      return true;
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::resource_unavailable_try_again) NoteRefused();
      return false;
    }
  }

  // Whether a start was refused a moment ago: threads that only speed work
  // up are not tried now.
  static bool Paused();
  // All the threads tried started: the pause, if any, ends.
  static void NoteStarted();
  // A thread could not start for want of threads.
  static void NoteRefused();

  // Held by a starter whose library starts threads itself, for as long as
  // it may, so that no start of ours comes between.
  static std::mutex& Gate();
};

// How many of `wanted` new threads can run at once now: as many plain
// threads are started, each waiting until the last has started, then ended;
// returns once the kernel no longer counts them (or, where it is slow to
// let them go, after a while, those still counted left out: not a refusal).
size_t ThreadsThatStart(size_t wanted);

// Whether a limit on tasks binds this process now: a pids cgroup, its own
// or one above it that it can see (systemd's TasksMax among them), or
// RLIMIT_NPROC for a user other than root. Read afresh on each call.
bool TaskLimitSet();

// Threads of the whole system running or ready to run at this moment, the
// caller's own included (the kernel's count in /proc/loadavg); 0 when unknown.
// A snapshot: it says whether cores are free now, not how busy they were.
uint32_t RunnableThreads();

// Threads of this process running or ready to run at this moment (from
// /proc/self/task), the caller's own included; 0 when unknown.
uint32_t RunnableThreadsOfProcess();

}  // namespace velorin::platform
