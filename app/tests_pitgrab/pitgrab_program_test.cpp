// The real pitgrab program against the kit's Le Mans Ultimate running as another process.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

#include "activity_store/telemetry_file/container.hpp"
#include "pitgrab_test_support.hpp"
#include "support/json.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using pitgrab_test::ProgramRun;
using pitgrab_test::TempFolder;

const std::filesystem::path kPitgrab = PF_PITGRAB_PROGRAM;
constexpr std::string_view kRecording = "Recording until one full clean lap completes...\n";

ProgramRun pitgrab(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
  return pitgrab_test::run_program(kPitgrab, args, timeout);
}

test_kit::lmu::LmuSimProcess start_game(std::vector<double> lap_seconds) {
  test_kit::lmu::LmuSimOptions options;
  options.program = PF_LMU_SIM_PROGRAM;
  options.script.player_lap_seconds = std::move(lap_seconds);
  options.script.rate_hz = 120.0;
  options.script.cars = 2;
  options.script.quit_after_s = 60.0;  // never outlives a broken test for long
  auto sim = test_kit::lmu::LmuSimProcess::start(options);
  if (!sim) throw std::runtime_error("lmu-sim: " + sim.error().text);
  return std::move(*sim);
}

bool wait_for_lap(test_kit::lmu::LmuSimProcess& sim, std::int32_t lap) {
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sim.player_lap_number() >= lap) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

#ifndef _WIN32
// `zstd -d` of everything after the 16-byte header: the outside tool's view of the payload.
std::size_t zstd_payload_size(const std::filesystem::path& file, const std::filesystem::path& tmp) {
  const std::string bytes = pitgrab_test::read_file(file);
  const std::filesystem::path frame = tmp / "payload.zst";
  {
    std::ofstream out(frame, std::ios::binary);
    out.write(bytes.data() + 16, static_cast<std::streamsize>(bytes.size() - 16));
  }
  const std::filesystem::path plain = tmp / "payload";
  const ProgramRun run =
      pitgrab_test::run_program("/usr/bin/zstd", {"-d", "-q", "-f", frame, "-o", plain}, 10s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return std::filesystem::file_size(plain);
}
#endif

const support::json::Value& member(const support::json::Value& object, std::string_view key) {
  const support::json::Value* v = object.find(key);
  if (v == nullptr) throw std::runtime_error("missing key " + std::string(key));
  return *v;
}

TEST(PitgrabProgram, CapturesOnlyTheCleanLapAfterAnOutLapAndATrackLimitsLap) {
  TempFolder tmp;
  const auto out_dir = tmp.path() / "captures";
  // Lap 1 runs before the tool starts. The game stands still at the start of lap 2 until the tool
  // records, so that the laps below are the ones it sees however long it takes to start. Lap 2 is
  // driven out of the pit lane, lap 3 has a track-limits step; both end with the game still
  // showing lap 1's time. Lap 4 is the clean one.
  auto sim = start_game({1.5, 1.5, 1.5, 4.0});
  ASSERT_TRUE(wait_for_lap(sim, 2));
  ASSERT_TRUE(sim.enter_pits());
  ASSERT_TRUE(sim.pause());
  pitgrab_test::RunningProgram run(
      kPitgrab, {"--output-dir", out_dir.string(), "--max-wait-secs", "60", "--poll-ms", "4"});
  ASSERT_TRUE(run.wait_for_output(kRecording, test_kit::kPatience)) << run.finish(1s).out;
  ASSERT_TRUE(sim.resume());
  ASSERT_TRUE(wait_for_lap(sim, 3));
  ASSERT_TRUE(sim.track_limits());
  const ProgramRun result = run.finish(test_kit::kPatience);

  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Connected to LMU shared memory.\n"
                            "Waiting for an active on-track LMU session...\n"
                            "Session detected: Pacefold P1 @ Pacefold Ring - Short (practice)\n"
                            "Recording until one full clean lap completes...\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Captured clean lap 5\n"), std::string::npos) << result.out;

  const auto files = pitgrab_test::files_in(out_dir);
  ASSERT_EQ(files.size(), 2u);
  const std::filesystem::path bin = files[0];
  const std::filesystem::path json = files[1];
  EXPECT_EQ(bin.extension(), ".bin");
  EXPECT_EQ(json.extension(), ".json");
  EXPECT_EQ(bin.stem(), json.stem());
  EXPECT_TRUE(
      bin.filename().string().starts_with("lmu-clean-lap-pacefold-ring-short-pacefold-p1-lap5-"))
      << bin;
  EXPECT_NE(result.out.find("Telemetry: " + bin.string() + "\nMetadata:  " + json.string() + "\n"),
            std::string::npos);

  auto samples = activity_store::read_telemetry_file(bin);
  ASSERT_TRUE(samples) << samples.error().text();
  ASSERT_GE(samples->size(), 300u);
  for (const auto& s : *samples) {
    ASSERT_EQ(s.lap, 5);
    ASSERT_EQ(s.flags & (activity_store::kFlagInPits | activity_store::kFlagLapInvalid), 0)
        << "a sample of the out-lap or of the track-limits lap was written";
  }
  EXPECT_LT(samples->front().trackPct, 0.05f);
  // The frame that showed the lap end (already past the line) is the lap's last sample.
  EXPECT_GT((*samples)[samples->size() - 2].trackPct, 0.95f);
  EXPECT_LT(samples->back().trackPct, 0.05f);
#ifndef _WIN32
  // The outside tool is a program of this system's (Windows has no /usr/bin/zstd).
  EXPECT_EQ(zstd_payload_size(bin, tmp.path()), 8 + 41 * samples->size());
#endif

  auto meta = support::json::parse(pitgrab_test::read_file(json));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(*member(*meta, "simulator").as_string(), "lmu");
  EXPECT_EQ(*member(*meta, "trackName").as_string(), "Pacefold Ring");
  EXPECT_EQ(member(*meta, "trackLengthM").as_f64(), 2400.0);
  EXPECT_EQ(*member(*meta, "carName").as_string(), "Pacefold P1");
  EXPECT_EQ(*member(*meta, "driverName").as_string(), "Alex Pace");
  EXPECT_EQ(*member(*meta, "sessionType").as_string(), "practice");
  EXPECT_TRUE(member(*meta, "sessionId").is_null());
  EXPECT_EQ(member(*meta, "lapNumber").as_i64(), 5);
  EXPECT_EQ(member(*meta, "lapTimeSeconds").as_f64(), 4.0);
  EXPECT_EQ(member(*meta, "sampleCount").as_u64(), samples->size());
  EXPECT_EQ(*member(*meta, "fileName").as_string(), bin.filename().string());
  EXPECT_EQ(member(*meta, "startedMidLap").as_bool(), false);
  // The kit burns 2.5 l at every lap line, from 80 l.
  EXPECT_EQ(member(*meta, "fuelAtStartLiters").as_f64(), 72.5);
  EXPECT_EQ(member(*meta, "fuelAtEndLiters").as_f64(), 70.0);
  EXPECT_EQ(member(*meta, "fuelUsedLiters").as_f64(), 2.5);
  EXPECT_EQ(member(*meta, "incidentDelta").as_i64(), 0);
}

class HostilePrefix : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(HostilePrefix, NeverWritesOutsideTheOutputFolder) {
  const auto& [prefix, stem_start] = GetParam();
  TempFolder tmp;
  // A folder name outside any ANSI code page: Windows must not see it through one.
  const auto out_dir = tmp.path() / "deep" / std::filesystem::path(u8"Zoë 日本");
  // Lap 2 is the clean one. The game stands still at its start until the tool has 600 samples of
  // it (its first heartbeat), so the lap has enough however slowly the machine runs. Every lap
  // has a time of its own, so a pause that lands a lap late still stops in a clean lap.
  auto sim = start_game({0.5, 0.8, 1.1, 1.4, 1.7, 2.0});
  ASSERT_TRUE(wait_for_lap(sim, 2));
  ASSERT_TRUE(sim.pause());
  pitgrab_test::RunningProgram run(
      kPitgrab, {"--output-dir", pitgrab_test::utf8(out_dir), "--prefix", prefix, "--max-wait-secs",
                 "60", "--poll-ms", "1"});
  ASSERT_TRUE(run.wait_for_output("Heartbeat: ", test_kit::kPatience)) << run.finish(1s).out;
  ASSERT_TRUE(sim.resume());
  const ProgramRun result = run.finish(test_kit::kPatience);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  const auto everything = pitgrab_test::files_in(tmp.path());
  std::vector<std::filesystem::path> written;
  for (const auto& f : everything) {
    if (!pitgrab_test::utf8(f).starts_with(pitgrab_test::utf8(tmp.shm()))) written.push_back(f);
  }
  ASSERT_EQ(written.size(), 2u);
  for (const auto& f : written) {
    EXPECT_EQ(f.parent_path(), out_dir);
    EXPECT_TRUE(f.filename().string().starts_with(stem_start)) << pitgrab_test::utf8(f);
  }
  EXPECT_NE(result.out.find("Telemetry: " + pitgrab_test::utf8(written[0]) + "\n"),
            std::string::npos)
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, HostilePrefix,
                         testing::Values(std::pair{std::string("../x"), std::string("x-pacefold")},
                                         std::pair{std::string("a/b"),
                                                   std::string("a-b-pacefold")}));

TEST(PitgrabProgram, NoGameWithinMaxWaitEndsWithTheTimeoutLine) {
  TempFolder tmp;
  // Started with its two streams in files of their own, which keep them apart as a pipe does.
  pitgrab_test::RunningProgram run(
      kPitgrab, {"--output-dir", (tmp.path() / "out").string(), "--max-wait-secs", "1"});
  const ProgramRun result = run.finish(30s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: \"Timed out waiting for LMU shared memory after 1s. Start LMU and enter a "
            "drivable session.\"\n");
  // Which status shows depends on whether some LMU.exe runs on this machine; one of them does.
  EXPECT_NE(result.out.find("LMU "), std::string::npos) << result.out;
  EXPECT_TRUE(pitgrab_test::files_in(tmp.path() / "out").empty());
}

struct BadOptionCase {
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const BadOptionCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class BadOptions : public testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOptions, EndWithExitCodeOneAndOneErrorLine) {
  TempFolder tmp;
  std::vector<std::string> args = {"--output-dir", (tmp.path() / "never").string()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ProgramRun result = pitgrab(args, 10s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptions,
    testing::Values(
        BadOptionCase{{"--poll-ms", "0"},
                      "Error: \"Argument error: --poll-ms must be greater than 0\"\n"},
        BadOptionCase{{"--poll-ms", "x"},
                      "Error: \"Argument error: Invalid --poll-ms value 'x': invalid digit found "
                      "in string\"\n"},
        BadOptionCase{{"--bogus", "-h"}, "Error: \"Argument error: Unknown argument: --bogus\"\n"},
        BadOptionCase{{"--prefix", "a\"b\\", "--max-wait-secs"},
                      "Error: \"Argument error: Missing value for --max-wait-secs\"\n"},
        BadOptionCase{{"--poll-ms", "Zoë"},
                      "Error: \"Argument error: Invalid --poll-ms value 'Zoë': invalid digit "
                      "found in string\"\n"},
        BadOptionCase{{"--poll-ms", "a\"b"},
                      "Error: \"Argument error: Invalid --poll-ms value 'a\\\"b': invalid digit "
                      "found in string\"\n"}));

TEST(PitgrabProgram, HelpPrintsTheUsageTextAndNothingElse) {
  TempFolder tmp;
  const ProgramRun result =
      pitgrab({"--output-dir", (tmp.path() / "never").string(), "-h", "--bogus"}, 10s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Capture one full clean LMU lap as raw DMTM telemetry.\n"
            "\n"
            "  Usage: pitgrab [options]\n"
            "\n"
            "  Options:\n"
            "  --output-dir <path>     Directory to write the lap and metadata\n"
            "  --prefix <name>         Output filename prefix (default: lmu-clean-lap)\n"
            "  --poll-ms <ms>          Telemetry poll interval in milliseconds (default: 16)\n"
            "  --max-wait-secs <sec>   Stop waiting after N seconds\n"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never"));
  EXPECT_EQ(pitgrab({"--help"}, 10s).out, result.out);
}

TEST(PitgrabProgram, AnOutputFolderThatCannotBeCreatedEndsTheRunBeforeLookingForTheGame) {
  TempFolder tmp;
  const auto blocker = tmp.path() / "a-file";
  std::ofstream(blocker) << "x";
  const ProgramRun result =
      pitgrab({"--output-dir", (blocker / "captures").string(), "--max-wait-secs", "30"}, 10s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
#ifdef _WIN32
  // Windows refuses the missing folder first, then the file standing where its parent would be.
  EXPECT_EQ(result.err, "Error: Os { code: 183, kind: AlreadyExists, message: \"" +
                            pitgrab_test::windows_error_text(ERROR_ALREADY_EXISTS) + "\" }\n");
#else
  EXPECT_EQ(result.err,
            "Error: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }\n");
#endif
}

}  // namespace
