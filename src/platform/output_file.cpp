#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velorin::platform {

void RefuseEmbeddedNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

OutputFile::OutputFile(const std::string& path, Mode mode, FileTexts texts)
    : path_(path), texts_(texts) {
  RefuseEmbeddedNul(path);
  const int how = mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  do {
    // Without O_NONBLOCK a pipe with no reader would block the open.
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | how, 0666);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) Fail(texts_.open_failed, errno);
  // Writes wait for room in a pipe, as they would in a file opened plainly.
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int error_number = errno;
    ::close(descriptor_);
    descriptor_ = -1;
    Fail(texts_.open_failed, error_number);
  }
}

OutputFile::~OutputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void OutputFile::Write(std::string_view bytes) {
  if (descriptor_ < 0) Fail(texts_.write_failed, EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(descriptor_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 bytes for a non-empty write is no progress: a full device says so.
    if (n <= 0) Fail(texts_.write_failed, n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void OutputFile::Close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // Linux frees the descriptor even when close fails, EINTR included: never
  // retried, as a retry could close a descriptor another thread just got.
  if (::close(descriptor) != 0 && errno != EINTR) Fail(texts_.write_failed, errno);
}

void OutputFile::Fail(const char* text, int error_number) const {
  throw FileError(text, path_, error_number);
}

}  // namespace velorin::platform
