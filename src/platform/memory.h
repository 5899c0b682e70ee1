// Available memory, and what a thread must make for itself before memory
// runs out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/room.h"

namespace velorin::platform {

// Bytes of memory available to this process: MemAvailable, bounded by the
// cgroup limit and the room the limits on mappings leave where they are set
// (1 when that room is unknown); 0 when nothing can be read.
uint64_t AvailablePhysicalMemory();

// What a thread started with the default attributes maps: its stack and the
// guard below it.
uint64_t ThreadStackBytes();

// Sets up what a thread's first exception and first allocation would set up
// later, when memory may have run out: that storage cannot fail as an
// exception, it ends the process. Called first thing by each thread of ours
// that may meet a failed allocation, which also makes its own thread-local
// objects then.
void PrepareThreadForScarceMemory();

// A loaded module's thread-local storage. The loader makes a thread's block
// of it on the thread's first use, and ends the process ("cannot allocate
// memory for thread-local data") when it cannot allocate it: a thread makes
// it here first, once it has seen there is room.
struct ModuleStorage {
  void* handle = nullptr;  // from dlopen; null: no storage to make
  size_t module = 0;       // the loader's number for it; 0: none
  uint64_t bytes = 0;      // a block, with its alignment
};

// The storage of the loaded module `handle` (none when it has none).
ModuleStorage FindModuleStorage(void* handle);

// Whether the calling thread has its block of `storage` (looking allocates nothing).
bool HasThreadBlock(const ModuleStorage& storage) noexcept;

// Makes the calling thread's block; call only where the allocation can succeed.
void MakeThreadBlock(const ModuleStorage& storage);

// Makes the calling thread's blocks of this module's storage and of the C++
// library's (its exception state) when the heap can give them; false, with
// nothing made, when it cannot. Cheap once they are made. For every entry
// from a thread the module did not start.
bool PrepareThreadStorage() noexcept;

}  // namespace velorin::platform
