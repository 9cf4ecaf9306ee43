#pragma once

// A radio running inside a lab namespace, fed with a 440 Hz tone in real time, and a second
// namespace on the same link for the clients.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "radio/radio.h"
#include "support/lab.h"

namespace qv::radio::testing {

class RadioLab {
 public:
  explicit RadioLab(std::string name = "Kitchen") {
    server_ = &lab_.add_host("radio");
    client_ = &lab_.add_host("peer");
    lab_.link(*server_, *client_);
    auto started = lab::run_in(*server_, [&] { return Radio::start(uint16_t{8000}, std::nullopt, name); });
    if (!started) throw std::runtime_error(started.error().text());
    radio_.emplace(std::move(*started));
    base_ = "http://" + server_->address() + ":" + std::to_string(*radio_->port());
    feeder_ = std::thread([this] { feed(); });
  }
  ~RadioLab() {
    stop_ = true;
    feeder_.join();
    radio_.reset();
  }

  Radio& radio() { return *radio_; }
  const std::string& base() const { return base_; }  // "http://10.x.y.1:8000"
  // Runs a shell command in the client namespace; its standard output and error.
  std::string client(const std::string& command) { return lab_.exec(*client_, command); }
  lab::Lab& lab() { return lab_; }
  lab::Host& client_host() { return *client_; }

  // Waits (up to 10 s) until the encoder has made its first MP3.
  bool wait_live() {
    for (int i = 0; i < 1000; ++i) {
      if (client("curl -s --max-time 2 " + base_ + "/status.json").find("\"live\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // 128-frame stereo packets of a 440 Hz tone at 48 kHz, paced like a live sender.
  void feed() {
    constexpr uint32_t rate = 48000;
    constexpr size_t frames = 128;
    std::vector<float> packet(frames * 2);
    size_t t = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (size_t f = 0; f < frames; ++f, ++t) {
        const float v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / rate));
        packet[2 * f] = packet[2 * f + 1] = v;
      }
      radio_->push(rate, 2, packet);
      next += std::chrono::microseconds(frames * 1000000 / rate);
      std::this_thread::sleep_until(next);
    }
  }

  lab::Lab lab_;
  lab::Host* server_ = nullptr;
  lab::Host* client_ = nullptr;
  std::optional<Radio> radio_;
  std::string base_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace qv::radio::testing
