// The kernel's small text files (/proc, /sys), read whole.
#pragma once

#include <cstddef>
#include <string>

namespace velorin::platform {

// Up to `limit` bytes of the file; empty when it cannot be read. Opened
// close-on-exec: another thread's fork and exec must not hand it to the
// program it starts.
std::string ReadKernelText(const char* path, size_t limit = 64 * 1024);

}  // namespace velorin::platform
