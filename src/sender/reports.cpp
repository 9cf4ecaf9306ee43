/*
 * Builds everything a sender run reports. report_sender_start writes the start-up lines in a fixed
 * order and starts the browser radio through the given starter; a failed start becomes a warning
 * line, not an error. silence_hint picks the hint's wording. SenderStatus::tick, called again and
 * again on the run's thread, reads the meter peaks, the listener count and the radio's state. It
 * emits the silence hint once and the relay events on each change, then rebuilds one status line
 * and stats record in buffers reserved by the constructor.
 */
#include "sender/reports.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"
#include "devices/devices.h"

namespace qv::sender {

std::string tone_text(float hz) { return shortest_float_text(hz); }

std::optional<std::string> silence_hint(const SourceInfo& source) {
  // A test tone is never expected to be silent, so it gets no hint.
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
    // The settings are cloned because the starter takes them by value and config is const.
    if (config.online) online = config.online->clone();
    auto radio = start(config.radio_port, std::move(online), config.name);
    // Browser listening failing to start does not stop the run; it continues without a radio and
    // the status line shows no browser count.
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
      // The first page URL becomes radio_address, which later decides whether the status line
      // shows the browser listener count.
      auto urls = out.radio->page_urls();
      if (!urls.empty()) out.radio_address = std::move(urls.front());
    }
  }

  const auto addrs = local_addrs();
  // With no LAN address the line says so, rather than printing an empty list.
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
  // The terminal hint with Ctrl+C is written only outside the GUI.
  if (!is_gui) emit_event(sink, "  Receivers find this sender automatically. Ctrl+C to stop.");
  return out;
}

namespace {
// Room for the longest status line: every optional part, every count at 20 digits.
constexpr size_t kStatusLineBytes = 512;
}  // namespace

SenderStatus::SenderStatus(std::optional<std::string> hint, std::optional<std::string> radio_address,
                           uint16_t channels, Clock::time_point loop_start)
    : hint_(std::move(hint)),
      last_sound_(loop_start),
      radio_address_(std::move(radio_address)),
      peak_count_(std::min<size_t>(channels, protocol::MAX_CHANNELS)) {
  line_.reserve(kStatusLineBytes);
  stats_.levels.reserve(peak_count_);
  // The radio address is fixed for the run, so the stats record gets it once here instead of on
  // every tick.
  stats_.radio_url = radio_address_;
}

void SenderStatus::tick(Clock::time_point now, capture::CaptureMeters& meters, ListenerMap& map,
                        uint64_t packets_sent, uint64_t send_errors, const protocol::StreamFormat& format,
                        const RadioLink* radio, StatusSink& sink) {
  capture::take_peaks(meters, peak_count_, stats_.levels);
  stats_.level = max_level(stats_.levels);

  // Any level above the threshold restarts the silence timer. The hint fires once, at the first
  // tick more than 15 s after the last sound; with the loop starting at t=0 and only silence, a
  // tick at t=16 s shows it.
  if (stats_.level > SILENCE_LEVEL) {
    last_sound_ = now;
  } else if (hint_ && !hint_shown_ && now - last_sound_ > SILENCE_HINT_AFTER) {
    sink.event(*hint_);
    hint_shown_ = true;
  }

  // Read when the lock is free at once; otherwise the previous update's count stands.
  if (auto locked = map.try_lock()) listeners_ = locked->size();
  const uint64_t listeners = listeners_;

  const uint64_t radio_listeners = radio ? radio->listener_count() : 0;
  // When the radio is not going live, the online part of the line is left out and the online stats
  // are cleared further down.
  const bool going_live = radio && radio->online_into(online_);

  line_.clear();
  auto out = std::back_inserter(line_);
  fmt::format_to(out, "● live   listeners {}   level {}   sent {} packets", listeners, level_text(stats_.level),
                 packets_sent);
  if (send_errors > 0) fmt::format_to(out, "   send errors {}", send_errors);
  if (auto dropped = meters.dropped.load(std::memory_order_relaxed); dropped > 0) {
    fmt::format_to(out, "   dropped {} frames", dropped);
  }
  if (auto glitches = meters.input_glitches.load(std::memory_order_relaxed); glitches > 0) {
    fmt::format_to(out, "   input glitches {}", glitches);
  }
  if (radio_address_) fmt::format_to(out, "   browsers {}", radio_listeners);
  if (going_live) {
    const OnlineState& state = online_.state;
    switch (state.kind) {
      case OnlineState::Kind::Connecting: line_ += "   online connecting"; break;
      case OnlineState::Kind::Live: fmt::format_to(out, "   online {}", online_.listeners); break;
      case OnlineState::Kind::Retrying: line_ += "   online reconnecting"; break;
    }
    // An event is emitted only when the state differs from the last one recorded.
    // Live→Retrying→Retrying gives one "Trying again" line, and a change to Connecting is recorded
    // without any line.
    if (!last_online_ || *last_online_ != state) {
      if (state.kind == OnlineState::Kind::Live) {
        sink.event("  online   live on the internet");
      } else if (state.kind == OnlineState::Kind::Retrying) {
        sink.event(fmt::format("! Online: {}. Trying again…", state.problem));
      }
      last_online_ = state;
    }
  }

  stats_.stream = format;
  stats_.listeners = listeners;
  stats_.radio_listeners = radio_listeners;
  // Clearing these fields when not going live keeps a stopped relay's URL and count from lingering
  // in the stats.
  if (going_live) {
    stats_.online_url = online_.url;
    stats_.online = online_.state;
    stats_.online_listeners = online_.listeners;
  } else {
    stats_.online_url.reset();
    stats_.online.reset();
    stats_.online_listeners = 0;
  }
  // The line and the record live on in this object: the sink copies what it keeps.
  sink.update(line_, stats_);
}

}  // namespace qv::sender
