/*
 * Checks error values: context wraps an error so that the text reads outermost first, joined by ":
 * ". A time-out is a flag carried through any wrapping, not something read from the words.
 * with_context only touches failed results, and os_error appends the system's text for an error
 * number.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// An empty string fails with a plain error; std::stoi throws rather than failing on text that is
// not a number, so the test feeds only digits or nothing.
Result<int> parse_port(const std::string& text) {
  if (text.empty()) return fail("empty text");
  return std::stoi(text);
}

TEST(Error, ContextChainsOutermostFirst) {
  const Error e = Error("Address already in use (os error 98)").context("could not bind UDP port 47801");
  // message() is only the outermost layer, while text() joins every layer.
  EXPECT_EQ(e.message(), "could not bind UDP port 47801");
  EXPECT_EQ(e.text(), "could not bind UDP port 47801: Address already in use (os error 98)");
  EXPECT_EQ(e.context("can't start").text(),
            "can't start: could not bind UDP port 47801: Address already in use (os error 98)");
}

TEST(Error, WithContextWrapsOnlyFailures) {
  EXPECT_EQ(with_context(parse_port("47801"), "bad port").value(), 47801);
  const auto r = with_context(parse_port(""), "bad port");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad port: empty text");
}

TEST(Error, ATimeOutIsKnownByAFlagNotByItsText) {
  const Error timed_out = Error::timeout("receive timed out");
  EXPECT_TRUE(timed_out.is_timeout());
  EXPECT_EQ(timed_out.text(), "receive timed out");
  EXPECT_TRUE(timed_out.context("no announce").is_timeout());  // wrapping keeps it a time-out
  // Same words without the flag are not a time-out.
  EXPECT_FALSE(Error("receive timed out").is_timeout());        // the same words are not one
  // Equality takes the time-out flag into account, not only the text.
  EXPECT_NE(timed_out, Error("receive timed out"));
}

TEST(Error, OsErrorNamesTheNumber) {
  // Error number 2 is ENOENT, whose standard text is placed before the number.
  EXPECT_EQ(os_error("could not open", 2).text(), "could not open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv
