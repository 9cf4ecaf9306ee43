// The listening page in headless Chromium on another lab host: on air, Listen plays, both on the
// low-delay path and on the plain audio path.

#include <gtest/gtest.h>

#include <cstdlib>

#include "radio/radio_lab.h"

using qv::radio::testing::RadioLab;

namespace {

// Reads one value from the script's flat JSON output without a parser. It returns raw text up to
// the next comma or brace, or a quoted string in which each backslash is dropped and the next
// character taken literally. A missing key yields a marker string that shows up in the failure.
std::string field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing " + key + ">";
  // Skips the opening quote, the key, the closing quote and the colon.
  const auto start = at + key.size() + 3;
  if (json[start] != '"') return json.substr(start, json.find_first_of(",}", start) - start);
  std::string out;
  for (size_t i = start + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\') ++i;
    out += json[i];
  }
  return out;
}

}  // namespace

TEST(RadioBrowser, ListenPlaysOnBothPaths) {
  // The apostrophe and angle brackets in the name check that the title and heading show it
  // unescaped as text.
  RadioLab lab("Tom's <Den>");
  ASSERT_TRUE(lab.wait_live());
  const std::string script = std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/radio/page_check.mjs";

  struct Case {
    const char* mode;
    const char* playing;
    const char* delay_prefix;
  };
  // In low-delay mode the page reports a number of seconds behind live; the plain path shows only
  // a fixed phrase.
  for (const Case& c : {Case{"lowdelay", "Playing live.", ""}, Case{"plain", "Playing, a few seconds behind the room.", "A few seconds, like radio"}}) {
    SCOPED_TRACE(c.mode);
    const std::string out = lab.client("timeout 170 node " + script + " " + lab.base() + "/ " + c.mode);
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
    EXPECT_EQ(field(out, "air"), "ON AIR");
    EXPECT_EQ(field(out, "airOn"), "true");
    EXPECT_EQ(field(out, "format"), "MP3 192 kbps · 48 kHz · stereo");
    EXPECT_EQ(field(out, "title"), "Tom's <Den> · quorvine");
    EXPECT_EQ(field(out, "heading"), "Tom's <Den>");
    EXPECT_EQ(field(out, "count"), "0 people");
    EXPECT_EQ(field(out, "pageUrl"), lab.base().substr(7));
    EXPECT_EQ(field(out, "streamUrl"), lab.base().substr(7) + "/stream.mp3");
    EXPECT_GE(std::stoi(field(out, "qrWidth")), 200) << "the QR image loaded (at least 200 px wide)";
    EXPECT_EQ(field(out, "topPortrait"), "48px");
    EXPECT_EQ(field(out, "topShortWide"), "88px");
    EXPECT_NE(out.find("\"Archivo\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Plex Mono\""), std::string::npos) << out;
    EXPECT_EQ(field(out, "state"), c.playing) << out;
    EXPECT_EQ(field(out, "bars"), "true");
    EXPECT_GT(std::stod(field(out, "advanced")), 1.0) << "the position moves on by itself";
    EXPECT_EQ(field(out, "button"), "Stop");
    const std::string delay = field(out, "delay");
    if (*c.delay_prefix) {
      EXPECT_EQ(delay, c.delay_prefix);
    } else {
      EXPECT_TRUE(delay.ends_with(" s behind live")) << delay;
      // stod reads only the leading number of text like "0.4 s behind live".
      EXPECT_LT(std::stod(delay), 3.0) << "stays near live";
    }
    // field matches the first occurrence, so searching from the "stopped" key reads the values
    // reported under it rather than the earlier ones.
    const auto stopped = out.substr(out.find("\"stopped\""));
    EXPECT_EQ(field(stopped, "state"), "Stopped.");
    EXPECT_EQ(field(stopped, "button"), "Listen");
  }
}
