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

TEST(Text, TrimSpace) {
  EXPECT_EQ(trim_space(" \t\r\n\v\fname \r\n"), "name");
  EXPECT_EQ(trim_space("a b"), "a b");
  EXPECT_EQ(trim_space(" \n "), "");
}

TEST(Text, PortNumber) {
  EXPECT_EQ(parse_port_number("0"), 0);
  EXPECT_EQ(parse_port_number("00080"), 80);
  EXPECT_EQ(parse_port_number("65535"), 65535);
  for (const char* bad : {"", "65536", "99999999999", "+80", "-1", " 80", "8o"})
    EXPECT_EQ(parse_port_number(bad), std::nullopt) << bad;
}

}  // namespace qv
