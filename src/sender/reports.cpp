#include "sender/reports.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "devices/devices.h"

namespace qv::sender {

std::string tone_text(float hz) { return shortest_float_text(hz); }

std::optional<std::string> silence_hint(const SourceInfo& source) {
  if (source.tone_hz) return std::nullopt;
  if (source.source_name == devices::kAllSound) {
    return std::string(
        "! Only silence so far: nothing is playing on this computer. Play something, or check the volume "
        "isn't muted.");
  }
  return fmt::format(
      "! Only silence so far on {} channels {}. If sound IS playing into it, the input may be muted or "
      "turned all the way down: check it in Settings → Sound → Input.",
      source.source_name, source.channel_list_text);
}

StartReport report_sender_start(StatusSink& sink, bool is_gui, const SenderConfig& config,
                                const protocol::StreamFormat& format, const SourceInfo& source,
                                uint16_t port, const RadioStarter& start,
                                const std::function<std::vector<net::IpAddr>()>& local_addrs) {
  StartReport out;
  emit_event(sink, fmt::format("Sending \"{}\" — {}", config.name, format.log_text()));
  if (source.tone_hz) {
    emit_event(sink, fmt::format("  source   test tone, {} Hz at -12 dBFS", tone_text(*source.tone_hz)));
  } else {
    emit_event(sink, fmt::format("  source   {}, channels {}", source.source_name, source.channel_list_text));
  }

  if (config.radio_port || config.online) {
    std::optional<online::OnlineSettings> online;
    if (config.online) online = config.online->clone();
    auto radio = start(config.radio_port, std::move(online), config.name);
    if (!radio) {
      emit_event(sink, fmt::format("! Browser listening is off: {}", radio.error().text()));
    } else {
      out.radio = std::move(*radio);
      for (const auto& url : out.radio->page_urls()) {
        emit_event(sink, fmt::format("  browsers {}  (anyone on this network can listen)", url));
      }
      if (auto info = out.radio->online()) {
        emit_event(sink, fmt::format("  online   {}  (anyone with the link can listen)", info->url));
      }
      auto urls = out.radio->page_urls();
      if (!urls.empty()) out.radio_address = std::move(urls.front());
    }
  }

  const auto addrs = local_addrs();
  if (addrs.empty()) {
    emit_event(sink, "  address  (no LAN connection found — only receivers on this computer can connect)");
  } else {
    std::string list;
    for (const auto& a : addrs) {
      if (!list.empty()) list += ", ";
      list += a.to_string();
    }
    emit_event(sink, fmt::format("  address  {}  port {}", list, port));
  }
  if (!is_gui) emit_event(sink, "  Receivers find this sender automatically. Ctrl+C to stop.");
  return out;
}

SenderStatus::SenderStatus(std::optional<std::string> hint, std::optional<std::string> radio_address,
                           uint16_t channels, Clock::time_point loop_start)
    : hint_(std::move(hint)),
      last_sound_(loop_start),
      radio_address_(std::move(radio_address)),
      peak_count_(std::min<size_t>(channels, protocol::MAX_CHANNELS)) {}

void SenderStatus::tick(Clock::time_point now, capture::CaptureMeters& meters, ListenerMap& map,
                        uint64_t packets_sent, uint64_t send_errors, const protocol::StreamFormat& format,
                        const RadioLink* radio, StatusSink& sink) {
  LiveStats stats;
  stats.levels = capture::take_peaks(meters, peak_count_);
  stats.level = max_level(stats.levels);

  if (stats.level > SILENCE_LEVEL) {
    last_sound_ = now;
  } else if (hint_ && !hint_shown_ && now - last_sound_ > SILENCE_HINT_AFTER) {
    sink.event(*hint_);
    hint_shown_ = true;
  }

  uint64_t listeners = 0;
  {
    auto locked = map.lock();
    listeners = locked.size();
  }

  const uint64_t radio_listeners = radio ? radio->listener_count() : 0;
  const auto info = radio ? radio->online() : std::nullopt;

  std::string line = fmt::format("● live   listeners {}   level {}   sent {} packets", listeners,
                                 level_text(stats.level), packets_sent);
  if (send_errors > 0) line += fmt::format("   send errors {}", send_errors);
  if (auto dropped = meters.dropped.load(std::memory_order_relaxed); dropped > 0) {
    line += fmt::format("   dropped {} frames", dropped);
  }
  if (auto glitches = meters.input_glitches.load(std::memory_order_relaxed); glitches > 0) {
    line += fmt::format("   input glitches {}", glitches);
  }
  if (radio_address_) line += fmt::format("   browsers {}", radio_listeners);
  if (info) {
    switch (info->state.kind) {
      case OnlineState::Kind::Connecting: line += "   online connecting"; break;
      case OnlineState::Kind::Live: line += fmt::format("   online {}", info->listeners); break;
      case OnlineState::Kind::Retrying: line += "   online reconnecting"; break;
    }
    if (!last_online_ || *last_online_ != info->state) {
      if (info->state.kind == OnlineState::Kind::Live) {
        sink.event("  online   live on the internet");
      } else if (info->state.kind == OnlineState::Kind::Retrying) {
        sink.event(fmt::format("! Online: {}. Trying again…", info->state.problem));
      }
      last_online_ = info->state;
    }
  }

  stats.stream = format;
  stats.listeners = listeners;
  stats.radio_url = radio_address_;
  stats.radio_listeners = radio_listeners;
  if (info) {
    stats.online_url = info->url;
    stats.online = info->state;
  }
  if (radio) {
    if (auto again = radio->online()) stats.online_listeners = again->listeners;
  }
  emit_status(sink, std::move(line), stats);
}

}  // namespace qv::sender
