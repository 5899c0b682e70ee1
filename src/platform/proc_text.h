// Opening files to read them, and the kernel's small text files (/proc, /sys)
// read whole.
#pragma once

#include <cstddef>
#include <string>

namespace velorin::platform {

// The descriptor of `path` opened read-only, or -1 with errno set. Every file
// the module reads is opened here: close-on-exec, so that a program another
// thread starts meanwhile never inherits it; non-blocking, so that a FIFO or a
// device in a file's place is never waited on (reads of a regular file are
// unaffected); never made the controlling terminal.
int OpenToRead(const char* path);

// Up to `limit` bytes of the file; empty when it cannot be read.
std::string ReadKernelText(const char* path, size_t limit = 64 * 1024);

}  // namespace velorin::platform
