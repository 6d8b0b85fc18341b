// Sessions, laps, activities and statistics through the commands, against a real activities.db.
#include <gtest/gtest.h>

#include <fstream>

#include "plugin_harness.hpp"

namespace activity_store::testing {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The helpers splice `extra` in just before the closing brace of the object, so it has to begin
// with a comma and hold complete JSON members.
class Records : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  SandboxLister lister_{sandbox_.marker()};
  StoreApp app_{StoreApp::default_options(sandbox_, lister_)};

  // The id goes through the JSON writer because tests pass quotes and slashes in it. The source
  // sent is "lumen", so a stored "hangar" shows that the plug-in puts in its own.
  std::string start(std::string_view id, std::string_view extra = "") {
    return app_.call("activity_start_session",
                     R"({"session":{"id":)" + support::json::to_json(id) +
                         R"(,"trackName":"Spa","sessionType":"practice",)"
                         R"("startedAt":"2026-12-15T20:00:00Z","source":"lumen")" +
                         std::string(extra) + "}}");
  }
  std::string get(std::string_view id) {
    return app_.call("activity_get_session", R"({"sessionId":)" + support::json::to_json(id) + "}");
  }
  // The id is pasted in unescaped, so only plain ids work here. The lap belongs to "s1", which
  // must have been started first.
  std::string lap(std::string_view id, int number, std::string_view extra = "") {
    return app_.call("activity_record_lap",
                     R"({"lap":{"id":")" + std::string(id) + R"(","sessionId":"s1","lapNumber":)" +
                         std::to_string(number) +
                         R"(,"isValid":true,"pitted":false,"isOutLap":false,"incidentCount":0)" +
                         std::string(extra) + "}}");
  }
  // Importance also sets the session time and the description, so a row shows which call wrote it:
  // importance 3 gives time 13 and description "d3".
  std::string activity(std::string_view id, int importance, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) +
           R"(","sessionId":"s1","category":"incident","activityType":"contact","timestamp":1,)"
           R"("sessionTime":)" +
           std::to_string(10 + importance) + R"(,"lap":2,"description":"d)" +
           std::to_string(importance) + R"(","importance":)" + std::to_string(importance) +
           R"(,"involvesPlayer":true,"source":"lumen","data":"{}")" + std::string(extra) + "}";
  }
};

TEST_F(Records, StartSessionStoresOwnSourceDefaultsAndUpdatesInPlace) {
  // No sim is sent, so the stored one is the default. The 1999 creation time is there to be
  // ignored, and the space inside the metadata shows that its text is kept and not written anew.
  ASSERT_EQ(start("s1", R"(,"trackLength":5000,"createdAt":"1999-01-01 00:00:00",)"
                        R"("metadata":"{\"a\": 1}","endedAt":"2026-12-15T21:00:00Z")"),
            "ok:null");
  const std::string first = get("s1");
  EXPECT_NE(first.find(R"("sim":"i_racing")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("source":"hangar")"), std::string::npos) << first;
  // The length was sent as the integer 5000 and comes back as a floating-point number.
  EXPECT_NE(first.find(R"("trackLength":5000.0)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("metadata":"{\"a\": 1}")"), std::string::npos) << first;
  EXPECT_EQ(first.find("1999-01-01"), std::string::npos) << first;

  // Second start: new values win, started_at and source stay, a missing endedAt reopens it.
  ASSERT_EQ(
      app_.call("activity_start_session",
                R"({"session":{"id":"s1","sim":"le_mans_ultimate","trackName":"Monza",)"
                R"("sessionType":"race","startedAt":"2030-01-01T00:00:00Z","source":"tutor"}})"),
      "ok:null");
  const std::string second = get("s1");
  EXPECT_NE(second.find(R"("trackName":"Monza")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("startedAt":"2026-12-15T20:00:00Z")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("endedAt":null)"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("source":"hangar")"), std::string::npos) << second;

  // Metadata must be a string that holds JSON, not an object. A number in quotes and an unknown
  // sim are refused as well.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"(,"metadata":{"a":1})", "metadata"},
      {R"(,"trackLength":"5000")", "trackLength"},
      {R"(,"sim":"rf2")", "sim"},
  };
  for (auto [extra, what] : bad) {
    EXPECT_TRUE(start("s2", extra).starts_with("err:invalid args `session`")) << what;
  }
  // The source is missing here. Unlike the sim it has no default, even though the stored value is
  // the plug-in's own.
  EXPECT_TRUE(
      app_.call("activity_start_session",
                R"({"session":{"id":"s2","trackName":"t","sessionType":"p","startedAt":"x"}})")
          .starts_with("err:invalid args `session`"));
  // A refused session leaves no row behind.
  EXPECT_EQ(get("s2"), "ok:null");
}

TEST_F(Records, HostileIdsRoundTripLiterallyAndDeleteOnlyRows) {
  // Files that a folder removal with a bad id would take with it.
  fs::create_directories(sandbox_.telemetry() / "other");
  std::ofstream(sandbox_.telemetry() / "other" / "lap_001.bin") << "x";
  std::ofstream(sandbox_.maker_folder() / "keep.txt") << "x";
  // The listing includes file sizes, so a truncated file would show up as well as a removed one.
  const auto before = tree(sandbox_.telemetry());

  // Joined to the telemetry folder, "" and "." name that folder itself, ".." the folder with the
  // database and "../.." the whole data folder. "other/.." leads back to the telemetry folder
  // through a subfolder that exists. The first id would drop the table if it were pasted into SQL.
  const std::string_view ids[] = {
      "x'); DROP TABLE sessions;--", "", ".", "..", "../..", "/", "other/.."};
  for (std::string_view id : ids) {
    SCOPED_TRACE(std::string(id));
    ASSERT_EQ(start(id), "ok:null");
    // The row is looked up and compared by the literal id, so an id that was normalised on the way
    // in would fail here.
    EXPECT_NE(get(id).find("\"id\":" + support::json::to_json(id)), std::string::npos);
    EXPECT_EQ(
        app_.call("activity_delete_session", R"({"sessionId":)" + support::json::to_json(id) + "}"),
        "ok:null");
    EXPECT_EQ(get(id), "ok:null");
  }
  EXPECT_EQ(tree(sandbox_.telemetry()), before);
  EXPECT_TRUE(fs::exists(sandbox_.maker_folder() / "keep.txt"));
  EXPECT_TRUE(fs::exists(sandbox_.db_path()));
  // A limit of -1 sets no cap, so the empty list covers all the ids above. It also proves that the
  // sessions table still exists, since a dropped one would give an error.
  EXPECT_EQ(app_.call("activity_list_sessions", R"({"limit":-1})"), "ok:[]");
}

TEST_F(Records, ListsEndAndDeleteEdgeCases) {
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(start(id), "ok:null");
  EXPECT_EQ(app_.call("activity_list_sessions", R"({"limit":0})"), "ok:[]");
  const std::string all = app_.call("activity_list_sessions", R"({"limit":-1})");
  // Each session is a flat object and these have no metadata, so opening braces count sessions.
  EXPECT_EQ(std::count(all.begin(), all.end(), '{'), 3) << all;
  const std::string two = app_.call("activity_list_sessions_with_counts", R"({"limit":2})");
  EXPECT_EQ(std::count(two.begin(), two.end(), '{'), 2) << two;
  // The closing brace in the pattern pins the count as the last member of its object.
  EXPECT_NE(two.find(R"("activityCount":0})"), std::string::npos) << two;

  // Ending an unknown session succeeds without creating it, as the next line checks.
  EXPECT_EQ(app_.call("activity_end_session", R"({"sessionId":"nope","endedAt":"t"})"), "ok:null");
  EXPECT_EQ(get("nope"), "ok:null");
  // The end time is stored as text and not parsed, so any string comes back unchanged.
  EXPECT_EQ(app_.call("activity_end_session", R"({"sessionId":"a","endedAt":"not a time"})"),
            "ok:null");
  EXPECT_NE(get("a").find(R"("endedAt":"not a time")"), std::string::npos);
  EXPECT_EQ(app_.call("activity_delete_session", R"({"sessionId":"nope"})"), "ok:null");
}

TEST_F(Records, LapsUpsertByNumberOrderNumericallyAndRespectForeignKeys) {
  ASSERT_EQ(start("s1"), "ok:null");
  // Laps go in as 10, 2, 1, so neither insertion order nor text order, where "10" sorts before
  // "2", can give the expected result.
  EXPECT_EQ(lap("l10", 10), "ok:null");
  // 9223372036854775807 is the largest signed 64-bit integer. It survives only if no step turns it
  // into a double, which would round it up by one.
  EXPECT_EQ(lap("l2", 2, R"(,"lapTime":91.5,"replayFrameStart":9223372036854775807)"), "ok:null");
  EXPECT_EQ(lap("l1", 1, R"(,"metadata":"{\"incomplete\":true}")"), "ok:null");
  // The same lap number again: first id and replay start stay, the rest is new.
  EXPECT_EQ(lap("other-id", 2, R"(,"lapTime":90.25,"replayFrameStart":5,"replayFrameEnd":7)"),
            "ok:null");
  const std::string laps = app_.call("activity_get_laps", R"({"sessionId":"s1"})");
  const auto p1 = laps.find(R"("id":"l1")"), p2 = laps.find(R"("id":"l2")"),
             p10 = laps.find(R"("id":"l10")");
  // This check covers all three ids. A missing one has position npos, the largest value, so either
  // comparison below would fail for it.
  ASSERT_NE(p10, std::string::npos) << laps;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p10);
  EXPECT_EQ(laps.find("other-id"), std::string::npos);
  EXPECT_NE(laps.find(R"("lapTime":90.25)"), std::string::npos) << laps;
  // The first replay start stays, while the end, absent from the first record, is filled in by the
  // second.
  EXPECT_NE(laps.find(R"("replayFrameStart":9223372036854775807,"replayFrameEnd":7)"),
            std::string::npos)
      << laps;
  EXPECT_NE(laps.find(R"("metadata":"{\"incomplete\":true}")"), std::string::npos);
  // Members left out of the request come back as null, not as zero.
  EXPECT_NE(laps.find(R"("lapNumber":10,"lapTime":null,"sector1":null)"), std::string::npos);

  // These arguments are well formed, so the refusal comes from the database: a lap cannot exist
  // without its session.
  EXPECT_EQ(app_.call("activity_record_lap",
                      R"({"lap":{"id":"x","sessionId":"ghost","lapNumber":1,"isValid":true,)"
                      R"("pitted":false,"isOutLap":false,"incidentCount":0}})"),
            "err:Database error: FOREIGN KEY constraint failed");
  // The first value is one past the signed 64-bit range. The second is a whole number written as a
  // float, which does not pass for an integer.
  const std::string_view bad[] = {R"(,"replayFrameStart":9223372036854775808)",
                                  R"(,"position":1.0)"};
  for (std::string_view extra : bad) {
    EXPECT_TRUE(lap("y", 3, extra).starts_with("err:invalid args `lap`")) << extra;
  }
  // A 1 does not count as true. The call after this one leaves out `pitted`, which shows that the
  // flag is required.
  EXPECT_TRUE(app_.call("activity_record_lap",
                        R"({"lap":{"id":"z","sessionId":"s1","lapNumber":4,"isValid":1,)"
                        R"("pitted":false,"isOutLap":false,"incidentCount":0}})")
                  .starts_with("err:invalid args `lap`"));
  EXPECT_TRUE(app_.call("activity_record_lap",
                        R"({"lap":{"id":"z","sessionId":"s1","lapNumber":4,"isValid":true,)"
                        R"("isOutLap":false,"incidentCount":0}})")
                  .starts_with("err:invalid args `lap`"));
}

TEST_F(Records, ActivitiesAddUpsertBatchQueryAndStats) {
  ASSERT_EQ(start("s1"), "ok:null");
  ASSERT_EQ(app_.call("activity_add", R"({"activity":)" + activity("a1", 3) + "}"), "ok:null");
  // A plain add never merges; the same id again is an error, and only the upsert below may touch
  // the stored row.
  EXPECT_TRUE(app_.call("activity_add", R"({"activity":)" + activity("a1", 3) + "}")
                  .starts_with("err:Database error: UNIQUE constraint failed"));
  // The offset is found in a second, identical copy of the text, so it fits the first. The 4 is
  // the length of "s1" with its quotes.
  EXPECT_EQ(app_.call("activity_add", R"({"activity":)" +
                                          activity("a9", 1).replace(
                                              activity("a9", 1).find("\"s1\""), 4, "\"ghost\"") +
                                          "}"),
            "err:Database error: FOREIGN KEY constraint failed");
  // The merge keeps the larger importance and the stored time and category.
  EXPECT_EQ(app_.call("activity_upsert", R"({"activity":)" + activity("a1", 1) + "}"), "ok:null");
  std::string rows = app_.call("activity_get_session_activities", R"({"sessionId":"s1"})");
  EXPECT_NE(rows.find(R"("sessionTime":13.0)"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("description":"d1","importance":3)"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("source":"hangar")"), std::string::npos) << rows;
  // The other direction: 5 is larger than the stored 3 and replaces it.
  EXPECT_EQ(app_.call("activity_upsert", R"({"activity":)" + activity("a1", 5) + "}"), "ok:null");
  rows = app_.call("activity_get_session_activities", R"({"sessionId":"s1"})");
  EXPECT_NE(rows.find(R"("importance":5)"), std::string::npos) << rows;

  // All or nothing: the stored id in the middle sinks the batch.
  EXPECT_TRUE(app_.call("activity_add_batch", "{\"activities\":[" + activity("b1", 1) + "," +
                                                  activity("a1", 1) + "," + activity("b3", 1) +
                                                  "]}")
                  .starts_with("err:Database error: UNIQUE"));
  // The second item lacks required members, so the whole list is refused while arguments are read
  // and b1 is never inserted.
  EXPECT_TRUE(
      app_.call("activity_add_batch", "{\"activities\":[" + activity("b1", 1) + R"(,{"id":"b2"}]})")
          .starts_with("err:invalid args `activities`"));
  EXPECT_EQ(app_.call("activity_add_batch", R"({"activities":[]})"), "ok:null");
  // The text equals the rows read before the failed batches, so nothing of b1 or b3 was left
  // behind.
  EXPECT_EQ(app_.call("activity_query", R"({"filter":{"sessionId":"s1"}})"), rows);
  EXPECT_EQ(app_.call("activity_add_batch",
                      "{\"activities\":[" + activity("b1", 1) + "," + activity("b2", 2) + "]}"),
            "ok:null");

  // Three rows are stored: a1 with importance 5 at time 13, b1 with 1 at 11 and b2 with 2 at 12. A
  // minimum of 2 leaves a1 and b2, and so does the time range from 12, whose lower bound is
  // inclusive. An empty category list, a false `playerOnly` and the sim do not narrow the result.
  // An offset without a limit has no effect, and a limit of -1 means no cap.
  const std::pair<std::string_view, int> queries[] = {
      {"{}", 3},
      {R"({"categories":[],"playerOnly":false,"sim":"r_factor2"})", 3},
      {R"({"minImportance":2})", 2},
      {R"({"source":"hangar","timeStart":12,"timeEnd":15})", 2},
      {R"({"offset":10})", 3},
      {R"({"limit":1,"offset":1})", 1},
      {R"({"limit":0})", 0},
      {R"({"limit":-1})", 3},
  };
  for (auto [filter, n] : queries) {
    const std::string got = app_.call("activity_query", "{\"filter\":" + std::string(filter) + "}");
    // The quoted key appears once in each row, so it counts rows whatever their other members
    // hold.
    EXPECT_EQ(occurrences(got, "\"category\""), n) << filter << " " << got;
  }
  EXPECT_EQ(app_.call("activity_get_session_activities", R"({"sessionId":"ghost"})"), "ok:[]");

  // No lap is recorded in this test, so the total of 2 comes from the lap number that the
  // activities carry. The database statistics below count lap rows and report 0.
  EXPECT_EQ(
      app_.call("activity_get_stats", R"({"sessionId":"s1"})"),
      R"(ok:{"sessionId":"s1","totalActivities":3,"activitiesByCategory":[["incident",3]],)"
      R"("activitiesBySource":[["hangar",3]],"totalLaps":2,"incidents":3,"positionChanges":0})");
  // With no laps the counts are 0, but times and averages are null, so a page can tell "no data"
  // from a real zero. An unknown session is not an error.
  EXPECT_EQ(app_.call("activity_get_lap_stats", R"({"sessionId":"none"})"),
            R"(ok:{"sessionId":"none","totalLaps":0,"validLaps":0,"bestLapTime":null,)"
            R"("bestLapNumber":null,"averageLapTime":null,"bestSector1":null,"bestSector2":null,)"
            R"("bestSector3":null,"theoreticalBest":null,"consistency":null})");
  const std::string db = app_.call("activity_get_db_stats");
  // The size in bytes depends on the database file, so the comparison stops just before its value.
  EXPECT_TRUE(db.starts_with(R"(ok:{"sessionCount":1,"activityCount":3,"lapCount":0,)"
                             R"("telemetryCount":0,"dbSizeBytes":)"))
      << db;

  // Retention: nothing is older than today; a negative window is refused.
  EXPECT_EQ(app_.call("activity_cleanup", R"({"daysToKeep":30})"), "ok:0");
  // -1 is a valid integer and passes the argument check; the command itself refuses it, hence
  // "Invalid data" and not "invalid args".
  EXPECT_EQ(app_.call("activity_cleanup", R"({"daysToKeep":-1})"),
            "err:Invalid data: daysToKeep must not be negative, got -1");
  // Neither cleanup, the accepted one or the refused one, removed a row.
  const std::string left = app_.call("activity_query", R"({"filter":{}})");
  EXPECT_EQ(occurrences(left, "\"category\""), 3) << left;
}

}  // namespace
}  // namespace activity_store::testing
