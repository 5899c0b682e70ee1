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

TEST(DrawText, WidthsPerCodePoint) {
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},     {0x0301, 0},  {0x20DD, 0},  {0x00AD, 0},  {0x200D, 0},  {0xFE0F, 0},
      {0xE0101, 0},  {0x91CF, 2},  {0xAC00, 2},  {0xFF21, 2},  {0x1F600, 2}, {0x1F52C, 2},
      {0x1D465, 1},  {0x10330, 1}, {0x2500, 1},  {0x20000, 2}, {0x10FFFF, 1}, {0, 1},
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

  // Woman, joiner, microscope: one wide character.
  const Cells joined = text.Widen("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xAC");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1], kWideFiller);
  EXPECT_EQ(text.CodePoints(joined), U"\U0001F469\u200D\U0001F52C");

  // Nothing before them: a dotted circle is their base.
  EXPECT_EQ(text.CodePoints(text.Widen("\xCC\x81" "a")), U"\u25CC\u0301a");
  EXPECT_EQ(text.Widen("\xCC\x81" "a").size(), 2u);
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"\u20DD\u0301"))), U"\u25CC\u20DD\u0301");
  EXPECT_EQ(text.Widen(Utf8(U"\u20DD\u0301")).size(), 1u);
}

// Default-ignorable characters that terminals draw at no width or a width of
// their own: escapes. Those emoji sequences are made of stay.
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
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"a\u200Cb\u2764\uFE0F"))),
            U"a\u200Cb\u2764\uFE0F");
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

// Columns a terminal gives each text, cluster by cluster.
TEST(DrawText, ClusterWidths) {
  const std::pair<std::u32string, int> cases[] = {
      {U"a", 1},
      {U"\u91CF", 2},
      {U"e\u0301", 1},                             // a mark drawn over its base
      {U"\u2764", 1},                              // heart, text by default
      {U"\u2764\uFE0F", 2},                        // heart as emoji
      {U"\u231A", 2},                              // watch, emoji by default
      {U"\u231A\uFE0E", 1},                        // watch as text
      {U"x\uFE0F", 1},                             // no emoji form: the selector changes nothing
      {U"#\uFE0F\u20E3", 2},                       // keycap
      {U"\U0001F44D\U0001F3FD", 2},                // thumbs up, medium skin tone
      {U"\u261D\U0001F3FB", 2},                    // a narrow base with a skin tone
      {U"\U0001F3FD", 2},                          // a skin tone alone: a swatch
      {U"\U0001F469\u200D\U0001F52C", 2},          // woman scientist
      {U"\U0001F469\U0001F3FD\u200D\U0001F52C", 2},  // ... with a skin tone
      {U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 2},  // family
      {U"\U0001F468\U0001F3FB\u200D\U0001F91D\u200D\U0001F468\U0001F3FF", 2},
      {U"\U0001F3F3\uFE0F\u200D\U0001F308", 2},    // rainbow flag
      {U"\u2764\u200D\U0001F525", 2},              // a narrow pictograph joined
      {U"\U0001F1EF\U0001F1F5", 2},                // a flag from two letters
      {U"\U0001F1EF", 1},                          // one letter alone
      {U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 2},
      {U"\u1100\u1161\u11A8", 2},                  // a syllable from jamo
      {U"\uAC00\u11A8", 2},                        // a syllable and a final jamo
      {U"\u0915\u093F", 2},                        // a spacing mark keeps its column
      {U"\u0600\u0661", 1},                        // a prepended sign takes none
      {U"\uFF8A\uFF9E", 2},                        // half-width kana and its mark
  };
  for (const auto& [cluster, width] : cases) {
    EXPECT_EQ(GraphemeClusterLengths(cluster), std::vector<size_t>{cluster.size()})
        << Utf8(cluster);
    EXPECT_EQ(ClusterWidth(cluster), width) << Utf8(cluster);
  }
}

TEST(DrawText, EachClusterTakesItsColumnsInCells) {
  CellText text;
  // Flag, flag, a lone letter: 2 + 2 + 1 cells.
  const Cells flags = text.Widen(Utf8(U"\U0001F1FA\U0001F1F8\U0001F1EC\U0001F1E7\U0001F1EF"));
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(flags[1], kWideFiller);
  EXPECT_EQ(flags[3], kWideFiller);
  EXPECT_EQ(flags[4], 0x1F1EFu);
  // A base and a skin tone it cannot take: both shown, 1 + 2 columns in one cluster.
  const Cells swatch = text.Widen(Utf8(U"a\U0001F3FD"));
  EXPECT_EQ(swatch, Cells({swatch[0], kWideFiller, kWideFiller}));
  EXPECT_EQ(text.CodePoints(swatch), U"a\U0001F3FD");
  // A non-joiner between two letters leans on the one before it.
  EXPECT_EQ(text.CodePoints(text.Widen(Utf8(U"a\u200Cb"))), U"a\u200Cb");
  EXPECT_EQ(text.Widen(Utf8(U"a\u200Cb")).size(), 2u);
  // A joiner joins no letters: each keeps its column.
  EXPECT_EQ(text.Widen(Utf8(U"\u0915\u094D\u200D\u0937")).size(), 2u);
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
