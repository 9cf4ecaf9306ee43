#pragma once

// One private PulseAudio server for every test of a program. Register it once per program:
//   const auto* const g_env = ::testing::AddGlobalTestEnvironment(new qv::test::PulseEnvironment);
// and reach the server with `qv::test::shared_pulse()` inside tests.

#include <gtest/gtest.h>

#include <memory>

#include "support/pulse_server.h"

namespace qv::test {

class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto s = PulseServer::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    current() = server_.get();
  }
  void TearDown() override {
    current() = nullptr;
    server_.reset();
  }

  static PulseServer*& current() {
    static PulseServer* server = nullptr;
    return server;
  }

 private:
  std::unique_ptr<PulseServer> server_;
};

// The server of the registered environment (only while tests run).
inline PulseServer& shared_pulse() { return *PulseEnvironment::current(); }

}  // namespace qv::test
