// The per-user settings folder, whole-file reads (of settings and programs
// alike) and safe replacement, and the lock that keeps rewrites of one file
// from overlapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velorin::platform {

// "<base>/velorin", base being APPDATA when set and not empty, else
// XDG_CONFIG_HOME, else $HOME/.config (the home folder from the password
// database when HOME is unset). Read anew on every call. Empty when no base
// can be found.
std::string SettingsFolder();

// The file or folder a failed step was on, and the system's reason (errno).
struct FileFailure {
  std::string path;
  int error_number = 0;
};

// Creates `path` and any missing parent with mode 0700. True when it is a
// folder afterwards; otherwise `failure` says which folder could not be made.
bool CreatePrivateFolder(const std::string& path, FileFailure& failure);

enum class ReadStatus { kRead, kMissing, kFailed, kTooLarge };

// The whole file. kMissing when it does not exist; kFailed when it exists but
// is no regular file (a folder or a FIFO in its place: never waited on) or
// cannot be read (no permission, an I/O error); kTooLarge, with nothing read,
// when it holds more than `max_bytes` (also when it grows past them while
// being read). On kFailed, `failure` (when given) holds the reason: EISDIR
// for a folder, EINVAL for any other file that is not a regular one. Opened
// with OpenToRead.
ReadStatus ReadWholeFile(const std::string& path, std::string& contents,
                         size_t max_bytes = SIZE_MAX, FileFailure* failure = nullptr);

// Writes `contents` to `temp` (created afresh with mode 0600), flushes it to
// the disk, reads it back, and renames it over `target`. On any failure the
// temporary file is removed, `target` is left as it was, `failure` says
// which step failed on which file, and false is returned.
bool ReplaceFile(const std::string& target, const std::string& temp, const std::string& contents,
                 FileFailure& failure);

// The file that `path` names once every symbolic link on the way to it is
// followed: `path` itself when it is no link (or does not exist), the last
// link's destination (which need not exist yet) otherwise; empty when the
// links run in a loop or cannot be read, with `failure` saying so.
std::string FollowLinks(const std::string& path, FileFailure& failure);

// An exclusive advisory lock on `path` (created empty, mode 0600, when
// missing), held until the object goes; it binds every process that takes
// it, this one included. The lock lives on a file of its own because
// ReplaceFile puts a new file in the target's place. A wait for another
// holder lets other interpreter threads run, and Ctrl-C ends it (the
// interrupt is thrown). held() is false when the file cannot be opened or
// locked, and failure() then says why.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  const FileFailure& failure() const { return failure_; }

 private:
  int fd_ = -1;
  FileFailure failure_;
};

}  // namespace velorin::platform
