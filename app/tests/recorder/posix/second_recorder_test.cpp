// POSIX only: another user (root becomes uid 65534) and a mount namespace plant the folder.
// Two launches of the application while the single-instance channel is unusable: another user
// owns /tmp/dunmar-<uid> and XDG_RUNTIME_DIR is unset. The first launch records the kit's Le Mans
// Ultimate; the second sees the data folder taken and records nothing.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <activity_store/db/location.hpp>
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

// One launch of the application in a child process, logging into `log_file`. Its view of
// /tmp/dunmar-<uid> is a folder of another user, in a mount namespace of its own so that the
// machine's folder stays as it is.
int launch_beside_squatted_folder(const std::filesystem::path& log_file, const std::string& prefix,
                                  std::uint32_t game_pid) {
  const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return 90;
  ::dup2(out, 1);
  ::dup2(out, 2);
  const std::string squatted = "/tmp/dunmar-" + std::to_string(::geteuid());
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", squatted.c_str(), "tmpfs", 0, "size=64k,mode=0700,uid=65534,gid=65534") !=
          0) {
    std::fprintf(stderr, "cannot plant the folder: %s\n", std::strerror(errno));
    return 91;
  }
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
}

TEST(SecondRecorder, ASecondLaunchBesideASquattedRuntimeFolderDoesNotRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a folder of another user needs root";
  pacefold::test::TempHome home;
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  home.write_prefs(
      R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"localApiEnabled":false})");
  // The mount point; the children each cover it with the planted folder.
  const std::string squatted = "/tmp/dunmar-" + std::to_string(::geteuid());
  ASSERT_TRUE(::mkdir(squatted.c_str(), 0700) == 0 || errno == EEXIST) << std::strerror(errno);

  const std::string prefix = test_kit::unique_name("pfTwo") + "_";
  const std::vector<double> laps = {3.0, 3.2, 3.4, 3.6, 3.8, 4.0};
  auto sim = test_kit::lmu::LmuSimProcess::start(
      test_kit::lmu::LmuSimOptions{lmu_script(prefix, laps, 120.0), "LMU.exe", {}, {}});
  ASSERT_TRUE(sim) << sim.error().text;
  const std::uint32_t game_pid = sim->pid();
  const auto first_log = home.root() / "first.log";
  const auto second_log = home.root() / "second.log";
  const auto log_has = [](const std::filesystem::path& log, std::string_view text) {
    return pacefold::test::read_file(log).find(text) != std::string::npos;
  };

  test_kit::Forked first([&](const test_kit::Forked::Channel&) {
    return launch_beside_squatted_folder(first_log, prefix, game_pid);
  });
  ASSERT_TRUE(
      eventually([&] { return log_has(first_log, "pending deferred finalization"); }, 30s, 20ms))
      << pacefold::test::read_file(first_log);

  test_kit::Forked second([&](const test_kit::Forked::Channel&) {
    return launch_beside_squatted_folder(second_log, prefix, game_pid);
  });
  const auto data_folder = as::data_folder();
  ASSERT_TRUE(data_folder);
  ASSERT_TRUE(eventually(
      [&] {
        return log_has(second_log, "Another Pacefold is recording into " + data_folder->string());
      },
      30s, 20ms))
      << pacefold::test::read_file(second_log);
  // Both launches met the planted folder, so neither could hand over to the other.
  EXPECT_TRUE(log_has(first_log, "Single instance unavailable"))
      << pacefold::test::read_file(first_log);
  EXPECT_TRUE(log_has(second_log, "Single instance unavailable"))
      << pacefold::test::read_file(second_log);

  // Two more laps driven while both run.
  const std::int32_t lap_then = sim->player_lap_number();
  ASSERT_TRUE(eventually([&] { return sim->player_lap_number() >= lap_then + 2; }, 30s));
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.wait(30s), 0) << pacefold::test::read_file(second_log);
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait(30s), 0) << pacefold::test::read_file(first_log);
  ASSERT_TRUE(sim->quit());

  // One session, each lap stored once, each lap driven whole with all of its samples (60 a
  // second; the recording began within the first).
  auto db = as::activity_db_path();
  ASSERT_TRUE(db);
  const auto sessions = rows_of(*db, "SELECT id FROM sessions");
  ASSERT_EQ(sessions.size(), 1u) << pacefold::test::read_file(second_log);
  EXPECT_EQ(rows_of(*db,
                    "SELECT lap_number FROM lap_times GROUP BY lap_number "
                    "HAVING COUNT(*) > 1"),
            std::vector<std::string>{});
  const auto files =
      rows_of(*db,
              "SELECT t.lap, t.sample_count, l.lap_time, "
              "COALESCE(json_extract(l.metadata, '$.missedFrames'), 0) FROM telemetry_files t "
              "JOIN lap_times l "
              "ON l.session_id = t.session_id AND l.lap_number = t.lap "
              "WHERE l.lap_time IS NOT NULL AND l.lap_number <= " +
                  std::to_string(lap_then + 2) +
                  " AND l.lap_number > (SELECT MIN(lap_number) FROM lap_times)");
  ASSERT_FALSE(files.empty());
  for (const auto& row : files) {
    const auto a = row.find('|');
    const auto b = row.find('|', a + 1);
    const auto c = row.find('|', b + 1);
    const double samples = std::stod(row.substr(a + 1, b - a - 1));
    const double expected = std::stod(row.substr(b + 1, c - b - 1)) * 60.0;
    // Frames of the game's 120 a second that a busy machine's capture let go by, as the lap
    // counts them: the samples they would have given are not the second recorder's doing.
    const double missed = std::stod(row.substr(c + 1)) * 60.0 / 120.0;
    // Two recorders splitting the frames keep about half each.
    EXPECT_GT(samples + missed, expected * 0.8) << "lap " << row;
  }
  EXPECT_FALSE(log_has(second_log, "pending deferred finalization"))
      << pacefold::test::read_file(second_log);
}

}  // namespace
