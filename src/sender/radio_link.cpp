/*
 * Adapts radio::Radio to the RadioLink interface, so the run and the reports depend only on that
 * interface. Each override forwards to the wrapped radio. start_radio starts the radio with the
 * given port, online settings and name, and wraps it on success.
 */
#include "radio/radio.h"
#include "sender/reports.h"

namespace qv::sender {

namespace {

class BrowserRadio final : public RadioLink {
 public:
  explicit BrowserRadio(radio::Radio radio) : radio_(std::move(radio)) {}
  void push(uint32_t rate, uint32_t channels, std::span<const float> samples) override {
    radio_.push(rate, channels, samples);
  }
  std::vector<std::string> page_urls() const override { return radio_.page_urls(); }
  std::optional<online::OnlineInfo> online() const override { return radio_.online(); }
  bool online_into(online::OnlineInfo& into) const override { return radio_.online_into(into); }
  uint64_t listener_count() const override { return radio_.listener_count(); }

 private:
  radio::Radio radio_;
};

}  // namespace

Result<RadioPtr> start_radio(std::optional<uint16_t> port, std::optional<online::OnlineSettings> online,
                             std::string name) {
  auto radio = radio::Radio::start(port, std::move(online), std::move(name));
  // A start failure passes its error through unchanged, and report_sender_start turns it into an
  // event line.
  if (!radio) return fail(std::move(radio.error()));
  return RadioPtr(std::make_unique<BrowserRadio>(std::move(*radio)));
}

}  // namespace qv::sender
