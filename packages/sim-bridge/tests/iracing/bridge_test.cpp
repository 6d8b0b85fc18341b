// The bridge finding the kit's iRacing game running as another process ("iRacingSim64DX11.exe")
// and reading it through the provider: the real dump served as the game's map, then a scripted
// session whose laps show up in the frames, and the game quitting.
#include <gtest/gtest.h>

#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <test_kit/await.hpp>
#include <test_kit/process_filter.hpp>
#include <test_kit/realdata_check.hpp>
#include <test_kit/wait.hpp>

#include "iracing_test_support.hpp"

namespace {

using namespace iracing_test;
using namespace std::chrono_literals;
namespace sb = sim_bridge;
using test_kit::await;

// Starts the game as a child process and lets a provider find it. Detection is narrowed to that
// child, by its process id and by the prefixed mapping name, so another game or test on the same
// machine is not picked up.
class IRacingBridge : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = test_kit::unique_name("pfIrBridge") + "_"; }
  // The child is ended before its names are removed, so nothing is still publishing under them.
  // Removing them here also covers a child that left them behind, and the results are ignored
  // because the names may already be gone.
  void TearDown() override {
    sim_.reset();
    const auto names = kit::IRacingNames::with_prefix(prefix_);
    (void)platform::remove_shared_memory(names.mapping);
    (void)platform::remove_named_event(names.event);
  }

  // Must run before ask() or any use of `provider_`. The script is taken by value because the
  // names are filled in here; the child and the reader options then use the same pair.
  void start(kit::IRacingScript script) {
    script.names = kit::IRacingNames::with_prefix(prefix_);
    auto sim =
        kit::IRacingSimProcess::start(kit::IRacingSimOptions{script, "iRacingSim64DX11.exe", {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = std::make_unique<test_kit::OnlyProcessLister>(sim_->pid());
    const std::string prefix = prefix_;
    sb::DetectionEnv env;
    env.lister = lister_.get();
    // Detection asks for the usual name, while the child publishes under a prefixed one. The
    // prefix goes in behind the 6 characters of "Local\", so "Local\X" becomes "Local\<prefix>X";
    // a name without that start is probed unchanged.
    env.probe = [prefix](std::string_view name) {
      std::string named(name);
      if (named.starts_with("Local\\")) named.insert(6, prefix);
      return sb::probe_mapping(named);
    };
    provider_.emplace(std::move(env));
    sb::IRacingAdapterOptions options;
    options.reader.mapping_name = script.names.mapping;
    options.reader.event_name = script.names.event;
    options.standings_wait = 10ms;
    provider_->register_iracing(sb::make_iracing_adapter(options));
  }

  // Runs one query on the active adapter under a read guard, which is held until the query's own
  // coroutine has finished. A missing adapter comes back as an error, so polling loops can simply
  // try again. T is named at the call because it cannot be deduced from a lambda.
  template <class T>
  sb::BridgeResult<T> ask(std::function<sb::BridgeTask<T>(const sb::SimAdapter&)> op) {
    auto adapter = provider_->active_adapter();
    if (!adapter) return std::unexpected(sb::BridgeError::other("no active adapter"));
    return await([](sb::SharedAdapter a, auto op) -> sb::BridgeTask<T> {
      auto guard = co_await a.read();
      co_return co_await op(*guard);
    }(*adapter, op));
  }

  std::string prefix_;
  std::optional<kit::IRacingSimProcess> sim_;
  std::unique_ptr<test_kit::OnlyProcessLister> lister_;
  // Declared after `lister_` and so destroyed before it: the detection environment inside holds a
  // plain pointer to the lister.
  std::optional<sb::SimProvider> provider_;
};

const std::array<sb::Simulator, 1> kIRacing = {sb::Simulator::IRacing};

TEST_F(IRacingBridge, TheGameServingTheRealDumpIsDetectedAndAnswersWithItsData) {
  PF_NEEDS_REALDATA(iracing_test::real_dump());
  kit::IRacingScript script;
  script.source = kit::IRacingScript::Source::dump;
  script.file = real_dump();
  start(script);
  auto status = await(provider_->auto_connect(kIRacing));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->adapter, "iRacing (rivlet)");

  // The adapter reads the game's session text on its own thread once connected; on a busy
  // machine the first answers may come before it did.
  auto session = ask<sb::SessionInfo>([](const sb::SimAdapter& a) { return a.get_session(); });
  // An empty display name is the default session from before the text was read, so the loop goes
  // on until there is a name.
  ASSERT_TRUE(test_kit::eventually([&] {
    session = ask<sb::SessionInfo>([](const sb::SimAdapter& a) { return a.get_session(); });
    return session && !session->track.displayName.empty();
  }));
  EXPECT_EQ(session->track.displayName, "Autodromo Nazionale Monza");
  EXPECT_EQ(session->track.city, "Monza");
  auto frame = ask<sb::TelemetryFrame>([](const sb::SimAdapter& a) { return a.get_telemetry(); });
  // A timestamp of 0 marks the default frame. The dump's session time of about 53.149 s then
  // arrives as 53149 ms.
  ASSERT_TRUE(test_kit::eventually([&] {
    frame = ask<sb::TelemetryFrame>([](const sb::SimAdapter& a) { return a.get_telemetry(); });
    return frame && frame->timestampMs != 0;
  }));
  EXPECT_EQ(frame->timestampMs, 53149u);
  EXPECT_EQ(frame->rpm, 300.0f);
  auto standings = ask<sb::Standings>([](const sb::SimAdapter& a) { return a.get_standings(); });
  ASSERT_TRUE(standings);
  ASSERT_EQ(standings->drivers.size(), 1u);
  EXPECT_EQ(standings->drivers[0].car.name, "Mercedes-AMG W13 E Performance");

  ASSERT_TRUE(sim_->quit());
  auto adapter = provider_->active_adapter();
  // Nobody calls disconnect: the adapter has to notice by itself that the game has gone. The
  // handle was fetched beforehand, so the loop keeps asking the same adapter.
  ASSERT_TRUE(test_kit::eventually([&] { return !adapter->try_read().value()->is_connected(); }));
}

TEST_F(IRacingBridge, TheScriptedSessionShowsItsLapsAfterTheLine) {
  kit::IRacingScript script;
  script.lap_seconds = {0.5, 0.7};
  script.rate_hz = 120.0;
  // At 120 Hz five frames are about 42 ms. The loop below therefore waits for the lap number and
  // the lap time together and does not expect both at once.
  script.last_lap_delay_frames = 5;
  start(script);
  ASSERT_TRUE(await(provider_->auto_connect(kIRacing)));
  std::optional<double> last;
  ASSERT_TRUE(test_kit::eventually(
      [&] {
        auto f = ask<sb::TelemetryFrame>([](const sb::SimAdapter& a) { return a.get_telemetry(); });
        if (f && f->lap >= 3) last = f->lastLapTime;
        // The game's value is a float, and 0.7f widened to double is not the double 0.7, so the
        // comparison uses the widened float.
        return f && f->lap >= 3 && f->lastLapTime == double{0.7f};
      },
      10s));
  EXPECT_EQ(last, double{0.7f});
  auto player = ask<sb::Driver>([](const sb::SimAdapter& a) { return a.get_player(); });
  ASSERT_TRUE(player);
  EXPECT_EQ(player->name, "Alex Driver");
}

}  // namespace
