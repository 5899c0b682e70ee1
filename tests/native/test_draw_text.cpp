// The drawing's text conversions: UTF-8 names into cells of one terminal
// column each, cells back into UTF-8 for the console and UTF-16 for the file.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "draw/wide_text.h"

namespace velorin::draw {
namespace {

TEST(DrawText, WidensWellFormedUtf8) {
  CellText text;
  EXPECT_EQ(text.Widen("q[0]:"), U"q[0]:");
  EXPECT_EQ(text.Widen("\xC3\xA9"), U"\u00E9");
  EXPECT_EQ(text.Widen("\xE2\x94\x80"), U"\u2500");
  EXPECT_EQ(text.Widen("\xF0\x9F\x98\x80"), Cells({0x1F600, kWideFiller}));
  EXPECT_EQ(text.Widen("\xF0\x9D\x91\xA5"), Cells({0x1D465}));  // one column, beyond the basic plane
  EXPECT_EQ(text.Widen(std::string("a\0b", 3)), U"a\\x00b");
}

// Each control, in one cell per character of the escape Python's repr gives it.
TEST(DrawText, ControlsBecomeEscapes) {
  CellText text;
  const char* hex = "0123456789abcdef";
  for (char32_t c = 0; c < 0xA0; ++c) {
    if (c == 0x20) c = 0x7F;
    std::u32string expected = U"\\";
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      expected += c == U'\t' ? U't' : c == U'\n' ? U'n' : U'r';
    } else {
      expected += {U'x', static_cast<char32_t>(hex[c >> 4]), static_cast<char32_t>(hex[c & 0xF])};
    }
    EXPECT_EQ(text.Widen(Utf8(std::u32string(1, c))), expected) << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(text.Widen("\r\n"), U"\\r\\n");
  // Format characters that break, reorder or hide text.
  EXPECT_EQ(text.Widen(Utf8(U"a\u202Eb\u2028")), U"a\\u202eb\\u2028");
  EXPECT_EQ(text.Widen(Utf8(U"\u00AD\uFEFF\U000E0001")), U"\\xad\\ufeff\\U000e0001");
}

TEST(DrawText, EachBadByteBecomesOneReplacement) {
  CellText text;
  EXPECT_EQ(text.Widen("q\xFF"), U"q\uFFFD");
  EXPECT_EQ(text.Widen("\xC3"), U"\uFFFD");                  // cut short
  EXPECT_EQ(text.Widen("\xC0\xAF"), U"\uFFFD\uFFFD");        // overlong
  EXPECT_EQ(text.Widen("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(text.Widen("\xF4\x90\x80\x80"), U"\uFFFD\uFFFD\uFFFD\uFFFD");  // beyond U+10FFFF
  EXPECT_EQ(text.Widen("\xE2\x94" "a"), U"\uFFFD\uFFFDa");
}

// The widths of characters drawn as they are, on which both measures of
// terminal text agree.
TEST(DrawText, WidthsPerCodePoint) {
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},    {0x0301, 0},  {0x20DD, 0},  {0x91CF, 2},  {0xAC00, 2},   {0xFF21, 2},
      {0x1F600, 2}, {0x1F52C, 2}, {0x1D465, 1}, {0x10330, 1}, {0x2500, 1},   {0x20000, 2},
      {0x0600, 1},  {0x06DD, 1},  {0x110BD, 1}, {0x1109, 2},  {0x1161, 0},   {0x11A8, 0},
      {0xD7B0, 0},  {0xD7FB, 0},  {0x25CC, 1},  {0x200C, 0},  {0xE0067, 0},
  };
  for (const auto& [c, width] : cases) EXPECT_EQ(CodePointWidth(c), width) << std::hex << c;
}

TEST(DrawText, ZeroWidthCharactersShareTheCellOfTheirBase) {
  CellText text;
  const Cells accented = text.Widen("e\xCC\x81x");  // e, combining acute, x
  ASSERT_EQ(accented.size(), 2u);
  EXPECT_GE(accented[0], kFirstCluster);
  EXPECT_EQ(text.CodePoints(accented), U"e\u0301x");
  EXPECT_EQ(text.Widen("e\xCC\x81"), accented.substr(0, 1));  // one cluster, kept once
  // A vowel jamo after a letter, not in a syllable: no column.
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"a\u1161b"))), U"a\u1161b");
  EXPECT_EQ(text.Widen(Utf8(U"a\u1161b")).size(), 2u);

  // Nothing shown as it is before them: escapes, each a run of columns.
  EXPECT_EQ(text.Widen("\xCC\x81" "a"), U"\\u0301a");
  EXPECT_EQ(text.Widen(Utf8(U"\u20DD\u0301")), U"\\u20dd\\u0301");
  EXPECT_EQ(text.Widen(Utf8(U"\u200Cq")), U"\\u200cq");
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"a\u200B\u0301b\u0302"))), U"a\\u200b\\u0301b\u0302");
  // A dotted circle is a character like any other.
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"\u25CC\u0301"))), U"\u25CC\u0301");
}

// Default-ignorable characters that terminals draw at no width or a width of
// their own: escapes. The non-joiner and the tags of a flag stay.
TEST(DrawText, IgnorablesBecomeEscapesOutsideEmojiSequences) {
  CellText text;
  EXPECT_EQ(text.Widen(Utf8(U"\u3164\u1160\uFFA0\u115F")), U"\\u3164\\u1160\\uffa0\\u115f");
  EXPECT_EQ(text.Widen(Utf8(U"a\U000E0041\U000E007F")), U"a\\U000e0041\\U000e007f");
  EXPECT_EQ(text.Widen(Utf8(U"a\u034F\uFE00\U000E0100")), U"a\\u034f\\ufe00\\U000e0100");
  // A pictograph, tag specs, the cancel tag: the flag of England, two columns.
  const std::u32string england =
      U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
  const Cells flag = text.Widen(Utf8(england));
  ASSERT_EQ(flag.size(), 2u);
  EXPECT_EQ(text.CodePoints(flag), england);
  // Tags without their cancel tag belong to no sequence.
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"\U0001F3F4\U000E0067"))),
            U"\U0001F3F4\\U000e0067");
  // Tags that make no flag, or follow another pictograph, would show nothing.
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"\U0001F3F4\U000E0061\U000E007F"))),
            U"\U0001F3F4\\U000e0061\\U000e007f");
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"\u27B0" + england.substr(1)))),
            U"\u27B0\\U000e0067\\U000e0062\\U000e0065\\U000e006e\\U000e0067\\U000e007f");
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"a\u200Cb"))), U"a\u200Cb");
}

TEST(DrawText, ClustersFollowTheUnicodeBreakTests) {
  struct Case {
    std::u32string points;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
#include "grapheme_break_cases.inc"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GraphemeClusterLengths(c.points), c.lengths) << Utf8(c.points);
  }
  EXPECT_TRUE(GraphemeClusterLengths(U"").empty());
}

// Columns of a cluster: the sum of its characters', as both measures count.
TEST(DrawText, ClusterWidths) {
  const std::pair<std::u32string, int> cases[] = {
      {U"a", 1},
      {U"\u91CF", 2},
      {U"e\u0301", 1},              // a mark drawn over its base
      {U"\u1100\u1161\u11A8", 2},   // a syllable from jamo
      {U"\uAC00\u11A8", 2},         // a syllable and a final jamo
      {U"\u1109\uC0AC", 4},         // a leading jamo, then a syllable
      {U"\u0600\u0661", 2},         // a prepended sign and a digit
      {U"\uFF8A\uFF9E", 2},         // half-width kana and its mark
      {U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 2},
  };
  for (const auto& [cluster, width] : cases) {
    EXPECT_EQ(GraphemeClusterLengths(cluster), std::vector<size_t>{cluster.size()})
        << Utf8(cluster);
    EXPECT_EQ(ClusterWidth(cluster), width) << Utf8(cluster);
  }
}

// What the measures count differently, or count otherwise beside others,
// is an escape; so is a backslash, so that an escape reads one way only.
TEST(DrawText, DisputedCharactersAndBackslashesBecomeEscapes) {
  CellText text;
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"\U0001F469\u200D\U0001F52C", U"\U0001F469\\u200d\U0001F52C"},  // a joined emoji
      {U"\u2764\uFE0F", U"\u2764\\ufe0f"},                    // an emoji selector
      {U"\u231A\uFE0E", U"\u231A\\ufe0e"},                    // a text selector
      {U"\U0001F44D\U0001F3FD", U"\U0001F44D\\U0001f3fd"},    // a skin tone
      {U"\U0001F1EF\U0001F1F5", U"\\U0001f1ef\\U0001f1f5"},   // a flag of letters
      {U"\u0915\u094D\u0937", U"\u0915\\u094d\u0937"},        // a virama
      {U"\u0915\u093F", U"\u0915\\u093f"},                    // a spacing mark
      {U"\u3248\u3164", U"\\u3248\\u3164"},                   // one column or two
      {U"a\u0378\U000E0080", U"a\\u0378\\U000e0080"},        // unassigned
      {U"a\\b", U"a\\\\b"},
      {U"a\\u200b", U"a\\\\u200b"},
      {U"a\u200B", U"a\\u200b"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(text.CodePoints(text.Widen(Utf8(name))), shown) << Utf8(name);
  }
  // Each escape takes a column a character, each character drawn as it is its own.
  EXPECT_EQ(text.Widen(Utf8(U"\U0001F469\u200D\U0001F52C")).size(), 2u + 6u + 2u);
  EXPECT_EQ(text.Widen(Utf8(U"\u0600\u0661")).size(), 2u);
  EXPECT_EQ(text.Widen(Utf8(U"\u1109\uC0AC")).size(), 4u);
}

TEST(DrawText, OutputLeavesFillersOutAndEncodesPairs) {
  CellText text;
  const std::string round = "g\xC3\xA9\xF0\x9F\x98\x80 \xE2\x95\xA9\xE9\x87\x8F" "e\xCC\x81";
  const std::u32string shown = text.CodePoints(text.Widen(round));
  EXPECT_EQ(Utf8(shown), round);
  EXPECT_EQ(Utf16(shown), u"g\u00E9\U0001F600 \u2569\u91CFe\u0301");
  EXPECT_EQ(text.CodePoints(Cells({U'a', kWideFiller, kFirstCluster + 7})), U"a");
}

}  // namespace
}  // namespace velorin::draw
