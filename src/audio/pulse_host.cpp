#include "audio/audio.h"

namespace qv::audio {
namespace {
class StubHost : public Host {
 public:
  Result<std::vector<DevicePtr>> input_devices() override { return fail("PulseAudio layer not built yet"); }
  Result<std::vector<DevicePtr>> output_devices() override { return fail("PulseAudio layer not built yet"); }
  DevicePtr default_input_device() override { return nullptr; }
  DevicePtr default_output_device() override { return nullptr; }
};
}  // namespace

Host& default_host() {
  static StubHost host;
  return host;
}
}  // namespace qv::audio
