#include "draw/wide_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace velorin::draw {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point starting at `i`, advancing `i` past it; one byte on error.
char32_t DecodeOne(const std::string& text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(byte)) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Grapheme cluster break classes; the generated table names them.
enum Break : uint8_t {
  kOther, kCR, kLF, kControl, kExtend, kZWJ, kRegionalIndicator, kPrepend, kSpacingMark,
  kL, kV, kT, kLV, kLVT,
};

enum Flag : uint8_t {
  kPictographic = 1,  // Extended_Pictographic
  kIgnorable = 2,     // default-ignorable, and drawn as an escape
  kDisputed = 4,      // the measures of terminal text differ on it: drawn as an escape
};

struct CharRange {
  char32_t first, last;
  uint8_t columns;
  Break break_class;
  uint8_t flags;
};
constexpr CharRange kCharRanges[] = {
#include "draw/char_widths.inc"
};

struct CharInfo {
  int columns = 1;
  Break break_class = kOther;
  uint8_t flags = 0;
};

CharInfo Lookup(char32_t c) {
  const CharRange* end = std::end(kCharRanges);
  const CharRange* it = std::lower_bound(std::begin(kCharRanges), end, c,
                                         [](const CharRange& r, char32_t v) { return r.last < v; });
  if (it == end || it->first > c) return {};
  return {it->columns, it->break_class, it->flags};
}

// The extended grapheme cluster rules of Unicode's text segmentation, GB3 to
// GB13, between the code point before and `next`. `joinable` says a
// pictograph and extenders, up to a joiner, came last (GB11);
// `odd_indicators` that an odd run of regional indicators did (GB12, GB13).
bool ClusterGoesOn(Break before, Break next, bool joinable, bool odd_indicators,
                   bool next_pictographic) {
  if (before == kCR && next == kLF) return true;                                     // GB3
  if (before == kControl || before == kCR || before == kLF) return false;            // GB4
  if (next == kControl || next == kCR || next == kLF) return false;                  // GB5
  if (before == kL && (next == kL || next == kV || next == kLV || next == kLVT)) return true;
  if ((before == kLV || before == kV) && (next == kV || next == kT)) return true;    // GB7
  if ((before == kLVT || before == kT) && next == kT) return true;                   // GB8
  if (next == kExtend || next == kZWJ || next == kSpacingMark) return true;          // GB9, 9a
  if (before == kPrepend) return true;                                               // GB9b
  if (before == kZWJ && joinable && next_pictographic) return true;                  // GB11
  return before == kRegionalIndicator && next == kRegionalIndicator && odd_indicators;
}

// What a text may show as it is: a character that every measure of terminal
// text gives one width, alone or beside any other, and that shows itself.
// Controls, format characters and the other default-ignorable characters
// move the cursor, ring, recolour, break or reorder what a terminal shows,
// or show nothing; the others are measured in more than one way.
bool ShownAsItIs(const CharInfo& info) {
  const Break b = info.break_class;
  return b != kControl && b != kCR && b != kLF && (info.flags & (kIgnorable | kDisputed)) == 0;
}

// The emoji tag sequences that show as one flag (England, Scotland, Wales):
// a pictograph and tags, which show nothing after any other.
constexpr std::u32string_view kTagSequences[] = {
#include "draw/tag_sequences.inc"
};

// The number of characters from `i` on that end a tag sequence begun by the
// one before; 0 when those there end none.
size_t TagSequenceLength(const std::u32string& points, size_t i) {
  if (i == 0) return 0;
  for (std::u32string_view sequence : kTagSequences) {
    const std::u32string_view tags = sequence.substr(1);
    if (points[i - 1] == sequence.front() && points.compare(i, tags.size(), tags) == 0) {
      return tags.size();
    }
  }
  return 0;
}

// Every character that is not shown as it is becomes an escape in the form
// of Python's (\t, \x1b, \u3164), a fixed run of ASCII columns; so does the
// backslash, so that no name shows as another's escape.
void AppendEscape(std::u32string& points, char32_t c) {
  points.push_back(U'\\');
  if (c == U'\\' || c == U'\t' || c == U'\n' || c == U'\r') {
    points.push_back(c == U'\t' ? U't' : c == U'\n' ? U'n' : c == U'\r' ? U'r' : U'\\');
    return;
  }
  const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
  points.push_back(digits == 2 ? U'x' : digits == 4 ? U'u' : U'U');
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    points.push_back(static_cast<char32_t>("0123456789abcdef"[(c >> shift) & 0xF]));
  }
}

}  // namespace

int CodePointWidth(char32_t c) { return Lookup(c).columns; }

std::vector<size_t> GraphemeClusterLengths(const std::u32string& points) {
  std::vector<size_t> lengths;
  CharInfo before;
  bool pictograph_run = false;  // a pictograph, then extenders only
  bool joinable = false;        // that run, then a joiner
  bool odd_indicators = false;
  for (size_t i = 0; i < points.size(); ++i) {
    const CharInfo next = Lookup(points[i]);
    const bool pictographic = (next.flags & kPictographic) != 0;
    if (i > 0 && ClusterGoesOn(before.break_class, next.break_class, joinable, odd_indicators,
                               pictographic)) {
      ++lengths.back();
    } else {
      lengths.push_back(1);
    }
    joinable = pictograph_run && next.break_class == kZWJ;
    pictograph_run = pictographic || (pictograph_run && next.break_class == kExtend);
    odd_indicators = next.break_class == kRegionalIndicator && !odd_indicators;
    before = next;
  }
  return lengths;
}

int ClusterWidth(const std::u32string& cluster) {
  int width = 0;
  for (char32_t c : cluster) width += Lookup(c).columns;
  return width;
}

char32_t CellText::Intern(const std::u32string& cluster) {
  const auto next = kFirstCluster + static_cast<char32_t>(clusters_.size());
  auto [it, added] = index_.try_emplace(cluster, next);
  if (added) clusters_.push_back(cluster);
  return it->second;
}

Cells CellText::Widen(const std::string& utf8) {
  std::u32string decoded;
  decoded.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) decoded.push_back(DecodeOne(utf8, i));
  std::u32string points;
  points.reserve(decoded.size());
  bool on_shown = false;  // the last character is shown as it is
  for (size_t i = 0; i < decoded.size(); ++i) {
    const size_t tags = on_shown ? TagSequenceLength(decoded, i) : 0;
    const CharInfo info = Lookup(decoded[i]);
    if (tags > 0) {
      points.append(decoded, i, tags);
      i += tags - 1;
      on_shown = true;
    } else if (decoded[i] != U'\\' && ShownAsItIs(info) && (on_shown || info.columns > 0)) {
      points.push_back(decoded[i]);
      on_shown = true;
    } else {
      // An escape too for a character that takes no column with none shown
      // as it is before it to lean on: at the start it would fall on
      // whatever the row has before the text, after an escape change how the
      // escape reads.
      AppendEscape(points, decoded[i]);
      on_shown = false;
    }
  }

  // Clusters with their widths; one that takes no column joins the one
  // before it. The first takes a column at least.
  std::vector<std::pair<std::u32string, int>> clusters;
  size_t start = 0;
  for (size_t length : GraphemeClusterLengths(points)) {
    std::u32string cluster = points.substr(start, length);
    start += length;
    const int columns = ClusterWidth(cluster);
    if (columns > 0 || clusters.empty()) {
      clusters.emplace_back(std::move(cluster), std::max(columns, 1));
    } else {
      clusters.back().first += cluster;
    }
  }

  Cells out;
  out.reserve(points.size());
  for (const auto& [cluster, columns] : clusters) {
    out.push_back(cluster.size() == 1 ? cluster.front() : Intern(cluster));
    // The further columns of a wide cluster: cells that show nothing.
    out.append(static_cast<size_t>(columns - 1), kWideFiller);
  }
  return out;
}

std::u32string CellText::CodePoints(const Cells& cells) const {
  std::u32string out;
  out.reserve(cells.size());
  for (char32_t cell : cells) {
    if (cell == kWideFiller) continue;
    if (cell >= kFirstCluster) {
      const size_t k = cell - kFirstCluster;
      if (k < clusters_.size()) out += clusters_[k];
    } else {
      out.push_back(cell);
    }
  }
  return out;
}

std::string Utf8(const std::u32string& code_points) {
  std::string out;
  out.reserve(code_points.size() * 3);
  for (char32_t c : code_points) AppendUtf8(out, c);
  return out;
}

std::u16string Utf16(const std::u32string& code_points) {
  std::u16string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

}  // namespace velorin::draw
