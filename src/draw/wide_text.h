// The drawing holds its text as cells, one per terminal column. Names and
// labels arrive as UTF-8; rows leave as UTF-8 for the console and as UTF-16
// for the file, the same characters for both.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace velorin::draw {

// One cell: a code point, the filler after a two-column character, or a
// reference to a cluster of a `CellText` (values from kFirstCluster up).
using Cells = std::u32string;

// Beyond Unicode, so no text can hold them.
constexpr char32_t kWideFiller = 0x110000;
constexpr char32_t kFirstCluster = 0x110001;

// Terminal columns of a code point drawn as it is: 0, 1 or 2, the width
// that every measure of terminal text gives it alone and beside others.
int CodePointWidth(char32_t c);

// The lengths, in code points, of the extended grapheme clusters that
// `points` falls into: what a terminal draws as one character each.
std::vector<size_t> GraphemeClusterLengths(const std::u32string& points);

// Terminal columns of a grapheme cluster of characters drawn as they are:
// the sum of theirs, as every measure of terminal text counts them.
int ClusterWidth(const std::u32string& cluster);

// Widens texts into cells. Characters that share cells (a grapheme cluster)
// are kept as clusters; a cluster that takes no column leans on the one
// before it.
class CellText {
 public:
  // Each byte that does not belong to a well-formed UTF-8 sequence becomes
  // U+FFFD. Each character that is not drawn as it is becomes its escape, as
  // Python writes them (\t, \x1b, \u202e, \U000e0001), and a backslash
  // becomes \\: controls, format characters and every other default-ignorable
  // character but the non-joiner and the tags of an emoji tag sequence;
  // characters that the measures of terminal text count differently, or
  // count otherwise beside others (joiners, presentation selectors, skin
  // tones, viramas); and a character that takes no column where no
  // character drawn as it is comes before it.
  Cells Widen(const std::string& utf8);
  // The characters the cells show, fillers left out.
  std::u32string CodePoints(const Cells& cells) const;

 private:
  char32_t Intern(const std::u32string& cluster);

  std::vector<std::u32string> clusters_;
  std::unordered_map<std::u32string, char32_t> index_;
};

std::string Utf8(const std::u32string& code_points);
std::u16string Utf16(const std::u32string& code_points);

}  // namespace velorin::draw
