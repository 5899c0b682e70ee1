// A file written through one descriptor, every step checked: what the
// drawing, the OpenQASM writer and a run's shots are written with.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velorin::platform {

// std::invalid_argument "embedded null byte" for a path holding a NUL: the
// system would stop reading it there and use another file.
void RefuseEmbeddedNul(const std::string& path);

// A file that could not be opened, written or closed; what() is the caller's
// text for that step, which names no file: the path and the system's reason
// travel beside it, for the caller to show as it sees fit.
class FileError : public std::runtime_error {
 public:
  FileError(const char* text, std::string path, int error_number)
      : std::runtime_error(text), path_(std::move(path)), error_number_(error_number) {}

  const std::string& path() const { return path_; }
  // The errno of the failed step.
  int error_number() const { return error_number_; }

 private:
  std::string path_;
  int error_number_;
};

// The caller's words for a failed open and for a failed write or close.
struct FileTexts {
  const char* open_failed;
  const char* write_failed;
};

class OutputFile {
 public:
  enum class Mode { kReplace, kAppend };

  // Created when missing, emptied first in kReplace. A path with a NUL is
  // refused before anything is opened (RefuseEmbeddedNul); a path that
  // cannot be opened for writing (a missing folder, a folder, no
  // permission, a pipe nobody reads, which would otherwise wait for a reader
  // for good) raises FileError with texts.open_failed.
  OutputFile(const std::string& path, Mode mode, FileTexts texts);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes a file that Close did not: its result can no longer be told.
  ~OutputFile();

  // Every byte reaches the file at once (nothing is buffered here, so what
  // was written stays whatever becomes of the process), or FileError with
  // texts.write_failed: a full disk, a file-size limit, a reader gone.
  void Write(std::string_view bytes);
  // The file is closed either way; a failure (a deferred write error) raises
  // FileError with texts.write_failed.
  void Close();

 private:
  // Raises FileError with `text`, this file and `error_number`.
  [[noreturn]] void Fail(const char* text, int error_number) const;

  std::string path_;
  int descriptor_ = -1;
  FileTexts texts_;
};

}  // namespace velorin::platform
