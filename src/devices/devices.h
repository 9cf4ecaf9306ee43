#pragma once

// Turning the names users type or pick into audio devices, and the device lists the window shows.
// Every call enumerates afresh; nothing is cached, so calls from several threads are fine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "core/error.h"

namespace qv {

// A capture device as the input picker lists it.
struct InputDeviceInfo {
  std::string name;
  uint16_t channels = 0;  // of its default input configuration
  friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

namespace devices {

// The pseudo input: loopback capture of the default output device.
inline constexpr std::string_view kAllSound = "All sound on this computer";

// True when `name` is the pseudo input's name, compared whole and ignoring ASCII case only.
bool is_all_sound(std::string_view name);

// The capture device to open: the default input without a name, the default output device (for
// loopback capture) for the pseudo name, otherwise the input device matching the name.
Result<audio::DevicePtr> find_input_device(const std::optional<std::string>& name);
Result<audio::DevicePtr> find_input_device(audio::Host& host, const std::optional<std::string>& name);

// The playback device to open: the default output without a name, otherwise the output device
// matching the name.
Result<audio::DevicePtr> find_output_device(const std::optional<std::string>& name);
Result<audio::DevicePtr> find_output_device(audio::Host& host, const std::optional<std::string>& name);

// One device of the list by name: an exact match (full Unicode lower-casing) first, else the one
// device whose name contains `wanted`. `kind` is the word used in errors ("input" or "output").
Result<audio::DevicePtr> match_device(std::vector<audio::DevicePtr> list, std::string_view wanted,
                                      std::string_view kind);

// The input picker's list: the pseudo entry first (when there is a default output device), then
// every input device whose default configuration can be read.
std::vector<InputDeviceInfo> input_devices();
std::vector<InputDeviceInfo> input_devices(audio::Host& host);

// Names of the output devices whose default output configuration can be read.
std::vector<std::string> output_devices();
std::vector<std::string> output_devices(audio::Host& host);

// A device's name and input channel count; none when its default input configuration can't be read.
std::optional<InputDeviceInfo> input_device_info(const audio::Device& device);

}  // namespace devices
}  // namespace qv
