#include "platform/settings_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/host.h"
#include "platform/proc_text.h"

namespace velorin::platform {

namespace {

// Closes its descriptor when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded (it can report a
  // delayed write error).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string HomeFolder() {
  std::string home = Environment("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  return home;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The reason to give for a file that is there but is not a regular file.
int NotRegularReason(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

void Note(FileFailure* failure, const std::string& path, int error_number) {
  if (failure != nullptr) *failure = FileFailure{path, error_number};
}

ReadStatus ReadAll(int fd, std::string& contents, size_t max_bytes) {
  contents.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return ReadStatus::kRead;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kFailed;
    }
    if (static_cast<size_t>(n) > max_bytes - contents.size()) {
      contents.clear();
      return ReadStatus::kTooLarge;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SettingsFolder() {
  std::string base = Environment("APPDATA");
  if (base.empty()) base = Environment("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = HomeFolder();
    if (home.empty()) return std::string();
    base = home + "/.config";
  }
  return base + "/velorin";
}

bool CreatePrivateFolder(const std::string& path, FileFailure& failure) {
  failure = FileFailure{path, ENOENT};
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  // The first folder that could not be made is the reason: those below it
  // fail only through it.
  failure.error_number = 0;
  auto make = [&failure](const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST && failure.error_number == 0) {
      failure = FileFailure{folder, errno};
    }
  };
  // Parents first, each created only when missing.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (!parent.empty() && parent.back() != '/' && !IsFolder(parent)) make(parent);
  }
  make(path);
  if (IsFolder(path)) return true;
  // Made, yet something else stands there now, or was there all along.
  if (failure.error_number == 0) failure = FileFailure{path, ENOTDIR};
  return false;
}

ReadStatus ReadWholeFile(const std::string& path, std::string& contents, size_t max_bytes,
                         FileFailure* failure) {
  contents.clear();
  // Only a regular file is read; the open never waits on anything else.
  FileDescriptor fd(OpenToRead(path.c_str()));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::kMissing;
    Note(failure, path, errno);
    return ReadStatus::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    Note(failure, path, errno);
    return ReadStatus::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    Note(failure, path, NotRegularReason(info.st_mode));
    return ReadStatus::kFailed;
  }
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return ReadStatus::kTooLarge;
  const ReadStatus status = ReadAll(fd.get(), contents, max_bytes);
  if (status == ReadStatus::kFailed) Note(failure, path, errno);
  return status;
}

bool ReplaceFile(const std::string& target, const std::string& temp, const std::string& contents,
                 FileFailure& failure) {
  // A stale temporary file from an interrupted rewrite goes first; whatever
  // else stands there (a folder, say) makes the exclusive create fail.
  ::unlink(temp.c_str());
  FileDescriptor fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    failure = FileFailure{temp, errno};
    return false;
  }
  bool ok = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), contents) && ::fsync(fd.get()) == 0;
  if (!ok) failure = FileFailure{temp, errno};
  if (!fd.Close() && ok) {
    ok = false;
    failure = FileFailure{temp, errno};
  }
  if (ok) {
    std::string written;
    const ReadStatus read = ReadWholeFile(temp, written, SIZE_MAX, &failure);
    ok = read == ReadStatus::kRead && written == contents;
    // Gone, or not what was written: the disk did not keep it.
    if (!ok && read != ReadStatus::kFailed) failure = FileFailure{temp, EIO};
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = FileFailure{target, errno};
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

std::string FollowLinks(const std::string& path, FileFailure& failure) {
  // The kernel's own bound on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size());
    // A link changed meanwhile into a longer one: read it again.
    if (length >= 0 && static_cast<size_t>(length) == buffer.size()) continue;
    if (length <= 0) {
      failure = FileFailure{current, length < 0 ? errno : ENOENT};
      return std::string();
    }
    std::string destination(buffer.data(), static_cast<size_t>(length));
    if (destination.front() != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) destination = current.substr(0, slash + 1) + destination;
    }
    current = std::move(destination);
  }
  failure = FileFailure{path, ELOOP};
  return std::string();
}

FileLock::FileLock(const std::string& path) {
  // Non-blocking open: a FIFO put in the file's place must not stall us.
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    failure_ = FileFailure{path, errno};
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    failure_ = FileFailure{path, NotRegularReason(info.st_mode)};
    return;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      failure_ = FileFailure{path, errno};
      return;
    }
    // Held elsewhere, for one rewrite as a rule: wait in the kernel's queue
    // rather than polling, so that a busy writer cannot starve us. A signal
    // ends the kernel's wait; Ctrl-C then ends ours.
    for (;;) {
      CheckInterrupts();
      int error = 0;
      Blocking([&] { error = ::flock(fd.get(), LOCK_EX) == 0 ? 0 : errno; });
      if (error == 0) break;
      if (error != EINTR) {
        failure_ = FileFailure{path, error};
        return;
      }
    }
  }
  fd_ = fd.Release();
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velorin::platform
