/*
 * Opens files read-only with flags that never wait or leak, and reads a kernel text file whole
 * through that opener, up to a byte limit.
 */
#include "platform/proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velorin::platform {

int OpenToRead(const char* path) {
  return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::string ReadKernelText(const char* path, size_t limit) {
  const int fd = OpenToRead(path);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    text.append(buffer, static_cast<size_t>(length));
  }
  close(fd);
  // A read can carry the text past the limit by up to 4095 bytes: with a limit of 5000, two reads
  // of 4096 give 8192, cut here to 5000.
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace velorin::platform
