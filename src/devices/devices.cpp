#include "devices/devices.h"

namespace qv::devices {
bool is_all_sound(std::string_view) { return false; }
Result<audio::DevicePtr> find_input_device(const std::optional<std::string>& name) {
  return find_input_device(audio::default_host(), name);
}
Result<audio::DevicePtr> find_input_device(audio::Host&, const std::optional<std::string>&) {
  return fail("not built yet");
}
Result<audio::DevicePtr> find_output_device(const std::optional<std::string>& name) {
  return find_output_device(audio::default_host(), name);
}
Result<audio::DevicePtr> find_output_device(audio::Host&, const std::optional<std::string>&) {
  return fail("not built yet");
}
Result<audio::DevicePtr> match_device(std::vector<audio::DevicePtr>, std::string_view, std::string_view) {
  return fail("not built yet");
}
std::vector<InputDeviceInfo> input_devices() { return input_devices(audio::default_host()); }
std::vector<InputDeviceInfo> input_devices(audio::Host&) { return {}; }
std::vector<std::string> output_devices() { return output_devices(audio::default_host()); }
std::vector<std::string> output_devices(audio::Host&) { return {}; }
std::optional<InputDeviceInfo> input_device_info(const audio::Device&) { return std::nullopt; }
std::string unicode_lower(std::string_view text) { return std::string(text); }
}  // namespace qv::devices
