// Telemetry through the commands: the shared manager's buffers and files, reads, retention, and
// session ids that try to leave the telemetry folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "activity_store/telemetry_file/container.hpp"
#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

// A path as the error texts quote it: a backslash (the Windows separator) is escaped.
std::string escaped(std::string_view path) {
  std::string out;
  for (char c : path) {
    // The extra backslash goes in first and the character itself follows in the common append, so
    // `a\b` becomes `a\\b` and a path with forward slashes passes unchanged.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The array form of a sample: session time, track fraction, lap, the rest zero.
std::string sample(double time, double pct, int lap) {
  // Values are matched by position, so a field added to the sample's array form must be added here
  // at the same place.
  return "[" + support::json::to_json(time) + "," + support::json::to_json(pct) + "," +
         std::to_string(lap) + ",0,0,0,0,0,0,0,0,0,0.0,0.0,0,0,0,0,0,0]";
}

// A JSON array of samples one second apart, starting at t0. Track fractions are i / count, so four
// samples lie at 0, 0.25, 0.5 and 0.75 and the fraction 1 is not reached.
std::string samples(int count, int lap, double t0 = 0.0) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += sample(t0 + i, static_cast<double>(i) / count, lap);
  }
  return out + "]";
}

// Counts matches by restarting the search one character after each hit. Searching for the quoted
// key "sessionTime" gives the number of samples in an answer, since each sample object writes that
// key once.
int occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The struct form of a sample, for tests that write container files themselves instead of pushing
// through the commands. Fields not set here keep their defaults.
TelemetrySample make_sample(float time, std::uint16_t lap) {
  TelemetrySample s;
  s.sessionTime = time;
  s.lap = lap;
  return s;
}

// Gives each test a fresh sandbox with session "s1" started but its telemetry not opened. Tests
// that push samples must call activity_init_telemetry first; tests that only read files can place
// them in the folder directly. The lister and the application depend on the sandbox, so the member
// order matters.
class Telemetry : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};

  void SetUp() override {
    ASSERT_EQ(app_.call("activity_start_session",
                        R"({"session":{"id":"s1","trackName":"Spa","sessionType":"race",)"
                        R"("startedAt":"2026-12-15T20:00:00Z","source":"hangar"}})"),
              "ok:null");
  }
  // The id is encoded as a JSON string, but the list is inserted as it stands, so a test can also
  // send an array that does not decode.
  std::string push_batch(std::string_view id, const std::string& list) {
    return app_.call(
        "activity_push_telemetry_batch",
        R"({"sessionId":)" + support::json::to_json(id) + R"(,"samples":)" + list + "}");
  }
};

// Follows one session from before its buffer exists to after it has ended. The steps build on each
// other: later counts depend on the five samples pushed early on and on lap 1 having been written
// before the session ends.
TEST_F(Telemetry, WriteAndReadOneSession) {
  // Until the first init there is no manager, so a push is an error, whereas ending telemetry
  // simply answers that no files were written.
  EXPECT_EQ(app_.call("activity_push_telemetry",
                      R"({"sessionId":"s1","sample":)" + sample(1, 0.1, 1) + "}"),
            "err:Invalid data: Telemetry manager not initialized");
  EXPECT_EQ(app_.call("activity_end_telemetry", R"({"sessionId":"s1"})"), "ok:[]");
  ASSERT_EQ(app_.call("activity_init_telemetry", R"({"sessionId":"s1"})"), "ok:null");
  // A session that was never opened drops what it is sent.
  EXPECT_EQ(app_.call("activity_push_telemetry",
                      R"({"sessionId":"ghost","sample":)" + sample(1, 0.1, 1) + "}"),
            "ok:null");
  // Four samples of lap 1 at times 0 to 3, then one of lap 2 at time 100: five buffered samples in
  // two laps, which the numbers below rely on.
  ASSERT_EQ(push_batch("s1", samples(4, 1)), "ok:null");
  ASSERT_EQ(app_.call("activity_push_telemetry",
                      R"({"sessionId":"s1","sample":)" + sample(100, 0.5, 2) + "}"),
            "ok:null");
  // The first element is valid and the second is too short. The whole batch is refused at
  // decoding, and the count of five further down shows that the valid element was not kept either.
  EXPECT_TRUE(push_batch("s1", "[" + sample(1, 1, 1) + ",[1,2]]")
                  .starts_with("err:invalid args `samples`"));
  EXPECT_EQ(push_batch("s1", "[]"), "ok:null");

  const std::string live =
      app_.call("activity_get_live_telemetry", R"({"sessionId":"s1","maxSamples":2})");
  // Of the times 0, 1, 2, 3 and 100, a limit of two must leave 3 and 100: the limit cuts from the
  // old end.
  EXPECT_EQ(occurrences(live, "\"sessionTime\""), 2) << live;
  EXPECT_NE(live.find(R"("sessionTime":3.0)"), std::string::npos) << live;
  EXPECT_EQ(
      occurrences(app_.call("activity_get_live_telemetry", R"({"sessionId":"s1","maxSamples":99})"),
                  "\"sessionTime\""),
      5);

  // The journal checkpoint has no permission of its own: the window is refused, the table answers.
  EXPECT_TRUE(
      app_.call("activity_flush_active_telemetry", R"({"sessionId":"s1"})").starts_with("err:"));
  // The answer is the number of samples newly written to the journal. The second call finds
  // nothing added since the first and answers 0.
  EXPECT_EQ(app_.call_direct("activity_flush_active_telemetry", R"({"sessionId":"s1"})"), "ok:5");
  EXPECT_EQ(app_.call_direct("activity_flush_active_telemetry", R"({"sessionId":"s1"})"), "ok:0");

  const std::string row =
      app_.call("activity_flush_lap_telemetry", R"({"sessionId":"s1","lap":1})");
  EXPECT_TRUE(row.starts_with(R"(ok:{"id":)")) << row;
  // The stored path is relative to the telemetry folder, uses a forward slash on every platform
  // and pads the lap to three digits.
  EXPECT_NE(row.find(R"("lap":1,"filePath":"s1/lap_001.bin")"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("sampleCount":4)"), std::string::npos) << row;
  // Writing a lap takes its samples out of the buffer, so a repeat has nothing to write and
  // answers null, not an error. A negative lap and an unopened session end the same way.
  EXPECT_EQ(app_.call("activity_flush_lap_telemetry", R"({"sessionId":"s1","lap":1})"), "ok:null");
  EXPECT_EQ(app_.call("activity_flush_lap_telemetry", R"({"sessionId":"s1","lap":-1})"), "ok:null");
  EXPECT_EQ(app_.call("activity_flush_lap_telemetry", R"({"sessionId":"ghost","lap":1})"),
            "ok:null");

  // These samples now come from the file, as the flush above emptied lap 1 from the buffer.
  EXPECT_EQ(occurrences(app_.call("activity_read_lap_telemetry", R"({"sessionId":"s1","lap":1})"),
                        "\"sessionTime\""),
            4);
  const std::string missing =
      app_.call("activity_read_lap_telemetry", R"({"sessionId":"s1","lap":7})");
  EXPECT_TRUE(missing.starts_with("err:Activity not found: Telemetry file not found: ")) << missing;
  EXPECT_NE(missing.find(escaped((sandbox_.telemetry() / "s1" / "lap_007.bin").string())),
            std::string::npos)
      << missing;
  // Track fractions 0, 0.25, 0.5, 0.75: both bounds are inclusive, no wrap-around.
  EXPECT_EQ(occurrences(app_.call("activity_read_telemetry_at_position",
                                  R"({"sessionId":"s1","lap":1,"startPct":0.25,"endPct":0.5})"),
                        "\"sessionTime\""),
            2);
  // A start beyond the end selects nothing. It is not read as a stretch across the start line,
  // which would have matched fraction 0.
  EXPECT_EQ(app_.call("activity_read_telemetry_at_position",
                      R"({"sessionId":"s1","lap":1,"startPct":0.9,"endPct":0.1})"),
            "ok:[]");

  // Ending the session writes what is still buffered, here the single lap 2 sample, to a file
  // whose name marks the lap as incomplete.
  const std::string ended = app_.call("activity_end_telemetry", R"({"sessionId":"s1"})");
  EXPECT_NE(ended.find("incomplete_lap2_"), std::string::npos) << ended;
  const std::string files =
      app_.call("activity_get_session_telemetry_files", R"({"sessionId":"s1"})");
  // Finished laps are listed before incomplete ones. Plain name order would give the opposite,
  // since "incomplete" sorts before "lap".
  EXPECT_LT(files.find("lap_001.bin"), files.find("incomplete_lap2_")) << files;
  // Lap 1 and the incomplete lap 2, merged in time order.
  const std::string window = app_.call("activity_read_telemetry_time_range",
                                       R"({"sessionId":"s1","startTime":1,"endTime":100})");
  // The window from 1 to 100 takes 1, 2 and 3 from lap 1 and 100 from lap 2; only time 0 falls
  // outside.
  EXPECT_EQ(occurrences(window, "\"sessionTime\""), 4) << window;
  EXPECT_LT(window.find(R"("sessionTime":3.0)"), window.find(R"("sessionTime":100.0)"));
  // Start and end on the same instant still find the sample there, so both bounds are inclusive.
  EXPECT_EQ(app_.call("activity_read_telemetry_time_range",
                      R"({"sessionId":"s1","startTime":3,"endTime":3})")
                    .find(R"("sessionTime":3.0)") != std::string::npos,
            true);
  EXPECT_EQ(app_.call("activity_read_telemetry_time_range",
                      R"({"sessionId":"nobody","startTime":0,"endTime":1000})"),
            "ok:[]");
}

// At a tenth of the scale: a lap longer than the cap keeps every sample until its file is
// written; then only that lap's late samples yield to the cap.
TEST(TelemetryBuffer, AnUnwrittenLapOutlastsTheCap) {
  Sandbox sandbox;
  SandboxLister lister(sandbox.marker());
  auto options = StoreApp::default_options(sandbox, lister);
  // The cap is lowered so that a few thousand samples are enough to pass it; it has to be set
  // before the application is built from these options.
  options.db.telemetry.max_buffered_samples = 1800;
  StoreApp app(options);
  ASSERT_EQ(app.call("activity_start_session",
                     R"({"session":{"id":"s1","trackName":"Spa","sessionType":"race",)"
                     R"("startedAt":"2026-12-15T20:00:00Z","source":"hangar"}})"),
            "ok:null");
  ASSERT_EQ(app.call("activity_init_telemetry", R"({"sessionId":"s1"})"), "ok:null");
  // Fills the buffer exactly to its cap. The single push after it is the first sample over the
  // limit, and it belongs to the same unwritten lap.
  ASSERT_EQ(app.call("activity_push_telemetry_batch",
                     R"({"sessionId":"s1","samples":)" + samples(1800, 1) + "}"),
            "ok:null");
  ASSERT_EQ(app.call("activity_push_telemetry",
                     R"({"sessionId":"s1","sample":)" + sample(1800, 0.5, 1) + "}"),
            "ok:null");
  // The requested maximum is far above what the test pushes, so the answer shows the whole buffer
  // and its count is the buffer's size.
  const auto live = [&] {
    return app.call("activity_get_live_telemetry", R"({"sessionId":"s1","maxSamples":100000})");
  };
  EXPECT_EQ(occurrences(live(), "\"sessionTime\""), 1801);
  EXPECT_NE(app.call("activity_flush_lap_telemetry", R"({"sessionId":"s1","lap":1})")
                .find(R"("sampleCount":1801)"),
            std::string::npos);
  // Lap 1 already has its file, so these 900 samples, at times 5000 to 5899, are late arrivals
  // that may be dropped. The 1000 samples of lap 2 that follow have no file yet and must stay.
  ASSERT_EQ(app.call("activity_push_telemetry_batch",
                     R"({"sessionId":"s1","samples":)" + samples(900, 1, 5000) + "}"),
            "ok:null");
  ASSERT_EQ(app.call("activity_push_telemetry_batch",
                     R"({"sessionId":"s1","samples":)" + samples(1000, 2, 9000) + "}"),
            "ok:null");
  const std::string rest = live();
  // 900 + 1000 = 1900 samples exceed the cap of 1800. The oldest 180 go, a tenth of the cap and
  // more than the 100 in excess, which leaves 1720.
  EXPECT_EQ(occurrences(rest, "\"sessionTime\""), 1720);
  // The late samples started at 5000 and 180 of them were dropped, so the oldest one left is at
  // 5180.
  EXPECT_TRUE(rest.starts_with(R"(ok:[{"sessionTime":5180.0,)")) << rest.substr(0, 80);
}

// The answer is exactly the samples' own JSON text, also for awkward floats and signed fields.
TEST_F(Telemetry, SampleAnswersMatchTheSampleWriter) {
  std::vector<TelemetrySample> lap;
  // A fraction without an exact binary form, negative zero, a repeating fraction, the largest
  // finite float, the smallest subnormal, and the two kinds of value that JSON numbers cannot
  // express.
  for (float v : {0.1f, -0.0f, 1.0f / 3.0f, 3.4028235e38f, 1e-45f, std::nanf(""),
                  std::numeric_limits<float>::infinity()}) {
    TelemetrySample s = make_sample(v, 1);
    s.trackPct = v;
    s.worldX = -v;
    // Doubling the largest finite float overflows to infinity, so this field meets infinity from a
    // finite input as well.
    s.worldY = v * 2;
    s.steering = -127;
    s.gear = -1;
    // latG and pathLateral get the lowest signed 8-bit and 16-bit values, replayFrame and
    // trackEdge the highest unsigned 32-bit and 16-bit ones. A lost sign or a narrowed type would
    // change the text.
    s.latG = -128;
    s.pathLateral = -32768;
    s.replayFrame = 4'294'967'295u;
    s.trackEdge = 65535;
    lap.push_back(s);
  }
  // Telemetry is never opened in this test, so the session's folder has to be made by hand before
  // the file is written.
  fs::create_directories(sandbox_.telemetry() / "s1");
  ASSERT_TRUE(write_telemetry_file(sandbox_.telemetry() / "s1" / "lap_001.bin", lap, 60));
  EXPECT_EQ(app_.call("activity_read_lap_telemetry", R"({"sessionId":"s1","lap":1})"),
            "ok:" + samples_to_json(lap));
}

// Only lap, incomplete-lap and recovered-lap containers hold samples.
TEST_F(Telemetry, TimeWindowReadsOnlySampleFiles) {
  const fs::path folder = sandbox_.telemetry() / "s1";
  fs::create_directories(folder);
  // Every file gets the same single sample at time 5, inside the window, so the number of samples
  // in the answer equals the number of files that were read.
  const std::vector<TelemetrySample> one = {make_sample(5.0f, 1)};
  // The first three names qualify. The others are near misses: other containers, an upper-case
  // extension, an unfinished temporary file, the journal of an open session and a bare extension.
  // All hold valid content, so only the name can rule them out.
  for (const char* name : {"lap_001.bin", "incomplete_lap2_1765800000.bin",
                           "recovered_lap3_1765800000.bin", "extended.bin", "standings.bin",
                           "lap_004.BIN", "lap_005.bin.tmp", "_active_s1.bin", ".bin"}) {
    ASSERT_TRUE(write_telemetry_file(folder / name, one, 60)) << name;
  }
  fs::create_directories(folder / "lap_006.bin");  // a folder is skipped
  // The name qualifies but the content is no container. The file is left out and the rest of the
  // window is still answered.
  std::ofstream(folder / "lap_007.bin") << "damaged";
  const std::string window = app_.call("activity_read_telemetry_time_range",
                                       R"({"sessionId":"s1","startTime":0,"endTime":10})");
  EXPECT_EQ(occurrences(window, "\"sessionTime\""), 3) << window;
  EXPECT_EQ(app_.call("activity_read_telemetry_time_range",
                      R"({"sessionId":"s1","startTime":10,"endTime":0})"),
            "ok:[]");
}

TEST_F(Telemetry, RetentionRefusesNegativeAndKeepsOpenSessions) {
  ASSERT_EQ(app_.call("activity_init_telemetry", R"({"sessionId":"s1"})"), "ok:null");
  ASSERT_EQ(push_batch("s1", samples(3, 1)), "ok:null");
  // Puts the open session's journal on disk, so there is a file that a wrong cleanup would remove.
  ASSERT_EQ(app_.call_direct("activity_flush_active_telemetry", R"({"sessionId":"s1"})"), "ok:3");
  // Both folders get the same age of 40 days, so age cannot explain why one stays and the other
  // goes. The time is set after the journal is written, because creating a file inside a folder
  // renews the folder's time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  for (const char* name : {"s1", "old"}) {
    fs::create_directories(sandbox_.telemetry() / name);
    set_modified(sandbox_.telemetry() / name, old);
  }
  std::ofstream(sandbox_.telemetry() / "plain.txt") << "x";
  set_modified(sandbox_.telemetry() / "plain.txt", old);

  // The refusal comes before any deletion, which the check on "old" after it confirms.
  EXPECT_EQ(app_.call("activity_cleanup_telemetry", R"({"daysToKeep":-1})"),
            "err:Invalid data: daysToKeep must not be negative, got -1");
  EXPECT_TRUE(fs::exists(sandbox_.telemetry() / "old"));
  // With zero days to keep, everything dated before now is old enough. The answer counts the
  // removed folders: only "old", because "s1" is open and plain.txt is not a folder.
  EXPECT_EQ(app_.call("activity_cleanup_telemetry", R"({"daysToKeep":0})"), "ok:1");
  EXPECT_FALSE(fs::exists(sandbox_.telemetry() / "old"));
  EXPECT_TRUE(fs::exists(sandbox_.telemetry() / "s1" / "_active_s1.bin"));
  EXPECT_TRUE(fs::exists(sandbox_.telemetry() / "plain.txt"));
}

// Every telemetry command with ids that name something other than one folder inside the
// telemetry folder: nothing anywhere in the sandbox is created, changed or removed.
TEST_F(Telemetry, HostileSessionIdsTouchNothing) {
  // The manager must exist, or pushes would stop at "not initialized" and never get as far as
  // looking at the id.
  ASSERT_EQ(app_.call("activity_init_telemetry", R"({"sessionId":"s1"})"), "ok:null");
  fs::create_directories(sandbox_.telemetry() / "victim");
  ASSERT_TRUE(write_telemetry_file(sandbox_.telemetry() / "victim" / "lap_001.bin",
                                   std::vector<TelemetrySample>{make_sample(1.0f, 1)}, 60));
  // A second readable lap lies in maker_folder(), so an id that leads there would show up as
  // samples in an answer.
  ASSERT_TRUE(write_telemetry_file(sandbox_.maker_folder() / "lap_001.bin",
                                   std::vector<TelemetrySample>{make_sample(1.0f, 1)}, 60));
  const auto snapshot = [&] {
    auto all = tree(sandbox_.root());
    // Entries of the database and of files named after it are left out, since normal command
    // traffic may change them.
    std::erase_if(all, [](const std::string& line) {
      return line.find("activities.db") != std::string::npos;
    });
    return all;
  };
#ifndef _WIN32
  // Windows would open "victim" for "victim." and "victim ", and a device for "CON": here they
  // are folders of their own, which a command that took these ids would read or remove.
  for (const char* alias : {"victim.", "victim ", "CON", "nul.txt", "CONIN$", "conout$"}) {
    fs::create_directories(sandbox_.telemetry() / alias);
    ASSERT_TRUE(write_telemetry_file(sandbox_.telemetry() / alias / "lap_001.bin",
                                     std::vector<TelemetrySample>{make_sample(1.0f, 1)}, 60));
  }
  // Nor does Windows tell case apart: "VICTIM" is the folder of "victim" there, a link here.
#if !defined(_WIN32)
  // Windows' folders are case-blind already; elsewhere a link stands in for that.
  for (const char* alias : {"VICTIM", "Victim"}) {
    // The link target is relative and resolves against the link's own folder, so both aliases lead
    // to the victim folder beside them.
    fs::create_directory_symlink("victim", sandbox_.telemetry() / alias);
  }
#endif
#endif
  // Taken once all folders, files and links above are in place; anything created later would count
  // as a change made by a command.
  const auto before = snapshot();

  // Empty and dot-only names, climbs through "..", both separators, an absolute path, a drive
  // prefix, an embedded NUL, trailing dots and blanks, device names with and without extension,
  // and other letter cases of an existing folder. The NUL id needs its explicit length of 3,
  // because a plain literal would end at "a".
  const std::string_view ids[] = {"",
                                  ".",
                                  "..",
                                  "...",
                                  "../..",
                                  "victim/..",
                                  "../telemetry/victim",
                                  "/tmp",
                                  "a\\..\\..",
                                  "c:evil",
                                  std::string_view("a\0b", 3),
                                  "victim.",
                                  "victim ",
                                  "victim. .",
                                  "s1.",
                                  "CON",
                                  "nul.txt",
                                  "Aux",
                                  "prn.tar.gz",
                                  "com1",
                                  "LPT9.log",
                                  "CONIN$",
                                  "conout$",
                                  "VICTIM",
                                  "Victim"};
  // Each entry is one JSON member, the command name and its arguments without the session id.
  // Wrapped in braces it parses as an object whose only member supplies both.
  const std::string_view commands[] = {
      R"("activity_init_telemetry":{})",
      R"("activity_push_telemetry":{"sample":[1,0.5,1,0,0,0,0,0,0,0,0,0,0.0,0.0,0,0,0,0,0,0]})",
      R"("activity_push_telemetry_batch":{"samples":[[1,0.5,1,0,0,0,0,0,0,0,0,0,0.0,0.0,0,0,0,0,0,0]]})",
      R"("activity_flush_lap_telemetry":{"lap":1})",
      R"("activity_end_telemetry":{})",
      R"("activity_flush_active_telemetry":{})",
      R"("activity_get_live_telemetry":{"maxSamples":10})",
      R"("activity_get_session_telemetry_files":{})",
      R"("activity_read_lap_telemetry":{"lap":1})",
      R"("activity_read_telemetry_time_range":{"startTime":0,"endTime":100})",
      R"("activity_read_telemetry_at_position":{"lap":1,"startPct":0,"endPct":1})",
      R"("activity_delete_session":{})",
  };
  for (std::string_view id : ids) {
    for (std::string_view command : commands) {
      const std::string text = "{" + std::string(command) + "}";
      auto parsed = support::json::parse(text);
      ASSERT_TRUE(parsed) << text;
      const auto& member = parsed->as_object()->front();
      shell::Json args = member.value;
      // The id is set as a JSON value instead of being pasted into the text, so the serializer
      // escapes its NUL and backslashes and the command receives the exact id.
      args.set("sessionId", shell::Json(std::string(id)));
      // The direct call passes by the window's permissions, so commands the window would refuse,
      // such as the journal flush, are tested on the id itself.
      const std::string got = app_.call_direct(member.key, support::json::to_json(args));
      SCOPED_TRACE(member.key + " " + support::json::to_json(std::string(id)) + " -> " + got);
      // Reads answer nothing of the files outside; writes are refused or drop the data.
      EXPECT_EQ(got.find("\"sessionTime\""), std::string::npos);
      // Compared after every single command, so a failure names the exact pair of command and id
      // through the trace above.
      EXPECT_EQ(snapshot(), before);
    }
  }
}

}  // namespace
}  // namespace activity_store::testing
