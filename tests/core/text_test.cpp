#include "core/text.h"

#include <gtest/gtest.h>

namespace qv {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPrefix) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("plain {\"a\":1}"), "plain {\"a\":1}");
  EXPECT_EQ(utf8_lossy("é ♪ 😀"), "é ♪ 😀");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("a\xC3"), "a\uFFFD");          // cut sequence at the end
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");         // cut-off sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x82Z"), "\uFFFDZ");      // one replacement for the valid prefix
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");  // overlong
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("Küche"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x99\xAA\xF0\x9F\x98\x80";
  std::string out;
  for (size_t i = 0; i < text.size();) append_utf8(out, utf8_decode_next(text, i).value());
  EXPECT_EQ(out, text);
}

TEST(Text, TrimSpaceTakesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" \t\r\n\v\fname \r\n", "name"},
      {"a b", "a b"},
      {" \n ", ""},
      {"", ""},
      {"\u00a0\u2003Name\u3000\u2028", "Name"},
      {"\u0085a b\u202f", "a b"},
      {"\u200bzero-width stays\u200b", "\u200bzero-width stays\u200b"},  // not White_Space
      {" \xFF ", "\xFF"},                                                // invalid bytes are kept
      {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong space is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << c.in;
}

TEST(Text, EqualsIgnoringAsciiCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case("ALL sound", "all SOUND"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("all sound ", "all sound"));
  EXPECT_FALSE(equals_ignoring_ascii_case("ÄUDIO", "äudio"));  // ASCII only
}

// Full lower-casing: special casings, and capital sigma by the words around it (letters that have
// case count; marks, modifier letters and some punctuation in between are looked through).
TEST(Text, LowerCaseIsFullUnicode) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Kitchen Speaker", "kitchen speaker"},
      {"ÄÖÜ Straße ÄUDIO", "äöü straße äudio"},
      {"İ", "i\u0307"},          // dotted capital I: "i" and a combining dot, whatever the locale
      {"a\xFF" "B", "a\xFF" "b"},  // invalid bytes kept, not merged into one replacement
      {"", ""},
      // Greek capital sigma.
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},
      {"ΑΣ.", "ας."},
      {"ΑΣ.Β", "ασ.β"},
      {"ΑΣ\u0301", "ας\u0301"},
      {"ΑΣ\u0483Β", "ασ\u0483β"},  // a combining mark outside U+0300..U+036F is looked through
      {"ΑΣʹΒ", "ασʹβ"},              // so is a modifier letter
      {"ʰΣ", "ʰσ"},                  // a modifier letter alone is no word before the sigma
      {"ªΣ", "ªς"},                  // a letter with case but no case pair is
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, PortNumber) {
  EXPECT_EQ(parse_port_number("0"), 0);
  EXPECT_EQ(parse_port_number("00080"), 80);
  EXPECT_EQ(parse_port_number("65535"), 65535);
  for (const char* bad : {"", "65536", "99999999999", "+80", "-1", " 80", "8o"})
    EXPECT_EQ(parse_port_number(bad), std::nullopt) << bad;
}

}  // namespace qv
