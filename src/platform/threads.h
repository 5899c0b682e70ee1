// Hardware threads of this process, for sizing OpenMP teams and Eigen.
#pragma once

#include <cstdint>

#include "platform/memory.h"

namespace velorin::platform {

// CPUs this process may run on (its affinity mask, which also reflects container
// limits); the standard library's count when the mask cannot be read; 0 if unknown.
// Never more than OMP_THREAD_LIMIT where that is set.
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

// Whether OpenMP teams of more than one thread may start in this process.
// GNU's runtime supports no team in a child forked from a thread whose pool
// still stands (the pool has no threads there). Every fork releases the
// forking thread's pool first, whoever started it, where the runtime offers
// that (OpenMP 5.0): the child then starts teams as its parent did. Where it
// cannot (a fork from inside a team, or an older runtime once a team of ours
// may have started), no descendant of that fork starts one, nor asks the
// runtime anything; its parallel work runs on the calling thread or on
// threads of our own.
bool OpenMpTeamsAllowed();

// At most `threads` threads for an OpenMP team started by the calling
// thread, fewer when the threads the runtime would have to start do not fit
// in the room left (the runtime ends the process when it cannot start one),
// and one where teams are not allowed. Every team goes through here: our
// loops (parallel.h) and the count Eigen's products go by. New threads are
// started here, while their room is claimed, and make their storage; teams
// no larger than one the thread started before cost no check.
int OpenMpThreadsWithRoom(int threads);

// Threads of the whole system running or ready to run at this moment, the
// caller's own included (the kernel's count in /proc/loadavg); 0 when unknown.
// A snapshot: it says whether cores are free now, not how busy they were.
uint32_t RunnableThreads();

// Threads of this process running or ready to run at this moment (from
// /proc/self/task), the caller's own included; 0 when unknown.
uint32_t RunnableThreadsOfProcess();

}  // namespace velorin::platform
