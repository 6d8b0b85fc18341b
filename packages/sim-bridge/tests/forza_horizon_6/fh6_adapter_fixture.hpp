// The fixture shared by the adapter tests of this folder and its posix/ ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "fh6_test_support.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "support/log.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"
#include "test_kit/udp_sender.hpp"

namespace {

using namespace sim_bridge;
using fh6_test::await;
using fh6_test::eventually;
using test_kit::fh6::encode_datagram;
using test_kit::fh6::Fh6Fields;
using test_kit::fh6::Fh6Game;
using test_kit::fh6::Fh6Layout;
using test_kit::fh6::Fh6Script;

[[maybe_unused]] std::string waiting(std::uint16_t port) {
  return "Waiting for FH6 Data Out packets on UDP " + std::to_string(port);
}

class Fh6AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fh6_test::free_udp_port();
    Fh6AdapterOptions options;
    options.udp_port = port_;
    options.clock = clock_.get();
    options.repeated_warning_interval = warning_interval_;
    adapter_ = make_fh6_adapter(options);
    auto sender = test_kit::UdpSender::open("127.0.0.1", port_);
    ASSERT_TRUE(sender) << sender.error().text;
    sender_ = std::move(*sender);
  }

  void use_real_clock() {
    Fh6AdapterOptions options;
    options.udp_port = port_;
    adapter_ = make_fh6_adapter(options);
  }

  void connect() {
    auto result = await(adapter_->connect());
    ASSERT_TRUE(result) << result.error().message;
  }

  void send(const std::vector<std::byte>& datagram) {
    auto sent = sender_.send(datagram);
    ASSERT_TRUE(sent) << sent.error().text;
  }

  // Sends a datagram with this timestamp and waits until the adapter answers with it.
  void send_and_wait(Fh6Fields fields, Fh6Layout layout = Fh6Layout::horizon) {
    send(encode_datagram(fields, layout));
    ASSERT_TRUE(eventually([&] {
      auto frame = await(adapter_->get_telemetry());
      return frame && frame->timestampMs == fields.timestamp_ms;
    }));
  }

  Fh6Fields marked(std::uint32_t stamp) {
    Fh6Fields f;
    f.race_on = 1;
    f.timestamp_ms = stamp;
    return f;
  }

  std::unique_ptr<support::time::ManualSystemClock> clock_ =
      std::make_unique<support::time::ManualSystemClock>(
          support::time::from_unix_millis(1'700'000'000'000));
  std::uint16_t port_ = 0;
  // Every warning logged, unless a test asks for the real interval.
  std::chrono::nanoseconds warning_interval_{0};
  std::unique_ptr<SimAdapter> adapter_;
  test_kit::UdpSender sender_;
};

// A flood of bad datagrams (anyone on the machine can send them) makes one warning per interval,
// not one per datagram; good datagrams are still taken in between.
class Fh6FloodTest : public Fh6AdapterTest {
 protected:
  Fh6FloodTest() { warning_interval_ = std::chrono::hours(1); }
};

}  // namespace
