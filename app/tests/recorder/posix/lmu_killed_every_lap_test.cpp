// The recorder killed again and again while the kit's Le Mans Ultimate drives on, each time
// started again at once as the next application start over the same folder: every timed lap is
// stored once with its time, in one session, and nothing recovered sits where no row points.
// The recorders run in forks of the test process, which Windows has no form of; the full disk is
// a tmpfs mounted for the test.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <test_kit/forked.hpp>

#include "recorder/lmu_killed_laps.hpp"

namespace {

using namespace rough_test;

// A data folder on a small file system of its own, which the test fills and frees.
class KillDisk {
 public:
  explicit KillDisk(const fs::path& mount) : mount_(mount) {
    if (::geteuid() != 0) {
      reason_ = "mounting a small tmpfs needs root";
      return;
    }
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      mounted_ = false;
      return;
    }
    mounted_ = true;
  }
  ~KillDisk() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  const std::string& unavailable() const { return reason_; }
  void fill() {
    std::FILE* f = std::fopen((mount_ / "filler").c_str(), "wb");
    if (!f) return;
    std::vector<char> chunk(16 * 1024, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free() { fs::remove(mount_ / "filler"); }

 private:
  fs::path mount_;
  bool mounted_ = false;
  std::string reason_;
};

// A recorder in a fork of the test process, reporting through the fork's channel.
class ForkedRecorder final : public KilledRecorder {
 public:
  explicit ForkedRecorder(std::function<int(const test_kit::Forked::Channel&)> body)
      : child_(std::move(body)) {}
  bool wait_report(std::chrono::milliseconds timeout) override {
    return child_.wait_ready(timeout);
  }
  int kill() override {
    child_.kill();
    return child_.wait(10s);
  }
  int wait(std::chrono::milliseconds timeout) override { return child_.wait(timeout); }

 private:
  test_kit::Forked child_;
};

class LmuKilledEveryLap : public LmuKilledLaps {
 protected:
  std::unique_ptr<KilledRecorder> start_recorder(std::uint32_t pid) override {
    return std::make_unique<ForkedRecorder>([this, pid](const test_kit::Forked::Channel& ready) {
      return record_as_next_start(data_, prefix_, pid, clock_, [&ready] { ready.notify(); });
    });
  }
};

// One kill in each lap after the first, at a moment drawn over the whole lap.
TEST_F(LmuKilledEveryLap, EveryTimedLapIsStoredOnceInOneSession) {
  start_game(lap_lengths(), static_cast<int>(kRate / 2));
  const std::uint32_t pid = sim_->pid();
  auto child = first_recorder(pid);
  ASSERT_FALSE(HasFailure());

  std::mt19937 draw(4646);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::string trace;
  for (int j = 1; j < kLaps; ++j) {
    const double target = lap_start(j) + within(draw) * lap_length(j);
    ASSERT_TRUE(eventually([&] { return sim_->session_time() >= target; }, 60s));
    kill_now(child, trace);
    ASSERT_NO_FATAL_FAILURE(restart(child, pid));
  }
  std::printf("kill times (game seconds):%s\n", trace.c_str());
  ASSERT_NO_FATAL_FAILURE(finish(child, kLaps - 1));
  expect_every_lap_once(kLaps - 1, trace);
}

// The line passes while none runs and the next recorder starts once the scoring shows the lap:
// the game then stands a few frames later. The lap is stored with its time at once, not after
// frames of a game that may stop, or a recorder that may die again, before they come.
TEST_F(LmuKilledEveryLap, ALapTakenUpFromTheScoringIsStoredWhileTheGameStands) {
  start_game(lap_lengths(), static_cast<int>(kRate / 2));
  const std::uint32_t pid = sim_->pid();
  auto child = first_recorder(pid);
  ASSERT_FALSE(HasFailure());
  const double line = lap_start(3);
  std::string trace;
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= line - 0.3; }, 60s));
  kill_now(child, trace);
  // Twice the scoring's delay after the line.
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= line + 1.0; }, 60s));
  ASSERT_TRUE(sim_->pause());
  child = start_recorder(pid);
  ASSERT_TRUE(child->wait_report(60s)) << "the recorder did not begin recording";
  ASSERT_TRUE(sim_->pause_at(sim_->session_time() + 0.15));
  ASSERT_TRUE(sim_->resume());
  ASSERT_TRUE(child->wait_report(60s)) << "the recorder stored no frame";
  EXPECT_TRUE(eventually([&] { return timed_laps() >= 3; }, 20s))
      << "the lap taken up waits for frames of a game that stands";
  ASSERT_TRUE(sim_->pause_at(std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(sim_->resume());
  ASSERT_NO_FATAL_FAILURE(finish(child, 4));
  expect_every_lap_once(4, trace);
}

// A kill in a chosen window around the line of the game's lap 2: the line passes while no
// recorder runs, or the recorder dies while the lap waits for its time.
struct LineWindow {
  const char* name;
  double offset_s;  // game seconds from the line to the kill (negative: before it)
};

void PrintTo(const LineWindow& w, std::ostream* os) { *os << w.name; }

class LmuKilledNearTheLine : public LmuKilledEveryLap,
                             public ::testing::WithParamInterface<LineWindow> {};

TEST_P(LmuKilledNearTheLine, TheLapKeepsItsTime) {
  const LineWindow w = GetParam();
  start_game(lap_lengths(), static_cast<int>(kRate / 2));
  const std::uint32_t pid = sim_->pid();
  auto child = first_recorder(pid);
  ASSERT_FALSE(HasFailure());
  const double line = lap_start(3);
  // The laps before the killed one are stored first: the game shows the time of its last lap
  // only, so a machine that starves this recorder until the scoring has moved past a lap would
  // otherwise decide the verdict. The game stands meanwhile, before the window the case is about.
  ASSERT_TRUE(sim_->pause_at(line - 0.5));
  ASSERT_TRUE(eventually([&] { return timed_laps() >= 2; }, 60s))
      << "the first recorder did not store the laps before the line";
  ASSERT_TRUE(sim_->pause_at(std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(sim_->resume());
  std::string trace;
  if (w.offset_s < 0) {
    ASSERT_TRUE(eventually([&] { return sim_->session_time() >= line + w.offset_s; }, 60s));
  } else {
    // From the frame the game's counter moves on, as the recorder sees the line.
    ASSERT_TRUE(eventually([&] { return sim_->player_lap_number() >= counter_at(3); }, 60s, 1ms));
    const double seen = sim_->session_time();
    ASSERT_TRUE(eventually([&] { return sim_->session_time() >= seen + w.offset_s; }, 60s));
  }
  kill_now(child, trace);
  // The line passes while none runs; the next recorder starts at once after it.
  ASSERT_TRUE(eventually([&] { return sim_->player_lap_number() >= counter_at(3); }, 60s, 1ms));
  child = start_recorder(pid);
  ASSERT_NO_FATAL_FAILURE(wait_recording(*child, lap_start(3) + 0.4 * lap_length(3)));
  ASSERT_NO_FATAL_FAILURE(finish(child, 4));
  expect_every_lap_once(4, trace);
}

INSTANTIATE_TEST_SUITE_P(Kill, LmuKilledNearTheLine,
                         ::testing::Values(LineWindow{"ThreeTenthsBeforeTheLine", -0.3},
                                           LineWindow{"OneTenthBeforeTheLine", -0.1},
                                           LineWindow{"AsTheCounterMoves", 0.0},
                                           LineWindow{"InsideTheScoringWait", 0.25}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk fills during a lap, the lap ends on the full disk (its row and file stay in memory),
// the recorder dies, the space comes back and the next recorder starts: the lap is stored with
// its time.
class LmuKilledOnAFullDisk : public LmuKilledEveryLap {
 protected:
  void SetUp() override {
    LmuKilledEveryLap::SetUp();
    disk_.emplace(dir_ / "disk");
    data_ = dir_ / "disk";
  }
  void TearDown() override {
    LmuKilledEveryLap::TearDown();
    disk_.reset();
  }
  std::optional<KillDisk> disk_;
};

TEST_F(LmuKilledOnAFullDisk, TheLapHeldInMemoryIsStoredWithItsTime) {
  if (!disk_->unavailable().empty()) GTEST_SKIP() << disk_->unavailable();
  start_game(lap_lengths(), static_cast<int>(kRate / 2));
  const std::uint32_t pid = sim_->pid();
  auto child = first_recorder(pid);
  ASSERT_FALSE(HasFailure());
  // Full from the middle of the game's lap 2 until after its line.
  ASSERT_TRUE(
      eventually([&] { return sim_->session_time() >= lap_start(2) + 0.5 * lap_length(2); }, 60s));
  disk_->fill();
  ASSERT_TRUE(eventually([&] { return sim_->session_time() >= lap_start(3) + 0.3; }, 60s));
  std::string trace;
  kill_now(child, trace);
  disk_->free();
  child = start_recorder(pid);
  ASSERT_NO_FATAL_FAILURE(wait_recording(*child, lap_start(3) + 0.4 * lap_length(3)));
  ASSERT_NO_FATAL_FAILURE(finish(child, 4));
  expect_every_lap_once(4, trace);
}

}  // namespace
