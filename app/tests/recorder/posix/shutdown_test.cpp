// POSIX only: the application runs in a fork of the test process, which Windows has no form of.
// SIGTERM (what a logout or shutdown sends) to the whole application, forked from the test, in
// the middle of a lap of the kit's Le Mans Ultimate: the recording ends as its session end does
// and the process exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <activity_store/db/location.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <pacefold/lib/run.hpp>
#include <sim_bridge/plugin/adapter_factories.hpp>
#include <test_kit/forked.hpp>
#include <test_kit/lmu/lmu_game.hpp>

#include "lib/test_env.hpp"
#include "recorder/game_process_checks.hpp"
#include "recorder/recorder_test_support.hpp"
#include "recorder/store_rows.hpp"

namespace {

using namespace rec_test;
namespace kit = test_kit::lmu;

TEST(RecorderShutdown, SigtermMidLapEndsTheSessionWithTheUnfinishedLapAndExitsZero) {
  pacefold::test::TempHome home;
  ::setenv("NO_COLOR", "1", 1);
  home.write_prefs(
      R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"localApiEnabled":false})");
  const std::string prefix = test_kit::unique_name("pfTerm") + "_";
  const std::vector<double> laps = {3.0, 3.2, 3.4, 3.6, 3.8};
  auto sim = kit::LmuSimProcess::start(
      kit::LmuSimOptions{lmu_script(prefix, laps, 120.0), "LMU.exe", {}, {}});
  ASSERT_TRUE(sim) << sim.error().text;
  const std::uint32_t game_pid = sim->pid();
  const auto log_file = home.root() / "pacefold.log";

  test_kit::Forked app([&](const test_kit::Forked::Channel&) {
    const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return 90;
    ::dup2(out, 1);
    ::dup2(out, 2);
    auto lister = std::make_shared<test_kit::OnlyProcessLister>(game_pid);
    pacefold::RunOptions options;
    options.args = {"pacefold"};
    options.sim_bridge.detection.lister = lister.get();
    options.sim_bridge.detection.probe = [prefix](std::string_view name) {
      return sim_bridge::probe_mapping(prefix + std::string(name));
    };
    auto factories = sim_bridge::default_adapter_factories();
    factories.le_mans_ultimate = [prefix, lister] {
      sim_bridge::LmuAdapterOptions lmu;
      lmu.names = sim_bridge::lmu::LmuObjectNames::with_prefix(prefix);
      lmu.process_lister = lister;
      return sim_bridge::SharedAdapter::adopt(sim_bridge::make_lmu_adapter(lmu));
    };
    options.sim_bridge.adapters = std::move(factories);
    return pacefold::run(std::move(options));
  });

  // A lap recorded, then into the middle of the next one.
  ASSERT_TRUE(eventually(
      [&] {
        return pacefold::test::read_file(log_file).find("pending deferred finalization") !=
               std::string::npos;
      },
      30s, 20ms))
      << pacefold::test::read_file(log_file);
  // The game counts its laps from 1; the recorder numbers the lap being driven one higher.
  const std::int32_t game_lap = sim->player_lap_number();
  const std::int32_t lap = game_lap + 1;
  double lap_begin = 0;
  for (std::int32_t k = 1; k < game_lap; ++k) {
    lap_begin += laps[std::min<std::size_t>(std::size_t(k - 1), laps.size() - 1)];
  }
  ASSERT_TRUE(eventually([&] { return sim->session_time() > lap_begin + 1.5; }, 10s));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(10s), 0) << pacefold::test::read_file(log_file);
  const std::string log = pacefold::test::read_file(log_file);
  EXPECT_NE(log.find("Received SIGTERM, shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("Pacefold is shutting down, ending recording"), std::string::npos) << log;

  // Read as the application left it (opening the store would repair an open session).
  auto db = as::activity_db_path();
  ASSERT_TRUE(db);
  const auto sessions = rows_of(*db, "SELECT id, ended_at IS NOT NULL FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0].substr(0, sessions[0].find('|'));
  EXPECT_EQ(sessions[0], id + "|1");
  const std::string number = std::to_string(lap);
  const auto rows = rows_of(*db, "SELECT metadata FROM lap_times WHERE session_id = '" + id +
                                     "' AND lap_number = " + number);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], R"({"incomplete":true})");
  EXPECT_EQ(rows_of(*db, "SELECT sample_count > 59 FROM telemetry_files WHERE session_id = '" + id +
                             "' AND lap = " + number),
            std::vector<std::string>{"1"});
  auto root = as::telemetry_root();
  ASSERT_TRUE(root);
  auto samples = as::read_lap_telemetry_at(*root, id, lap);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_GT(samples->size(), 59u);
  for (const auto& s : *samples) ASSERT_EQ(s.lap, lap);
  EXPECT_FALSE(std::filesystem::exists(*root / id / ("_active_" + id + ".bin")));
  ASSERT_TRUE(sim->quit());
}

}  // namespace
