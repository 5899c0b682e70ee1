// A text file that lines are appended to: where a run writes its shots.
#pragma once

#include <memory>
#include <string>

namespace velorin::platform {

// Created when missing. Each line goes to the file's end as it is written,
// unbuffered, so the lines written so far are in the file whatever becomes of
// the process. Closed when the object goes away.
class AppendFile {
 public:
  // None when the file cannot be opened for writing: a missing folder, a
  // folder, a file without write permission, or a pipe nobody reads (opening
  // one would wait for a reader for good).
  static std::unique_ptr<AppendFile> Open(const std::string& path);

 private:
  struct Opened {};  // only Open hands out a descriptor

 public:
  AppendFile(Opened, int descriptor) : descriptor_(descriptor) {}
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // `line` and a line feed; false when they could not all be written (a full
  // disk, a pipe whose reader has gone).
  bool WriteLine(const std::string& line);

 private:
  int descriptor_;
};

}  // namespace velorin::platform
