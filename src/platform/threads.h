// Hardware threads of this process, and the threads the module makes.
#pragma once

#include <cstdint>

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
// start do not fit in the room left (the runtime ends the process when it
// cannot start one); one on any other thread. New threads are started here,
// while their room is claimed, and make their storage; teams no larger than
// one the thread started before cost no check.
int OpenMpThreadsWithRoom(int threads);

// Threads of the whole system running or ready to run at this moment, the
// caller's own included (the kernel's count in /proc/loadavg); 0 when unknown.
// A snapshot: it says whether cores are free now, not how busy they were.
uint32_t RunnableThreads();

// Threads of this process running or ready to run at this moment (from
// /proc/self/task), the caller's own included; 0 when unknown.
uint32_t RunnableThreadsOfProcess();

}  // namespace velorin::platform
