// Device lists and lookup against the private PulseAudio server.

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/watch.h"
#include "devices/devices.h"
#include "support/pulse_server.h"
#include "support/wait.h"

namespace qv::devices {
namespace {

using test::PulseServer;

// Gives the found device's name, or "error: " plus the full error text, so one string comparison
// covers success and failure.
std::string name_of(const Result<audio::DevicePtr>& r) { return r ? *(*r)->name() : "error: " + r.error().text(); }

TEST(DevicesOnPulse, ListsAndFindsRealDevices) {
  auto server = PulseServer::start();
  ASSERT_TRUE(server) << server.error().text();
  auto& p = **server;
  // Arguments are the server's name for the device, sample rate, channel count, sample format and
  // the description that the lists show.
  auto room = p.add_null_sink({"room", 48000, 6, "s32le", "Living Room"});
  auto phones = p.add_null_sink({"phones", 44100, 2, "s16le", "Headphones"});
  ASSERT_TRUE(room && phones);
  ASSERT_TRUE(p.add_null_source({"mic", 48000, 1, "s16le", "Mic"}));
  ASSERT_TRUE(p.add_null_source({"mic2", 48000, 2, "s16le", "Mic 2"}));
  ASSERT_TRUE(p.add_null_source({"iface", 96000, 8, "float32le", "ÄUDIO Interface"}));
  ASSERT_TRUE(p.set_default_sink("room"));
  ASSERT_TRUE(p.set_default_source("mic2"));

  // The pseudo entry comes first and takes the default sink's channel count (6 from "room"); the
  // sinks' monitor sources do not appear, only the three null sources.
  EXPECT_EQ(input_devices(), (std::vector<InputDeviceInfo>{{"All sound on this computer", 6},
                                                           {"Mic", 1},
                                                           {"Mic 2", 2},
                                                           {"ÄUDIO Interface", 8}}));
  EXPECT_EQ(output_devices(), (std::vector<std::string>{"Living Room", "Headphones"}));

  // With no name given, the server's default source ("mic2") is used.
  EXPECT_EQ(name_of(find_input_device(std::nullopt)), "Mic 2");
  // "mic" is contained in both "Mic" and "Mic 2", but the exact, case-insensitive match wins.
  EXPECT_EQ(name_of(find_input_device("mic")), "Mic");
  EXPECT_EQ(name_of(find_input_device("äudio")), "ÄUDIO Interface");
  // "m" is contained in both mic names and equals neither, so the lookup refuses to choose.
  EXPECT_EQ(name_of(find_input_device("m")), "error: 'm' matches several input devices: Mic, Mic 2 — be more specific");
  // An output's name is not searched among inputs, and the available list shows only real inputs,
  // without the pseudo entry.
  EXPECT_EQ(name_of(find_input_device("Living")),
            "error: no input device matches 'Living'. Available: Mic, Mic 2, ÄUDIO Interface\n(run `quorvine devices`)");
  // The pseudo name resolves to the default output device, so capture can loop back what is
  // playing.
  auto loop = find_input_device("ALL SOUND ON THIS COMPUTER");
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)->kind(), audio::DeviceKind::Output);
  EXPECT_EQ(*(*loop)->name(), "Living Room");
  EXPECT_EQ(name_of(find_output_device(std::nullopt)), "Living Room");
  EXPECT_EQ(name_of(find_output_device("head")), "Headphones");

  // Without any output device: no pseudo entry, and asking for it says why.
  ASSERT_TRUE(p.unload_module(*room));
  // With both sinks gone there is no default output, so no pseudo entry is listed.
  ASSERT_TRUE(p.unload_module(*phones));
  auto inputs = input_devices();
  // Only the three real sources remain, with no pseudo entry in front.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs.front().name, "Mic");
  EXPECT_TRUE(output_devices().empty());
  EXPECT_EQ(name_of(find_input_device("All sound on this computer")), "error: no default output device");
  EXPECT_EQ(name_of(find_output_device(std::nullopt)), "error: no default output device");
}

// The watched lists follow the server's changes: devices that come and go and a new default, read
// without a server round trip each.
TEST(DevicesOnPulse, WatchedListsFollowTheServer) {
  auto server = PulseServer::start();
  ASSERT_TRUE(server) << server.error().text();
  auto& p = **server;
  ASSERT_TRUE(p.add_null_sink({"room", 48000, 6, "s32le", "Living Room"}));
  ASSERT_TRUE(p.set_default_sink("room"));

  // The watched host keeps the lists up to date from server events, so reads do not query the
  // server each time.
  audio::Host& host = audio::watched_host();
  using Names = std::vector<std::string>;
  EXPECT_EQ(output_devices(host), (Names{"Living Room"}));
  EXPECT_EQ(input_devices(host), (std::vector<InputDeviceInfo>{{"All sound on this computer", 6}}));

  auto phones = p.add_null_sink({"phones", 44100, 2, "s16le", "Headphones"});
  ASSERT_TRUE(phones);
  ASSERT_TRUE(p.add_null_source({"mic", 48000, 1, "s16le", "Mic"}));
  // Changes arrive asynchronously, so each check polls until it holds or the wait gives up.
  EXPECT_TRUE(test::wait_for([&] { return output_devices(host) == Names{"Living Room", "Headphones"}; }))
      << ::testing::PrintToString(output_devices(host));
  EXPECT_TRUE(test::wait_for([&] { return input_devices(host).size() == 2; }));
  // The new source is added after the pseudo entry.
  EXPECT_EQ(input_devices(host).back(), (InputDeviceInfo{"Mic", 1}));

  ASSERT_TRUE(p.set_default_sink("phones"));
  EXPECT_TRUE(test::wait_for([&] { return name_of(find_output_device(host, std::nullopt)) == "Headphones"; }));
  // The pseudo entry follows the new default sink, whose 2 channels replace the 6 from "room".
  EXPECT_TRUE(test::wait_for([&] { return input_devices(host).front() == InputDeviceInfo{std::string(kAllSound), 2}; }));

  ASSERT_TRUE(p.unload_module(*phones));
  EXPECT_TRUE(test::wait_for([&] { return output_devices(host) == Names{"Living Room"}; }))
      << ::testing::PrintToString(output_devices(host));
  // The server falls back to the other sink as its default.
  EXPECT_TRUE(test::wait_for([&] { return name_of(find_output_device(host, std::nullopt)) == "Living Room"; }));
  // Back on "room", the pseudo entry again reports 6 channels.
  EXPECT_TRUE(test::wait_for([&] { return input_devices(host).front() == InputDeviceInfo{std::string(kAllSound), 6}; }));
}

TEST(DevicesOnPulse, AnUnreachableServerGivesEmptyListsAndLookupErrors) {
  // getenv returns null when the variable is unset; the ternary avoids building a string from
  // null.
  std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/qv/pulse/native", 1);
  // Listing errors are swallowed: the lists come back empty.
  EXPECT_TRUE(input_devices().empty());
  EXPECT_TRUE(output_devices().empty());
  // Asking for the default reports a missing default rather than the connection failure.
  EXPECT_EQ(name_of(find_input_device(std::nullopt)), "error: no default input device");
  auto r = find_input_device("Mic");
  ASSERT_FALSE(r);
  // A named lookup passes on the connection error itself.
  EXPECT_EQ(r.error().text(), "can't reach the sound server: Connection refused");
  // An empty saved value is treated as unset, so an originally empty variable is removed instead
  // of restored.
  if (saved.empty()) ::unsetenv("PULSE_SERVER");
  else ::setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace qv::devices
