/*
 * Resolves the names users type into audio devices of a host, and builds the lists the pickers
 * show. Names are compared after to_lower, first whole and then as a substring. The pseudo name is
 * sent to the default output device for loopback before any list is read. Each overload without a
 * host forwards to audio::default_host(), and error messages show the names in their original
 * case.
 */
#include "devices/devices.h"

#include "core/text.h"

#include <fmt/format.h>

namespace qv::devices {
namespace {

// Puts `sep` only between items: {"a","b"} joined with ", " gives "a, b", and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A device's name for matching and lists; a name the layer cannot give reads as empty.
std::string name_of(const audio::Device& d) {
  auto n = d.name();
  return n ? *n : std::string();
}

}  // namespace

bool is_all_sound(std::string_view name) { return equals_ignoring_ascii_case(name, kAllSound); }

Result<audio::DevicePtr> match_device(std::vector<audio::DevicePtr> list, std::string_view wanted,
                                      std::string_view kind) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (auto& d : list) names.push_back(name_of(*d));
  // `names` keeps each original name for error text, while `lowered` holds the same names at the
  // same indices for comparison.
  std::string w = to_lower(wanted);
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (auto& n : names) lowered.push_back(to_lower(n));

  // An exact match wins even when other names also contain `wanted`; among equal names, the first
  // in list order is taken.
  for (size_t i = 0; i < list.size(); ++i)
    if (lowered[i] == w) return std::move(list[i]);

  // Every name containing `wanted` is a hit. For "usb" against "USB Mic" and "USB Headset", both
  // hit and the call fails as ambiguous; an empty `wanted` hits every name.
  std::vector<size_t> hits;
  for (size_t i = 0; i < list.size(); ++i)
    if (lowered[i].find(w) != std::string::npos) hits.push_back(i);

  if (hits.size() == 1) return std::move(list[hits[0]]);
  if (hits.empty())
    return fail(fmt::format("no {} device matches '{}'. Available: {}\n(run `quorvine devices`)", kind, wanted,
                            join(names, ", ")));
  std::vector<std::string> matching;
  for (size_t i : hits) matching.push_back(names[i]);
  return fail(
      fmt::format("'{}' matches several {} devices: {} — be more specific", wanted, kind, join(matching, ", ")));
}

Result<audio::DevicePtr> find_input_device(audio::Host& host, const std::optional<std::string>& name) {
  if (!name) {
    if (auto d = host.default_input_device()) return d;
    return fail("no default input device");
  }
  // The pseudo name is checked before the input list is read, so it opens the default output
  // device even if an input device bore the same name.
  if (is_all_sound(*name)) {
    if (auto d = host.default_output_device()) return d;
    return fail("no default output device");
  }
  // A failed enumeration passes its own error through rather than a no-match message.
  auto list = host.input_devices();
  if (!list) return fail(list.error());
  return match_device(std::move(*list), *name, "input");
}

Result<audio::DevicePtr> find_input_device(const std::optional<std::string>& name) {
  return find_input_device(audio::default_host(), name);
}

Result<audio::DevicePtr> find_output_device(audio::Host& host, const std::optional<std::string>& name) {
  if (!name) {
    if (auto d = host.default_output_device()) return d;
    return fail("no default output device");
  }
  auto list = host.output_devices();
  if (!list) return fail(list.error());
  return match_device(std::move(*list), *name, "output");
}

Result<audio::DevicePtr> find_output_device(const std::optional<std::string>& name) {
  return find_output_device(audio::default_host(), name);
}

std::optional<InputDeviceInfo> input_device_info(const audio::Device& device) {
  auto config = device.default_input_config();
  if (!config) return std::nullopt;
  return InputDeviceInfo{name_of(device), config->channels};
}

// A failed input enumeration yields no input entries and no error. The pseudo entry, added
// afterwards at the front, takes its channel count from the default output configuration.
std::vector<InputDeviceInfo> input_devices(audio::Host& host) {
  std::vector<InputDeviceInfo> out;
  if (auto list = host.input_devices()) {
    for (auto& d : *list)
      if (auto info = input_device_info(*d)) out.push_back(std::move(*info));
  }
  if (auto out_dev = host.default_output_device()) {
    if (auto config = out_dev->default_output_config())
      out.insert(out.begin(), InputDeviceInfo{std::string(kAllSound), config->channels});
  }
  return out;
}

std::vector<InputDeviceInfo> input_devices() { return input_devices(audio::default_host()); }

std::vector<std::string> output_devices(audio::Host& host) {
  std::vector<std::string> out;
  auto list = host.output_devices();
  if (!list) return out;
  for (auto& d : *list)
    if (d->default_output_config()) out.push_back(name_of(*d));
  return out;
}

std::vector<std::string> output_devices() { return output_devices(audio::default_host()); }

}  // namespace qv::devices
