// A session driven in the kit's Le Mans Ultimate, run as another process ("LMU.exe") writing real
// shared memory, recorded into a real activities.db and telemetry folder.
#if !defined(_WIN32)
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <algorithm>
#include <asio/ip/udp.hpp>
#include <cmath>
#include <csignal>
#include <mutex>
#include <platform/named_event.hpp>
#include <platform/process.hpp>
#include <platform/shared_memory.hpp>
#include <sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp>
#include <sim_bridge/adapters/iracing/iracing_adapter.hpp>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "game_process_checks.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
namespace lmu_kit = test_kit::lmu;

// A UDP port on 127.0.0.1 that was free a moment ago.
[[maybe_unused]] std::uint16_t unused_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

class LmuEndToEnd : public GameRecordingTest<lmu_kit::LmuSimProcess, RecordingSink> {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfRec") + "_";
    ASSERT_TRUE(store_.db);
    sink_ = std::make_shared<RecordingSink>();
  }
  void TearDown() override {
    sim_.reset();
    remove_lmu_objects(prefix_);
  }

  // The game waits at its start until the recording holds a sample: its first lap is driven
  // whole while recorded, on a machine of any pace.
  void start_game(std::vector<double> laps) {
    auto script = lmu_script(prefix_, std::move(laps), kRate);
    script.start_paused = true;
    release_game_ = release_when_recording();
    auto sim =
        lmu_kit::LmuSimProcess::start(lmu_kit::LmuSimOptions{std::move(script), "LMU.exe", {}, {}});
    ASSERT_TRUE(sim) << sim.error().text;
    sim_.emplace(std::move(*sim));
    lister_ = attach_lmu(bridge_, prefix_, sim_->pid());
    ASSERT_TRUE(lister_);
  }

  static constexpr double kRate = 120.0;
};

TEST_F(LmuEndToEnd, ThreeLapsBecomeAStoredSession) {
  const std::vector<double> laps = {2.0, 1.8, 1.9, 2.1, 1.7, 2.3, 3.0};
  start_game(laps);
  ASSERT_NO_FATAL_FAILURE(record_uploading_until_the_game_quits(3));

  // The session row.
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::LeMansUltimate);
  EXPECT_EQ(row.trackName, "Pacefold Ring");
  EXPECT_EQ(row.sessionType, "practice");

  // Each finished lap's row carries the scripted time of that lap, from the game's first: it
  // waited at its start for the recording.
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  const auto completed = events_.payloads("lap-completed");
  ASSERT_GE(completed.size(), 3u);
  const int first = std::stoi(completed[0]);
  ASSERT_GE(stored->size(), 3u);
  // Which scripted lap the first recorded one was: the scripted times are all different.
  const auto first_row = std::find_if(stored->begin(), stored->end(),
                                      [&](const auto& l) { return l.lapNumber == first; });
  ASSERT_NE(first_row, stored->end());
  ASSERT_TRUE(first_row->lapTime);
  std::size_t offset = laps.size();
  for (std::size_t k = 0; k < laps.size(); ++k) {
    if (std::fabs(laps[k] - *first_row->lapTime) < 2.0 / kRate) offset = k;
  }
  ASSERT_LT(offset, laps.size()) << "time " << *first_row->lapTime;
  EXPECT_EQ(offset, 0u) << "the first recorded lap is the game's first scripted one";
  auto files = store_.db->list_telemetry_files(row.id);
  ASSERT_TRUE(files);
  for (int i = 0; i < 3; ++i) {
    const int number = first + i;
    EXPECT_EQ(completed[i], std::to_string(number));
    const auto lap = std::find_if(stored->begin(), stored->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, stored->end()) << "lap " << number;
    const double scripted = laps[std::min<std::size_t>(offset + i, laps.size() - 1)];
    ASSERT_TRUE(lap->lapTime) << "lap " << number;
    EXPECT_NEAR(*lap->lapTime, scripted, 2.0 / kRate) << "lap " << number;
    EXPECT_TRUE(lap->isValid) << "lap " << number << " " << lap->metadata.value_or("");
    EXPECT_EQ(lap->id, row.id + "_" + std::to_string(number));
    ASSERT_TRUE(lap->metadata);
    EXPECT_NE(lap->metadata->find("\"deferredFrames\":"), std::string::npos);
    // The lap file reads back with the row's count, every sample carrying the lap's number; the
    // recorder keeps one sample per 1/60 s of game time, whatever the game's rate.
    auto samples = as::read_lap_telemetry_at(store_.telemetry, row.id, number);
    ASSERT_TRUE(samples) << samples.error().text();
    const auto file = std::find_if(files->begin(), files->end(),
                                   [&](const auto& f) { return f.lap && *f.lap == number; });
    ASSERT_NE(file, files->end());
    EXPECT_EQ(file->sampleCount, static_cast<std::int32_t>(samples->size()));
    for (const auto& s : *samples) ASSERT_EQ(s.lap, number);
    // Never more than one sample per slice, though the game runs at twice that rate. A busy
    // machine makes the recorder miss frames the game has already overwritten (95 of 108 on a
    // full two-core test run), so fewer only fail when far too few.
    EXPECT_LE(double(samples->size()), scripted * 60.0 * 1.1);
    if (i > 0) {
      EXPECT_GE(double(samples->size()), scripted * 10.0);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(store_.telemetry / row.id / "extended.bin"));
  EXPECT_TRUE(std::filesystem::exists(store_.telemetry / row.id / "standings.bin"));
  auto extended = as::read_extended_file(store_.telemetry, row.id);
  ASSERT_TRUE(extended);
  EXPECT_GE(extended->size(), 3u);

  // Events in order: three laps, then the end; the status path of a whole session.
  expect_one_whole_session_events(events_, row.id);
  // Uploads follow the written rows; the kept session is synced.
  const auto jobs = sink_->jobs();
  ASSERT_GE(jobs.size(), 4u);
  EXPECT_EQ(std::get<pacefold::UploadLap>(jobs[0]), (pacefold::UploadLap{row.id, first}));
  EXPECT_EQ(std::get<pacefold::SyncSession>(jobs.back()), (pacefold::SyncSession{row.id}));
}

// A driver can lap in the same time to the millisecond: the scoring then shows an unchanged last
// lap time, and each lap keeps it once the scoring counts that lap.
TEST_F(LmuEndToEnd, LapsDrivenInTheSameTimeEachKeepThatTime) {
  start_game({2.5});
  pacefold::RecorderState status;
  const auto ctx = context();
  ASSERT_NO_FATAL_FAILURE(record_until_the_game_quits(
      runner_, ctx, status, events_, 3, [&] { return sim_->quit(); }, release_game_));
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  auto stored = store_.db->get_laps(row.id);
  ASSERT_TRUE(stored);
  const auto completed = events_.payloads("lap-completed");
  ASSERT_GE(completed.size(), 3u);
  // The first recorded lap may have begun before the recording did; the two after it were
  // driven whole, each in 2.5 s like the one before.
  for (std::size_t i = 1; i < 3; ++i) {
    const int number = std::stoi(completed[i]);
    const auto lap = std::find_if(stored->begin(), stored->end(),
                                  [&](const auto& l) { return l.lapNumber == number; });
    ASSERT_NE(lap, stored->end()) << "lap " << number;
    ASSERT_TRUE(lap->lapTime) << "lap " << number;
    EXPECT_NEAR(*lap->lapTime, 2.5, 2.0 / kRate) << "lap " << number;
    EXPECT_TRUE(lap->isValid) << "lap " << number;
  }
}

// The real process list narrowed to a few processes.
class SomeProcessesLister final : public platform::ProcessLister {
 public:
  explicit SomeProcessesLister(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    auto all = platform::list_processes();
    if (!all) return all;
    std::vector<platform::ProcessEntry> some;
    for (auto& e : *all) {
      if (std::find(pids_.begin(), pids_.end(), e.pid) != pids_.end()) some.push_back(e);
    }
    return some;
  }

 private:
  std::vector<std::uint32_t> pids_;
};

// iRacing keeps its memory map while it sits in its menus, and its status never says connected;
// it comes first by priority, yet a Le Mans Ultimate game running beside it is recorded.
TEST_F(LmuEndToEnd, AnIRacingStuckInItsMenusLetsALeMansUltimateGameBeRecorded) {
  namespace ir_kit = test_kit::iracing;
  const std::string ir_prefix = prefix_ + "ir_";
  ir_kit::IRacingScript ir_script;
  ir_script.names = ir_kit::IRacingNames::with_prefix(ir_prefix);
  auto menus = ir_kit::IRacingGame::create(ir_script);
  ASSERT_TRUE(menus) << menus.error().text;
  (*menus)->set_connected(false);
  platform::SpawnOptions ir_image;
  ir_image.program = "/bin/sleep";
  ir_image.args = {"600"};
  ir_image.argv0 = "iRacingSim64DX11.exe";
  ir_image.end_with_parent = true;
  auto ir_process = platform::ChildProcess::spawn(ir_image);
  ASSERT_TRUE(ir_process) << ir_process.error().text;

  auto sim = lmu_kit::LmuSimProcess::start(
      lmu_kit::LmuSimOptions{lmu_script(prefix_, {2.0, 1.8, 1.9}, kRate), "LMU.exe", {}, {}});
  ASSERT_TRUE(sim) << sim.error().text;
  sim_.emplace(std::move(*sim));

  auto lister = std::make_shared<SomeProcessesLister>(
      std::vector<std::uint32_t>{sim_->pid(), ir_process->pid()});
  sb::DetectionEnv env;
  env.lister = lister.get();
  env.probe = [this, ir_prefix](std::string_view name) {
    std::string named(name);
    if (named.starts_with("Local\\IRSDK")) return sb::probe_mapping(ir_prefix + named.substr(6));
    return sb::probe_mapping(prefix_ + named);
  };
  bridge_.provider = sb::Locked<sb::SimProvider>::make(std::move(env));
  {
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    sb::IRacingAdapterOptions ir_options;
    ir_options.reader.mapping_name = ir_script.names.mapping;
    ir_options.reader.event_name = ir_script.names.event;
    (*provider)->register_iracing(sb::make_iracing_adapter(ir_options));
    sb::LmuAdapterOptions options;
    options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
    options.monitor_interval = std::chrono::milliseconds(100);
    options.open_retry_interval = std::chrono::milliseconds(50);
    options.process_lister = lister;
    (*provider)->register_adapter(sb::SharedAdapter::adopt(sb::make_lmu_adapter(options)));
  }
  pacefold::RecorderPreferences prefs;
  prefs.experimentalSimAutoDetect = true;  // iRacing is looked for only then
  prefs_->set(prefs);
  pacefold::RecorderState status;
  const auto ctx = context();
  const auto started = std::chrono::steady_clock::now();
  auto done = runner_.spawn<std::expected<void, std::string>>(
      [&]() { return pacefold::record_session(ctx, status); });
  ASSERT_TRUE(eventually([&] { return events_.count("lap-completed") >= 1; }, 60s))
      << "iRacing's menus kept the recorder from Le Mans Ultimate";
  std::printf("first Le Mans Ultimate lap stored %.1f s after the recording began\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error();
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::LeMansUltimate);
  const auto names = ir_kit::IRacingNames::with_prefix(ir_prefix);
  menus->reset();
  (void)platform::remove_shared_memory(names.mapping);
  (void)platform::remove_named_event(names.event);
}

#if !defined(_WIN32)
// Another user's process needs a fork that changes its user: POSIX only.

// The real process list narrowed to the processes a test adds as it goes.
class GrowingProcessesLister final : public platform::ProcessLister {
 public:
  void add(std::uint32_t pid) {
    std::lock_guard lock(m_);
    pids_.push_back(pid);
  }
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    auto all = platform::list_processes();
    if (!all) return all;
    std::lock_guard lock(m_);
    std::vector<platform::ProcessEntry> some;
    for (auto& e : *all) {
      if (std::find(pids_.begin(), pids_.end(), e.pid) != pids_.end()) some.push_back(e);
    }
    return some;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::uint32_t> pids_;
};

// A process under FH6's image name that never sends a datagram, run by another user or by this
// one, and already there when the recorder looks: it is not recorded, and the Le Mans Ultimate
// game started next is.
class LmuBesideASilentFh6 : public LmuEndToEnd, public ::testing::WithParamInterface<uid_t> {};

TEST_P(LmuBesideASilentFh6, TheLeMansUltimateSessionIsRecorded) {
  const uid_t uid = GetParam();
  if (uid != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const pid_t fh6 = ::fork();
  ASSERT_GE(fh6, 0);
  if (fh6 == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    ::execlp("sleep", "ForzaHorizon6.exe", "600", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{fh6};
  auto lister = std::make_shared<GrowingProcessesLister>();
  lister->add(static_cast<std::uint32_t>(fh6));
  // The image name shows once the child has called exec.
  ASSERT_TRUE(eventually([&] {
    auto listed = lister->snapshot();
    return listed && !listed->empty() && listed->front().image_name == "ForzaHorizon6.exe";
  }));
  sb::DetectionEnv env;
  env.lister = lister.get();
  env.probe = [this](std::string_view name) {
    return sb::probe_mapping(prefix_ + std::string(name));
  };
  bridge_.provider = sb::Locked<sb::SimProvider>::make(std::move(env));
  {
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    sb::LmuAdapterOptions options;
    options.names = sb::lmu::LmuObjectNames::with_prefix(prefix_);
    options.monitor_interval = std::chrono::milliseconds(100);
    options.open_retry_interval = std::chrono::milliseconds(50);
    options.process_lister = lister;
    (*provider)->register_adapter(sb::SharedAdapter::adopt(sb::make_lmu_adapter(options)));
    (*provider)->register_adapter(sb::make_shared_fh6_adapter(unused_udp_port()));
  }
  pacefold::RecorderPreferences prefs;
  prefs.experimentalSimAutoDetect = true;  // FH6 is looked for only then
  prefs_->set(prefs);
  pacefold::RecorderState status;
  auto ctx = context();
  ctx.stop = std::make_shared<pacefold::RecorderStop>();
  {
    // The pass before the game starts finds FH6 alone, and must not stay with it.
    auto first = runner_.spawn<std::expected<void, std::string>>(
        [&]() { return pacefold::record_session(ctx, status); });
    const bool ended = first.wait_for(60s) == std::future_status::ready;
    if (!ended) {
      ctx.stop->request();
      first.wait();
    }
    ASSERT_TRUE(ended) << "the recorder stayed with an FH6 that sends nothing";
    ASSERT_TRUE(first.get());
  }

  auto sim = lmu_kit::LmuSimProcess::start(
      lmu_kit::LmuSimOptions{lmu_script(prefix_, {2.0, 1.8, 1.9}, kRate), "LMU.exe", {}, {}});
  ASSERT_TRUE(sim) << sim.error().text;
  sim_.emplace(std::move(*sim));
  lister->add(sim_->pid());
  ASSERT_TRUE(eventually([&] { return sb::probe_mapping(prefix_ + "LMU_Data"); }));
  ASSERT_NO_FATAL_FAILURE(record_until_the_game_quits(runner_, context(), status, events_, 1,
                                                      [&] { return sim_->quit(); }));
  as::RaceSession row;
  ASSERT_NO_FATAL_FAILURE(expect_one_closed_session(*store_.db, row));
  EXPECT_EQ(row.sim, as::Simulator::LeMansUltimate);
}

INSTANTIATE_TEST_SUITE_P(Owners, LmuBesideASilentFh6, ::testing::Values(uid_t{65534}, ::geteuid()),
                         [](const ::testing::TestParamInfo<uid_t>& info) {
                           return info.param == ::geteuid() ? std::string("OwnFh6")
                                                            : std::string("AnotherUsersFh6");
                         });
#endif

}  // namespace
