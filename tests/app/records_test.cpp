// JSON records, text helpers, the status sink and the embedded files.

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "context/context.h"
#include "main/records.h"
#include "main/workers.h"

namespace qv::shell {
namespace {

// Tests the record layer and the helpers around it. json_float's JSON number format and its null
// for NaN and infinity hold inside every record to_json writes, and the fixed key order of each
// record is checked by comparing whole strings. WorkerStatusSink works in two steps: event and
// update only queue their input, and WorkerStatus::collect, called with status->mutex held, moves
// the queue into events, line and stats. The socket address parser, the app context and semver
// parser, the built-in asset table and the window icon's PNG header are checked at the end.
TEST(JsonFloat, ShortestRoundTripAndNullForNonFinite) {
  struct Case {
    float value;
    const char* json;
  };
  // The expected strings pin down the format: whole values keep a trailing ".0", some values take
  // an exponent with no "+" sign and no leading zeros (1e-7, 1e20), and 1/3 needs eight
  // significant digits (0.33333334) to come back as the same float. NaN and both infinities become
  // null, since JSON has no number for them.
  const Case cases[] = {
      {40.0f, "40.0"},       {0.1f, "0.1"},   {0.0f, "0.0"},         {-3.5f, "-3.5"},
      {1.0f / 3.0f, "0.33333334"}, {123.456f, "123.456"}, {1e-7f, "1e-7"},
      {1e-5f, "1e-5"},       {1e20f, "1e20"}, {-2.5e-7f, "-2.5e-7"}, {3.4e38f, "3.4e38"},
      {1e6f, "1e6"},         {123456.0f, "123456.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // Streaming c.value names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(dump(json_float(c.value)), c.json) << c.value;
  // Inside records as well.
  StatusReply r;
  // The same number format applies inside records, both to an array element and to a single field.
  r.levels = {1e-5f, 1e20f};
  r.target_ms = 40.0f;
  // Searching the text for a piece keeps these checks free of the other keys and their order.
  std::string text = dump(to_json(r));
  EXPECT_NE(text.find(R"("levels":[1e-5,1e20])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("target_ms":40.0)"), std::string::npos) << text;
  // Whatever the form, it reads back as the same float.
  for (float v : {0.1f, 1.0f / 3.0f, 16777217.0f, 3.4e38f, 1.17549435e-38f})
    EXPECT_EQ(std::stof(dump(json_float(v))), v);
}

// Only title and addr are set, so every other key shows its default: running is true, optional
// text is null, counts are 0, floats are 0.0 and lists are empty. Comparing the whole string makes
// the key order part of what is tested.
TEST(Records, StatusReplyKeysInOrderWithFreshListenValues) {
  StatusReply r;
  r.title = "Studio";
  r.addr = "10.0.0.5:47801";
  std::string expected =
      R"({"title":"Studio","addr":"10.0.0.5:47801","running":true,"error":null,"line":"","level":0.0,)"
      R"("levels":[],"stream":null,"radio_url":null,"radio_listeners":0,"online_url":null,)"
      R"("online_state":null,"online_problem":null,"online_listeners":0,"link":null,"listeners":0,)"
      R"("playing":false,"buffer_ms":0.0,"target_ms":0.0,"lost":0,"underruns":0,"events":[],)"
      R"("device":null,"channels":null})";
  EXPECT_EQ(dump(to_json(r)), expected);
  // The two keys added after the fixed ones carry the device and the send's channels.
  r.device = "USB Mixer";
  r.channels = "3-4";
  // device and channels come after events, so both are checked by the end of the text.
  EXPECT_TRUE(dump(to_json(r)).ends_with(R"("events":[],"device":"USB Mixer","channels":"3-4"})"));
}

// Non-finite floats become null both as a field (level) and as an array element, while 0.5 next to
// the NaN stays a number.
TEST(Records, NonFiniteLevelsAndUnicodeText) {
  StatusReply r;
  r.title = "Küche ♪";
  r.level = std::numeric_limits<float>::infinity();
  r.levels = {0.5f, std::numeric_limits<float>::quiet_NaN()};
  r.events = {"+ joined \"x\""};
  Json j = to_json(r);
  EXPECT_EQ(dump(j["levels"]), "[0.5,null]");
  EXPECT_TRUE(j["level"].is_null());
  EXPECT_NE(dump(j).find("Küche ♪"), std::string::npos);  // UTF-8 as is, not escaped
  // Quotes inside event text are escaped, while the non-ASCII title above is written without
  // escapes.
  EXPECT_EQ(dump(j["events"]), R"(["+ joined \"x\""])");
}

// An empty PollReply gives null for both sides. AppInfo's four boolean flags default to false and
// default_output to null. Each input becomes an object with name and channels, while outputs stay
// plain strings.
TEST(Records, PollAndInfoAndSenderEntry) {
  EXPECT_EQ(dump(to_json(PollReply{})), R"({"send":null,"listen":null})");

  AppInfo info;
  info.version = "0.4.0";
  info.platform = "linux";
  info.install_kind = "package";
  info.computer_name = "box";
  info.device_name = "quorvine";
  info.inputs = {{"Mic", 2}};
  info.outputs = {"Speakers"};
  info.mic = "allowed";
  EXPECT_EQ(dump(to_json(info)),
            R"({"version":"0.4.0","platform":"linux","install_kind":"package","computer_name":"box",)"
            R"("device_ready":false,"driver_installed":false,"driver_outdated":false,"driver_bundled":false,)"
            R"("device_name":"quorvine","inputs":[{"name":"Mic","channels":2}],"outputs":["Speakers"],)"
            R"("default_output":null,"mic":"allowed"})");

  // Positional initialisation: name, addr, ip, format, this_computer, in the same order as the
  // keys written below.
  SenderEntry e{"Desk", "10.0.0.5:47801", "10.0.0.5", "48 kHz · 2 ch · 24-bit", true};
  EXPECT_EQ(dump(to_json(std::vector<SenderEntry>{e})),
            R"([{"name":"Desk","addr":"10.0.0.5:47801","ip":"10.0.0.5","format":"48 kHz · 2 ch · 24-bit",)"
            R"("this_computer":true}])");
}

TEST(WorkerStatusSink, KeepsLast60TrimmedEventsAndRawStatusLine) {
  auto status = std::make_shared<WorkerStatus>();
  WorkerStatusSink sink(status);
  for (int i = 1; i <= 61; ++i) sink.event("  line " + std::to_string(i) + "\t");
  sink.event(" \t ");
  {
    // collect is only ever called with the status mutex held, as the window does.
    std::lock_guard lock(status->mutex);
    status->collect();
  }
  ASSERT_EQ(status->events.size(), 60u);
  EXPECT_EQ(status->events.front(), "line 3");
  EXPECT_EQ(status->events[58], "line 61");
  EXPECT_EQ(status->events.back(), "");

  LiveStats stats;
  stats.levels = {0.25f, 0.5f};
  stats.level = 0.5f;
  stats.online = OnlineState::retrying("");
  // Unlike events, the status line is stored as given, with its surrounding spaces.
  sink.update("  -12.0 dBFS  ", stats);
  {
    std::lock_guard lock(status->mutex);
    status->collect();
  }
  EXPECT_EQ(status->line, "  -12.0 dBFS  ");
  EXPECT_EQ(status->stats.levels, stats.levels);
  EXPECT_EQ(status->stats.online, stats.online);
  // The sink asks for updates every 100 ms and identifies itself as the window's sink.
  EXPECT_EQ(sink.interval(), std::chrono::milliseconds(100));
  EXPECT_TRUE(sink.is_gui());
}

// While the window holds the status lock, reports from other threads neither wait nor get lost:
// the next collect moves them in, event lines in the order they came.
TEST(WorkerStatusSink, ReportsWhileTheLockIsHeldWaitForTheNextCollect) {
  auto status = std::make_shared<WorkerStatus>();
  WorkerStatusSink sink(status);
  // This lock stands in for the window holding the status. The worker thread must get through
  // event and update without it; if either waited for the mutex, the join below would never
  // return.
  std::unique_lock window(status->mutex);
  LiveStats stats;
  stats.listeners = 3;
  std::thread([&] {
    sink.event("one");
    sink.update("first", stats);
    sink.event(" two ");
    stats.listeners = 4;
    sink.update("second", stats);
  }).join();
  // Until collect runs, nothing reported has reached the visible fields.
  EXPECT_TRUE(status->events.empty());
  EXPECT_EQ(status->line, "");
  status->collect();
  // Events arrive in order and trimmed (" two " becomes "two"). For updates only the last call
  // counts, so the line is "second" and listeners is 4.
  EXPECT_EQ(status->events, (std::deque<std::string>{"one", "two"}));
  EXPECT_EQ(status->line, "second");
  EXPECT_EQ(status->stats.listeners, 4u);
  // From here on nobody calls collect. The pending count must stay below MAX_EVENT_LINES, and the
  // events deque must hold exactly MAX_EVENT_LINES, so the sink moves lines over by itself once
  // that many are waiting.
  window.unlock();
  // Nobody polls: once a screenful waits, the sink moves the lines in itself.
  for (int i = 0; i < 200; ++i) sink.event(std::to_string(i));
  EXPECT_LT(status->pending_count.load(), MAX_EVENT_LINES);
  EXPECT_EQ(status->events.size(), MAX_EVENT_LINES);
}

// Only a numeric IP followed by a port parses, with IPv6 in brackets. Host names, a missing or
// empty port, a port above 65535 and the empty string all give an empty result.
TEST(ParseSocketIp, OnlyAddressesWithPorts) {
  EXPECT_EQ(parse_socket_ip("10.0.0.5:47801")->to_string(), "10.0.0.5");
  EXPECT_EQ(parse_socket_ip("[fe80::1]:5000")->to_string(), "fe80::1");
  for (const char* text : {"10.0.0.5", "studio.local:47801", "Studio", "", "10.0.0.5:", "10.0.0.5:99999"})
    EXPECT_FALSE(parse_socket_ip(text)) << text;
}

TEST(Context, IdentityWindowAndVersion) {
  // An empty asset table is enough to build the context; identity, version and window geometry do
  // not come from the assets.
  auto ctx = build_app_context(AssetTable({}));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->identity.product_name, "quorvine");
  EXPECT_EQ(ctx->identity.identifier, "audio.quorvine");
  // The last two fields, pre-release and build, are empty for a plain version.
  EXPECT_EQ(ctx->version, (SemVer{0, 4, 0, "", ""}));
  EXPECT_EQ(ctx->window.width, 480);
  EXPECT_EQ(ctx->window.height, 780);
  EXPECT_EQ(ctx->window.min_width, 420);
  EXPECT_EQ(ctx->window.min_height, 560);
  EXPECT_EQ(ctx->window.background.r, 22);

  // Rejected in turn: a missing patch number, a leading zero, a "v" prefix, an empty pre-release
  // after "-", four parts and the empty string.
  for (const char* bad : {"0.4", "0.04.0", "v0.4.0", "0.4.0-", "1.2.3.4", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // The pre-release ends at "+", so the build part is kept apart from it.
  EXPECT_EQ(parse_semver("1.2.3-beta.1+build.5")->pre, "beta.1");
}

TEST(Context, BuiltInAssetsServedByPathWithTypes) {
  AssetTable table = AssetTable::built_in();
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/fonts/OFL-Archivo.txt", "text/plain"},
      {"/fonts/Archivo-latin.woff2", "font/woff2"},
      {"/fonts/IBMPlexMono-400-latin.woff2", "font/woff2"},
      {"/fonts/OFL-IBMPlexMono.txt", "text/plain"},
      {"/fonts/IBMPlexMono-500-latin.woff2", "font/woff2"},
      {"/style.css", "text/css"},
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
  };
  // Exactly eight built-in entries, each of which is looked up below.
  EXPECT_EQ(table.entries().size(), 8u);
  for (const auto& c : cases) {
    auto asset = table.get(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_GT(asset->bytes.size(), 0u) << c.path;
    // The content type comes from the path alone, by its extension, whether or not the asset
    // exists.
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
  // text() exposes the raw bytes, so a binary font can be checked by its first four bytes.
  EXPECT_EQ(table.get("/fonts/Archivo-latin.woff2")->text().substr(0, 4), "wOF2");
  EXPECT_NE(table.get("/fonts/OFL-Archivo.txt")->text().find("SIL Open Font License"), std::string::npos);
  // Lookup is by exact path: it needs the leading slash and is case-sensitive.
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/INDEX.HTML"));
  // The window icon: a whole PNG file (signature, then the header chunk) of the 256 px image.
  auto icon = window_icon_png();
  // 33 bytes is the 8-byte signature plus the 25-byte header chunk (4 for the length, 4 for the
  // type, 13 of data, 4 for the CRC), so the offsets read below are in range.
  ASSERT_GT(icon.size(), 33u);
  std::string_view bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
  EXPECT_EQ(bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The chunk type follows the signature (8 bytes) and the chunk length (4 bytes).
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  // Reads four bytes as a big-endian unsigned value, the byte order PNG uses.
  auto be32 = [&](size_t at) {
    return uint32_t(icon[at]) << 24 | uint32_t(icon[at + 1]) << 16 | uint32_t(icon[at + 2]) << 8 | icon[at + 3];
  };
  // Width sits at offset 16 and height at offset 20: both are 256.
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
}

}  // namespace
}  // namespace qv::shell
