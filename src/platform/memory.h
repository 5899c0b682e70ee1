// Available physical memory.
#pragma once

#include <cstdint>

namespace velorin::platform {

// Bytes of memory available to this process: MemAvailable, bounded by the
// cgroup limit and the address-space limit where they are set; 0 when nothing
// can be read.
uint64_t AvailablePhysicalMemory();

// What the address-space limit (RLIMIT_AS) still lets this process map: the
// limit less its mappings now; the maximum when no limit is set. Past it a
// mapping fails, whatever memory is free: a new thread's stack, a library's
// buffer.
uint64_t AddressSpaceHeadroom() noexcept;

// Whether an address-space limit is set (one system call, no file read).
bool AddressSpaceLimited() noexcept;

// Bytes this process maps now (what the address-space limit counts); 0 when
// unknown. Allocates nothing.
uint64_t MappedBytes() noexcept;

// What a thread started with the default attributes maps: its stack and the
// guard below it.
uint64_t ThreadStackBytes();

// Sets up what a thread's first exception and first allocation would set up
// later, when memory may have run out: that storage cannot fail as an
// exception, it ends the process. Called first thing by each thread of ours
// that may meet a failed allocation, which also makes its own thread-local
// objects then.
void PrepareThreadForScarceMemory();

}  // namespace velorin::platform
