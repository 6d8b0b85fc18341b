// POSIX only: the program started here finds the test's data folder through XDG variables; a
// Windows process takes its folders from the user's profile.
// The real pacefold-invoke program over a private data folder: the application's import_motec
// on the real MoTeC logs, and on truncated copies of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <activity_store/db/location.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <support/json.hpp>
#include <test_kit/forked.hpp>
#include <test_kit/realdata.hpp>
#include <test_kit/realdata_check.hpp>

#include "lib/test_env.hpp"
#include "pacefold/motec_import/ld_file.hpp"

namespace {

namespace as = activity_store;
using support::json::Value;

// Both tests take their logs from this folder, and PF_NEEDS_REALDATA checks it before a test does
// anything else.
const std::filesystem::path kMotec =
    test_kit::realdata_path("motec", PF_REALDATA_DIR, PF_SOURCE_DIR);

// One finished run of the program. The code stays -1 until the child has been waited for, lines
// holds standard output with one answer a line, and log holds standard error, which the assertions
// print when they fail.
struct Invoked {
  int code = -1;
  std::vector<std::string> lines;
  std::string log;
};

// Runs the program with (command, JSON arguments) pairs; the environment is the test's.
Invoked invoke(const std::filesystem::path& scratch,
               const std::vector<std::pair<std::string, std::string>>& calls) {
  // The program's path comes first because it serves both as argv[0] and as the file to execute.
  // Each call then adds two strings, so two calls make five arguments.
  std::vector<std::string> args{PF_PACEFOLD_INVOKE_PROGRAM};
  for (const auto& [command, json] : calls) {
    args.push_back(command);
    args.push_back(json);
  }
  const auto out = scratch / "invoke.out";
  const auto err = scratch / "invoke.err";
  test_kit::Forked child([&](const test_kit::Forked::Channel&) {
    // Output goes to files and not to pipes, so the child can write any amount while the parent
    // merely waits. O_TRUNC clears what an earlier run left in the same folder.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 90 tells that an output file could not be opened. 91 below tells that execv came back, which
    // it does only when it fails.
    if (o < 0 || e < 0) return 90;
    ::dup2(o, 1);
    ::dup2(e, 2);
    // execv wants mutable pointers with a null at the end. They point into the strings of args,
    // which must not change between here and the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 91;
  });
  Invoked r;
  // The wait must come before the files are read, since they are complete only once the program
  // has ended.
  r.code = child.wait();
  std::istringstream text(pacefold::test::read_file(out));
  for (std::string line; std::getline(text, line);) r.lines.push_back(line);
  r.log = pacefold::test::read_file(err);
  return r;
}

// The ldxPath key is written with or without a companion file, so the two forms of the call differ
// in its value alone.
std::string import_args(const std::filesystem::path& ld, const std::optional<std::string>& ldx) {
  std::string out;
  support::json::Writer w(out);
  w.begin_object();
  w.key("ldPath").value(ld.string());
  w.key("ldxPath").value(ldx);
  w.end_object();
  return out;
}

// Opens the store from the test process by the same path lookup the application library offers, so
// it needs the TempHome still alive and belongs after invoke.
as::Database open_store() {
  auto path = as::activity_db_path();
  EXPECT_TRUE(path.has_value());
  auto db = as::open_activity_db_at(*path, as::ActivitySource::Hangar, {});
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

TEST(InvokeProgram, ImportsTheRealLogsAndAnswersTheResultRecord) {
  PF_NEEDS_REALDATA(kMotec);
  pacefold::test::TempHome home;
  const auto r = invoke(
      home.root(),
      {{"import_motec", import_args(kMotec / "Sample1.ld", std::nullopt)},
       {"import_motec", import_args(kMotec / "output.ld", (kMotec / "output.ldx").string())}});
  ASSERT_EQ(r.code, 0) << r.log;
  ASSERT_EQ(r.lines.size(), 2u) << r.log;
  // Compared as a list, so a missing, added or reordered key in the answer fails the test.
  const std::vector<std::string> keys{"sessionId",   "driver",      "car",      "track",
                                      "trackConfig", "sessionType", "lapCount", "totalSamples",
                                      "sampleRate",  "laps"};
  const auto db = open_store();
  const auto root = as::telemetry_root();
  ASSERT_TRUE(root.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    auto answer = support::json::parse(r.lines[i]);
    ASSERT_TRUE(answer && answer->is_object()) << r.lines[i];
    std::vector<std::string> got;
    for (const auto& member : *answer->as_object()) got.push_back(member.key);
    EXPECT_EQ(got, keys);
    const std::string id = *answer->find("sessionId")->as_string();
    EXPECT_TRUE(id.starts_with("motec_")) << id;
    const auto laps = db.get_laps(id);
    ASSERT_TRUE(laps.has_value());
    ASSERT_GE(laps->size(), 1u);
    // The answer is checked against what was stored: lapCount, the length of laps and the rows in
    // the database must all agree.
    EXPECT_EQ(laps->size(), answer->find("lapCount")->as_u64());
    EXPECT_EQ(answer->find("laps")->as_array()->size(), laps->size());
    std::uint64_t samples = 0;
    for (const auto& lap : *laps) {
      // Telemetry is read back by the stored lap number, not by position. The sizes are summed, so
      // laps of 10 and 20 samples would need a totalSamples of 30.
      auto read = as::read_lap_telemetry_at(*root, id, lap.lapNumber);
      ASSERT_TRUE(read.has_value()) << read.error().text();
      samples += read->size();
    }
    EXPECT_EQ(samples, answer->find("totalSamples")->as_u64());
  }
  // The companion's details reached the import: output.ld's session says Qualifying.
  auto second = support::json::parse(r.lines[1]);
  EXPECT_EQ(*second->find("sessionType")->as_string(), "Qualifying");
  EXPECT_EQ(*second->find("driver")->as_string(), "Reid Minton");
}

TEST(InvokeProgram, TruncatedCopiesAnswerTheErrorAndStoreNothing) {
  PF_NEEDS_REALDATA(kMotec);
  pacefold::test::TempHome home;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> want;
  for (const char* name : {"Sample1.ld", "output.ld"}) {
    auto bytes = pacefold::motec::read_motec_file(kMotec / name, 1u << 30);
    ASSERT_TRUE(bytes.has_value());
    std::uint32_t first = 0;
    // The cuts are worked out from the log itself. Bytes 8 to 11 hold the offset of the first
    // channel descriptor, and the same place within that descriptor holds the offset of its data.
    // With first at 5000, the second read takes bytes 5008 to 5011.
    std::memcpy(&first, bytes->data() + 8, 4);
    std::uint32_t data = 0;
    std::memcpy(&data, bytes->data() + first + 8, 4);
    // Inside the header; before the first channel descriptor; before the first channel's data.
    for (const auto& [cut, error] : std::vector<std::pair<std::size_t, std::string>>{
             {1000, "Failed to parse .ld file: File too small for MoTeC .ld"},
             {first, "No telemetry data in .ld file"},
             {data, "No telemetry data in .ld file"}}) {
      // The cut and the source name together keep the copies apart, as in 1000_Sample1.ld and
      // 1000_output.ld.
      const auto copy = home.root() / (std::to_string(cut) + "_" + name);
      std::ofstream(copy, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(cut));
      calls.push_back({"import_motec", import_args(copy, std::nullopt)});
      // An error is answered as a JSON string, so the expected line carries the quotes and escapes
      // too.
      want.push_back(support::json::to_json(Value(error)));
    }
  }
  // These two calls have no entry in want. Two logs with three cuts each fill indexes 0 to 5, the
  // missing ldPath answers at index 6, which is want.size(), and the unknown command answers last
  // at 7.
  calls.push_back({"import_motec", R"({"ldxPath":null})"});
  calls.push_back({"no_such_command", "{}"});
  const auto r = invoke(home.root(), calls);
  EXPECT_EQ(r.code, 0) << r.log;  // every call answered, with its rejection
  ASSERT_EQ(r.lines.size(), calls.size()) << r.log;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.lines[i], want[i]) << i;
  EXPECT_NE(r.lines[want.size()].find("ldPath"), std::string::npos) << r.lines[want.size()];
  EXPECT_EQ(r.lines.back(), R"("command no_such_command not found")");

  const auto db = open_store();
  EXPECT_TRUE(db.list_sessions(-1)->empty());
  const auto root = as::telemetry_root();
  ASSERT_TRUE(root.has_value());
  std::error_code ec;
  // A telemetry folder that was never made passes as well as an empty one. is_empty is asked only
  // when the folder exists, and on an error it gives false, which fails the check.
  EXPECT_TRUE(!std::filesystem::exists(*root, ec) || std::filesystem::is_empty(*root, ec));
}

}  // namespace
