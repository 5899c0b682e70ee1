#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velorin::platform {

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path) {
  int descriptor;
  do {
    // Without O_NONBLOCK a pipe with no reader would block the open.
    descriptor =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return nullptr;
  // Writes wait for room in a pipe, as they would in a file opened plainly.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(descriptor);
    return nullptr;
  }
  return std::make_unique<AppendFile>(Opened{}, descriptor);
}

AppendFile::~AppendFile() { ::close(descriptor_); }

bool AppendFile::WriteLine(const std::string& line) {
  const std::string text = line + '\n';
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(descriptor_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velorin::platform
