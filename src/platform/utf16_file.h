// A text file of UTF-16LE units: what the drawing writes its rows into.
#pragma once

#include <string>

#include "platform/output_file.h"

namespace velorin::platform {

// Created or truncated on opening, byte order mark FF FE first; every unit is
// written as the caller gives it, little-endian, with no line-end translation.
// Each step raises as OutputFile's do.
class Utf16File {
 public:
  Utf16File(const std::string& path, FileTexts texts);

  void Write(const std::u16string& units);
  void Close() { file_.Close(); }

 private:
  OutputFile file_;
};

}  // namespace velorin::platform
