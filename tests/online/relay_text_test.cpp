/*
 * These tests fix the exact behaviour of the online code's text helpers and of its reconnect
 * backoff. Each test feeds fixed inputs and compares the results with exact expected values,
 * including exact error messages, so changing any output here means changing these tables as well.
 */
#include <gtest/gtest.h>

#include "online/online.h"

namespace qv::online {
namespace {

using std::chrono::seconds;

TEST(SplitRelayUrl, SchemeAuthorityHostAndPort) {
  struct Case {
    std::string url;
    bool secure;
    std::string authority, host;
    uint16_t port;
  };
  // A port that does not parse as 0 to 65535 (65536, or nothing after the colon) stays part of the
  // host and the scheme's default port is used. A leading plus is accepted. A bracketed IPv6 host
  // keeps its brackets, and port 0 is accepted.
  const std::vector<Case> cases = {
      {"https://relay.test", true, "relay.test", "relay.test", 443},
      {"http://relay.test", false, "relay.test", "relay.test", 80},
      {"https://relay.test:8443/some/path", true, "relay.test:8443", "relay.test", 8443},
      {"https://relay.test:+8443", true, "relay.test:+8443", "relay.test", 8443},
      {"https://relay.test:65536", true, "relay.test:65536", "relay.test:65536", 443},
      {"https://relay.test:", true, "relay.test:", "relay.test:", 443},
      {"https://[::1]", true, "[::1]", "[::1]", 443},
      {"https://[::1]:9000/x", true, "[::1]:9000", "[::1]", 9000},
      {"http://127.0.0.1:0", false, "127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    auto got = split_relay_url(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->secure, c.secure) << c.url;
    EXPECT_EQ(got->authority, c.authority) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
  }
  // The scheme check is case-sensitive and allows no leading space, so each of these is refused.
  // The error text is always the fixed prefix followed by the input as given.
  for (std::string bad : {"HTTPS://relay.test", " https://relay.test", "ws://relay.test", "relay.test", ""}) {
    auto got = split_relay_url(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "relay address should start with https://: " + bad);
  }
}

TEST(JsonString, EscapesOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\t\x1f\x00", 4)), "\"\\u000a\\u0009\\u001f\\u0000\"");
  // DEL, the slash and multi-byte UTF-8 sequences pass through unchanged; only quotes, backslashes
  // and bytes below 0x20 are escaped.
  EXPECT_EQ(json_string("\x7f/\xc2\xb7 caf\xc3\xa9"), "\"\x7f/\xc2\xb7 caf\xc3\xa9\"");
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Kitchen", R"("Kitchen")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nfeed\ttab\r", R"("line\u000afeed\u0009tab\u000d")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f/é<>", "\"\\u001f\x7f/é<>\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_string(in), out) << in;
}

TEST(NameFormatMessage, NameThenFormatWithoutSpaces) {
  EXPECT_EQ(name_format_message("Studio \"A\"", ""), R"({"name":"Studio \"A\"","format":""})");
  EXPECT_EQ(name_format_message("x", "MP3 192 kbps \xc2\xb7 48 kHz"),
            "{\"name\":\"x\",\"format\":\"MP3 192 kbps \xc2\xb7 48 kHz\"}");
}

TEST(ListenerCount, ReadsTheNumberAfterTheQuotedWord) {
  // The cases show that the first occurrence of the quoted word counts, even as a string value.
  // Spaces and colons between the word and the digits are skipped, but a tab is not. The digits
  // must form an unsigned number that fits in 64 bits, so one past UINT64_MAX is refused rather
  // than wrapped.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {R"({"listeners": 12})", 12},
      {R"({"listeners":0,"x":1})", 0},
      {R"({"listeners" :: 7})", 7},
      {R"({"listeners":18446744073709551615})", UINT64_MAX},
      {R"({"a":"listeners","listeners":5})", std::nullopt},  // the first occurrence counts
      {R"({"listeners":"5"})", std::nullopt},
      {R"({"listeners":-3})", std::nullopt},
      {R"({"listeners":18446744073709551616})", std::nullopt},
      {"{\"listeners\":\t4}", std::nullopt},
      {R"({"listeners":})", std::nullopt},
      {R"({listeners: 4})", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(listener_count(text), want) << text;
  // leading_digits returns the longest prefix made of digits, which is empty when the first
  // character is not a digit.
  EXPECT_EQ(leading_digits("123abc"), "123");
  EXPECT_EQ(leading_digits("x1"), "");
}

TEST(Backoff, DoublesUpToFifteenAndRestartsAfterALongLink) {
  Backoff b;
  std::vector<seconds> got;
  // Links of 20 ms each count as short, so each pause doubles from 1 s and is capped at 15 s.
  for (int i = 0; i < 7; ++i) got.push_back(b.next_pause(std::chrono::milliseconds(20)));
  EXPECT_EQ(got, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(15),
                                       seconds(15)}));
  // A link longer than 30 s resets the backoff, so this pause is 1 s. The following 30 s link is
  // not long, so the doubling continues to 2 s.
  EXPECT_EQ(b.next_pause(seconds(40)), seconds(1));
  EXPECT_EQ(b.next_pause(seconds(30)), seconds(2)) << "exactly 30 s is not long";

  Backoff c;
  for (int i = 0; i < 3; ++i) c.next_pause(seconds(0));  // 1, 2, 4: the next pause is 8
  EXPECT_EQ(c.next_pause(seconds(0)), seconds(8));
  // 8 s doubled is 16 s, which the cap turns into 15 s; a 5 s link does not reset the backoff.
  EXPECT_EQ(c.next_pause(seconds(5)), seconds(15));
}

}  // namespace
}  // namespace qv::online
