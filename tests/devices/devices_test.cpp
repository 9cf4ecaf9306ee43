/*
 * Checks device lookup and listing against a fake in-memory host. match_device prefers an exact
 * case-insensitive name, then a single name containing the wanted text, and otherwise returns an
 * error that names the candidates. find_input_device and find_output_device add defaults, with the
 * pseudo "all sound" name meaning the default output only on the input side. The lists put that
 * pseudo entry first and leave out devices whose configuration cannot be read.
 */
#include "devices/devices.h"

#include <gtest/gtest.h>

#include "support/fake_audio.h"

namespace qv::devices {
namespace {

using test::fake_input;
using test::fake_output;
using test::FakeHost;

std::string name_of(const Result<audio::DevicePtr>& r) { return r ? *(*r)->name() : "error: " + r.error().text(); }

// Every name becomes a fake input device, so errors from match_device mention inputs.
std::vector<audio::DevicePtr> devices_named(std::vector<std::string> names) {
  std::vector<audio::DevicePtr> out;
  for (auto& n : names) out.push_back(std::make_unique<test::FakeDevice>(fake_input(n)));
  return out;
}

TEST(MatchDevice, ExactFirstThenTheOneContainingTheName) {
  struct Case {
    std::vector<std::string> names;
    std::string wanted;
    std::string outcome;
  };
  // Each case is the device names in order, the wanted text, and the expected name or error.
  const Case cases[] = {
      {{"Mic", "Mic 2"}, "mic", "Mic"},
      {{"Mic 2", "Mic"}, "MIC", "Mic"},
      {{"Mic", "Mic 2"}, "2", "Mic 2"},
      {{"Mic", "Mic 2"}, "m", "error: 'm' matches several input devices: Mic, Mic 2 — be more specific"},
      {{"Mic", "Mic 2"}, "", "error: '' matches several input devices: Mic, Mic 2 — be more specific"},
      {{"USB Mic"}, "", "USB Mic"},
      {{}, "x", "error: no input device matches 'x'. Available: \n(run `quorvine devices`)"},
      {{"Mic", "Line"}, "Piano", "error: no input device matches 'Piano'. Available: Mic, Line\n(run `quorvine devices`)"},
      // Full Unicode lower-casing on both sides, the wanted text quoted as typed.
      {{"ÄUDIO"}, "äudio", "ÄUDIO"},
      {{"ΟΔΟΣ", "ΟΔΟΣ 2"}, "οδος", "ΟΔΟΣ"},
      {{"Ärger A", "ärger B"}, "ÄRGER", "error: 'ÄRGER' matches several input devices: Ärger A, ärger B — be more specific"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the wanted text, since several cases share device lists.
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(name_of(match_device(devices_named(c.names), c.wanted, "input")), c.outcome);
  }
}

TEST(MatchDevice, UsesTheKindWordInErrors) {
  auto r = match_device(devices_named({"Speakers"}), "hdmi", "output");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no output device matches 'hdmi'. Available: Speakers\n(run `quorvine devices`)");
}

// One output literally carries the pseudo name, so tests can show that output lookups treat it as
// an ordinary name.
FakeHost host_with_mics() {
  FakeHost h;
  h.inputs = {fake_input("Mic", 1), fake_input("Mic 2", 4)};
  h.outputs = {fake_output("Speakers", 6), fake_output("All sound on this computer", 2)};
  h.default_input = fake_input("Mic", 1);
  h.default_output = fake_output("Speakers", 6);
  return h;
}

TEST(FindInputDevice, DefaultPseudoAndNames) {
  FakeHost h = host_with_mics();
  EXPECT_EQ(name_of(find_input_device(h, std::nullopt)), "Mic");
  // The pseudo name in any ASCII case selects the default output device, for loopback capture.
  auto loop = find_input_device(h, "ALL SOUND ON THIS COMPUTER");
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)->kind(), audio::DeviceKind::Output);
  EXPECT_EQ(*(*loop)->name(), "Speakers");
  EXPECT_EQ(name_of(find_input_device(h, "all sound on this computer")), "Speakers");
  // With a trailing blank it is just a name, looked for among the inputs.
  EXPECT_EQ(name_of(find_input_device(h, "All sound on this computer ")),
            "error: no input device matches 'All sound on this computer '. Available: Mic, Mic 2\n"
            "(run `quorvine devices`)");
  // The exact match "Mic 2" is chosen; "Mic" does not contain "mic 2".
  EXPECT_EQ(name_of(find_input_device(h, "mic 2")), "Mic 2");
}

TEST(FindInputDevice, MissingDefaultsAndListingErrors) {
  FakeHost h = host_with_mics();
  h.default_input.reset();
  h.default_output.reset();
  EXPECT_EQ(name_of(find_input_device(h, std::nullopt)), "error: no default input device");
  EXPECT_EQ(name_of(find_input_device(h, "All Sound On This Computer")), "error: no default output device");
  // A listing failure is passed on unchanged as the lookup's error for named lookups.
  h.list_error = "can't list the input devices: Connection refused";
  EXPECT_EQ(name_of(find_input_device(h, "Mic")), "error: can't list the input devices: Connection refused");
}

TEST(FindOutputDevice, DefaultAndNamesWithoutThePseudoMeaning) {
  FakeHost h = host_with_mics();
  EXPECT_EQ(name_of(find_output_device(h, std::nullopt)), "Speakers");
  EXPECT_EQ(name_of(find_output_device(h, "speak")), "Speakers");
  // Here the pseudo name is an ordinary name: it finds the output that happens to carry it.
  EXPECT_EQ(name_of(find_output_device(h, "ALL SOUND ON THIS COMPUTER")), "All sound on this computer");
  // Removes the output named like the pseudo entry, so that name no longer matches any output.
  h.outputs.pop_back();
  EXPECT_EQ(name_of(find_output_device(h, "All sound on this computer")),
            "error: no output device matches 'All sound on this computer'. Available: Speakers\n"
            "(run `quorvine devices`)");
  h.default_output.reset();
  EXPECT_EQ(name_of(find_output_device(h, std::nullopt)), "error: no default output device");
  h.list_error = "boom";
  // The listing error text is returned as it is, with no added prefix.
  EXPECT_EQ(name_of(find_output_device(h, "Speakers")), "error: boom");
}

TEST(DeviceLists, PseudoEntryFirstAndUnreadableDevicesLeftOut) {
  FakeHost h = host_with_mics();
  auto broken = fake_input("Broken Mic");
  broken.config.reset();
  h.inputs.push_back(broken);
  auto broken_out = fake_output("Broken Out");
  broken_out.config.reset();
  h.outputs.push_back(broken_out);

  // The pseudo entry takes the default output's 6 channels; the broken devices are missing from
  // both lists.
  EXPECT_EQ(input_devices(h), (std::vector<InputDeviceInfo>{{"All sound on this computer", 6}, {"Mic", 1}, {"Mic 2", 4}}));
  EXPECT_EQ(output_devices(h), (std::vector<std::string>{"Speakers", "All sound on this computer"}));
  // Left out of the lists, yet found by name.
  EXPECT_EQ(name_of(find_input_device(h, "broken")), "Broken Mic");
  EXPECT_EQ(name_of(find_output_device(h, "broken")), "Broken Out");

  // Without a readable default output there is no pseudo entry.
  auto unreadable = fake_output("Speakers");
  unreadable.config.reset();
  h.default_output = unreadable;
  // An unreadable default output gives no pseudo entry, so the first entry is a real input.
  EXPECT_EQ(input_devices(h).front().name, "Mic");
  h.default_output.reset();
  // Without any default output only the two readable mics remain.
  EXPECT_EQ(input_devices(h).size(), 2u);

  // A failed listing gives empty lists (the pseudo entry may remain).
  h.default_output = fake_output("Speakers", 2);
  h.list_error = "gone";
  // The pseudo entry comes from the default output's 2 channels, not from the failed listing.
  EXPECT_EQ(input_devices(h), (std::vector<InputDeviceInfo>{{"All sound on this computer", 2}}));
  EXPECT_TRUE(output_devices(h).empty());
}

TEST(DeviceLists, InputDeviceInfoNeedsTheInputConfiguration) {
  test::FakeDevice mic(fake_input("Mic", 8));
  EXPECT_EQ(input_device_info(mic), (InputDeviceInfo{"Mic", 8}));
  test::FakeDevice speakers(fake_output("Speakers"));
  // A device made by fake_output gives no input info.
  EXPECT_EQ(input_device_info(speakers), std::nullopt);
}

TEST(IsAllSound, WholeTextAsciiCaseOnly) {
  EXPECT_TRUE(is_all_sound("All sound on this computer"));
  EXPECT_TRUE(is_all_sound("aLL SOUND on THIS computer"));
  // A leading blank makes it a different text; there is no trimming.
  EXPECT_FALSE(is_all_sound(" All sound on this computer"));
  EXPECT_FALSE(is_all_sound("All sound on this compute"));
  EXPECT_FALSE(is_all_sound("All sound on thİs computer"));
}

}  // namespace
}  // namespace qv::devices
