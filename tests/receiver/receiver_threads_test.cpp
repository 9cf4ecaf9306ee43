// Which threads of a playing receiver run at real-time priority: the run and the audio layer's
// playback thread only; the keepalive thread the run starts runs at normal priority.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/thread.h"
#include "receiver/receiver.h"
#include "receiver/test_sender.h"
#include "support/lab.h"
#include "support/pulse_server.h"
#include "support/recording_sink.h"
#include "support/threads.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverThreads, OnlyTheRunAndPlaybackAreRealtime) {
  // A null sink of 48 kHz stereo float, made the default, gives the receiver an output to play
  // into.
  auto server = test::PulseServer::start();
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_TRUE((*server)->add_null_sink({"speakers", 48000, 2, "float32le"}));
  ASSERT_TRUE((*server)->set_default_sink("speakers"));
  // Two linked lab hosts: the test sender runs in snd, and the receiver runs in rcv, pointed at
  // snd's address.
  lab::Lab lab;
  auto& snd = lab.add_host("snd");
  auto& rcv = lab.add_host("rcv");
  lab.link(snd, rcv);
  auto sender = lab::run_in(snd, [] { return std::make_unique<testing::TestSender>(testing::TestSenderOptions{}); });

  auto sink = std::make_shared<test::RecordingSink>();
  StopFlag stop;
  std::thread run = lab::spawn_in(rcv, [&] {
    // The thread is named before the run starts, so the realtime and policy lists can report it
    // under this name.
    set_thread_name("receiver-run");
    (void)run_receiver({.from = snd.address()}, stop, sink);
  });
  const bool playing = sink->wait_until(
      [&] {
        const auto s = sink->statuses();
        return !s.empty() && s.back().rfind("● playing", 0) == 0;
      },
      10s);
  // Both snapshots are taken before the stop, while every thread is still alive.
  const auto realtime = test::realtime_thread_names();
  const auto all = test::thread_policies();
  stop.set();
  run.join();

  ASSERT_TRUE(playing) << (sink->statuses().empty() ? "" : sink->statuses().back());
  // The keepalive thread must exist, so its absence from the realtime list shows that it runs at
  // normal priority.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& t) { return t.name == "keepalive"; }));
  // As root, the realtime set must be exactly these two; otherwise each realtime thread only has
  // to be one of them.
  if (geteuid() == 0) {
    EXPECT_EQ(realtime, (std::vector<std::string>{"audio-playback", "receiver-run"}));
  } else {
    for (const auto& name : realtime) EXPECT_TRUE(name == "audio-playback" || name == "receiver-run") << name;
  }
}

}  // namespace
}  // namespace qv::receiver
