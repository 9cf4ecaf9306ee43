// Texts the radio produces: HTML escaping, the page filling, format texts, QR codes.

#include <gtest/gtest.h>

#include <regex>

#include "radio/radio.h"
#include "radio/radio_shared.h"

using namespace qv::radio;

// Escaping covers &, ', <, > and the double quote; finding no "{{" left shows that every
// placeholder was filled.
TEST(ListeningPage, FillsEveryPlaceholderAndEscapesTheName) {
  const std::string page = listening_page("Tom & Jerry's <b>\"Den\"</b>");
  const std::string escaped = "Tom &amp; Jerry&#39;s &lt;b&gt;&quot;Den&quot;&lt;/b&gt;";
  EXPECT_NE(page.find("<title>" + escaped + " · quorvine</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1 id=\"name\">" + escaped + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("Live on this network"), std::string::npos);
  EXPECT_NE(page.find("Scan this, or open this on the same Wi-Fi:"), std::string::npos);
  EXPECT_NE(page.find("number(\"0.6\", 0.6)"), std::string::npos);
  EXPECT_NE(page.find("number(\"3000\", 3000)"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(page.find("<b>\"Den"), std::string::npos);
}

// The name's own braces survive, so text arriving through the name is not itself treated as a
// placeholder.
TEST(ListeningPage, NameHoldingAPlaceholderIsShownAsWritten) {
  const std::string page = listening_page("{{POLL_MS}} {{SHARE}}");
  EXPECT_NE(page.find("<h1 id=\"name\">{{POLL_MS}} {{SHARE}}</h1>"), std::string::npos);
}

TEST(FormatText, NamesTheStreamsBitRateRateAndChannels) {
  struct Case {
    uint32_t rate, channels, kbps;
    const char* text;
  };
  // Rates above 48 kHz are expected to be shown at the rate they resample to (96000 as 48 kHz,
  // 176400 as 44.1 kHz), more than two channels as stereo, and 22050 rounded to one decimal as
  // 22.1 kHz.
  for (const Case& c : {Case{48000, 2, 192, "MP3 192 kbps · 48 kHz · stereo"}, Case{44100, 1, 192, "MP3 192 kbps · 44.1 kHz · mono"},
                        Case{96000, 2, 192, "MP3 192 kbps · 48 kHz · stereo"}, Case{88200, 2, 192, "MP3 192 kbps · 44.1 kHz · stereo"},
                        Case{176400, 2, 192, "MP3 192 kbps · 44.1 kHz · stereo"}, Case{48000, 8, 192, "MP3 192 kbps · 48 kHz · stereo"},
                        Case{22050, 1, 160, "MP3 160 kbps · 22.1 kHz · mono"}, Case{32000, 2, 192, "MP3 192 kbps · 32 kHz · stereo"}}) {
    EXPECT_EQ(format_text(c.rate, c.channels, c.kbps), c.text) << c.rate << " " << c.channels;
  }
  EXPECT_EQ(resample_rate(48000), std::nullopt);
  EXPECT_EQ(resample_rate(96000), 48000u);
  EXPECT_EQ(resample_rate(176400), 44100u);
}

namespace {
// min_coord starts at 2^30 so that the first parsed coordinate always replaces it; it stays that
// large if the SVG has no move-to.
struct SvgSize {
  int width = 0, height = 0, view = 0, min_coord = 1 << 30;
};
SvgSize parse_svg(const std::string& svg) {
  SvgSize s;
  std::smatch m;
  // The backreference \3 makes the match require a square viewBox; otherwise width, height and
  // view stay 0.
  if (std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) \3")re"))) {
    s.width = std::stoi(m[1]);
    s.height = std::stoi(m[2]);
    s.view = std::stoi(m[3]);
  }
  const std::regex move_to(R"re(M(\d+),(\d+))re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), move_to), end; it != end; ++it) {
    // The smallest x or y of any move-to is where the first dark module starts, which is the
    // quiet-zone offset.
    s.min_coord = std::min({s.min_coord, std::stoi((*it)[1]), std::stoi((*it)[2])});
  }
  return s;
}
}  // namespace

TEST(QrSvg, SizeFollowsTheModuleCount) {
  struct Case {
    std::string text;
    int size, module;
  };
  // 21 bytes need version 2 (25 modules) at level M; 38 bytes version 3 (29 modules).
  for (const Case& c : {Case{"http://10.0.0.5:8000/", 231, 7}, Case{"http://192.168.100.200:8000/abcdefghij", 222, 6}}) {
    const std::string svg = qr_svg(c.text);
    const SvgSize s = parse_svg(svg);
    EXPECT_EQ(s.width, c.size) << c.text;
    EXPECT_EQ(s.height, c.size);
    EXPECT_EQ(s.view, c.size);
    EXPECT_EQ(s.min_coord, 4 * c.module) << "quiet zone of 4 modules";
    EXPECT_NE(svg.find("fill=\"#FAFAF7\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#121212\""), std::string::npos);
    EXPECT_NE(svg.find("crispEdges"), std::string::npos);
  }
  // Text too long for a QR code is expected to give an empty string rather than an SVG.
  EXPECT_EQ(qr_svg(std::string(3000, 'a')), "");
  EXPECT_GE(parse_svg(qr_svg(std::string(2000, 'a'))).width, 200) << "large codes keep 1 px modules";
}
