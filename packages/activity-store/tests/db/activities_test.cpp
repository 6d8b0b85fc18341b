// Activity rows: inserts, merges, batches, the filter query, statistics and retention.
#include <algorithm>
#include <tuple>

#include "activity_store/db/database.hpp"
#include "db_test_support.hpp"

namespace activity_store::testing {
namespace {

// Checks how activities are written, merged, filtered, counted and aged out, against a database
// holding two sessions. A test writes through `db`, then looks at the outcome either through the
// same API or with raw SQL run by `cli`, which prints the columns of a row joined by `|`. Raw SQL
// also sets up states the API would not produce, such as back-dated rows or an unknown source.
// Most rows go to `s1`; `s2` shows that a query stays within its session or that a merge does not
// move a row.
class ActivitiesTest : public DbTest {
 protected:
  // Sessions come first because an activity naming an unknown session is refused.
  void SetUp() override {
    ASSERT_TRUE(db.upsert_session(make_session("s1")));
    ASSERT_TRUE(db.upsert_session(make_session("s2")));
  }
  // Keeps the order in which the query returned the rows, so callers check sorting as well as
  // membership. A failed query yields an empty list but also records a failure, so a test
  // expecting no rows cannot pass on an error.
  std::vector<std::string> ids(const ActivityFilter& filter) {
    auto rows = db.query_activities(filter);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  }
  // Opened while the fixture is constructed, after the `DbTest` base and before `SetUp` uses it.
  Database db = open();
};

TEST_F(ActivitiesTest, InsertRoundTripsAndRefusesDuplicatesAndOrphans) {
  RaceActivityRecord a = make_activity("a1", "s1");
  a.trackPosition = 0.25;
  // Larger than 32 bits can hold, so a narrower column read or bind would change the value.
  a.replayFrame = 123456789012;
  a.involvesPlayer = true;
  a.source = ActivitySource::Tutor;
  a.data = R"({"car":7})";
  ASSERT_TRUE(db.insert_activity(a));
  auto rows = db.get_session_activities("s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), a);

  // A plain insert never merges: the second use of an id is an error, and SQLite's own message is
  // passed on behind the prefix.
  auto duplicate = db.insert_activity(a);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "Database error: UNIQUE constraint failed: activities.id");
  // The id is new here, so the missing session is the sole reason for the refusal.
  EXPECT_FALSE(db.insert_activity(make_activity("a2", "no_such_session")));
}

TEST_F(ActivitiesTest, UpsertMergesDescriptionDataAndTheLargerImportance) {
  RaceActivityRecord a = make_activity("a1", "s1");
  a.importance = 3;
  ASSERT_TRUE(db.upsert_activity(a));
  // Taken before the merges, to prove at the end that they leave the first insertion time alone.
  // Retention depends on that.
  const std::string created = cli("SELECT created_at FROM activities;");

  struct Step {
    std::int32_t importance;
    std::int32_t stored;
  };
  // Both steps hit the same row, so their order matters: the stored 3 survives an offered 1, then
  // gives way to an offered 5.
  for (const Step& step : {Step{1, 3}, Step{5, 5}}) {
    // Session, category, time, lap and source all differ from the stored row, so a merge that
    // overwrote one of them would show up below.
    RaceActivityRecord again = make_activity("a1", "s2", "other", 99.0);
    again.lap = 9;
    again.source = ActivitySource::Import;
    again.importance = step.importance;
    again.description = "merged " + std::to_string(step.importance);
    again.data = R"({"v":2})";
    ASSERT_TRUE(db.upsert_activity(again));
    // After the first step the row reads `s1|incident|1|1.0|hangar|3|merged 1|{"v":2}`:
    // description and data are the new ones even though the offered importance was lower.
    EXPECT_EQ(cli("SELECT session_id, category, lap, session_time, source, importance, "
                  "description, data FROM activities;"),
              "s1|incident|1|1.0|hangar|" + std::to_string(step.stored) + "|merged " +
                  std::to_string(step.importance) + "|{\"v\":2}");
  }
  EXPECT_EQ(cli("SELECT created_at FROM activities;"), created);
}

TEST_F(ActivitiesTest, BatchIsAllOrNothing) {
  ASSERT_TRUE(db.insert_activity(make_activity("taken", "s1")));
  // The clash sits in the middle, so `b1` has already been accepted when the batch fails and must
  // be undone.
  std::vector<RaceActivityRecord> batch{make_activity("b1", "s1"), make_activity("taken", "s1"),
                                        make_activity("b3", "s1")};
  auto failed = db.add_activities_batch(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(cli("SELECT group_concat(id) FROM activities;"), "taken");

  // With the clash renamed, the same batch adds three rows to the one already there. It also shows
  // that the failed attempt left no transaction open on the connection.
  batch[1].id = "b2";
  ASSERT_TRUE(db.add_activities_batch(batch));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM activities;"), "4");
  EXPECT_TRUE(db.add_activities_batch({}));
}

TEST_F(ActivitiesTest, FilterConditionsCombine) {
  struct Row {
    const char* id;
    const char* session;
    const char* category;
    const char* type;
    double time;
    std::int32_t lap;
    std::int32_t importance;
    bool player;
    ActivitySource source;
  };
  // Insertion order differs on purpose from time order: by time the `s1` rows run f1 (5), i1 (10),
  // p1 (20), i2 (30), and x1 (1) precedes them when no session is set. The expected lists below
  // follow that order.
  for (const Row& r :
       {Row{"i1", "s1", "incident", "contact", 10, 1, 1, true, ActivitySource::Hangar},
        Row{"p1", "s1", "position", "gain", 20, 2, 2, false, ActivitySource::Lumen},
        Row{"i2", "s1", "incident", "spin", 30, 3, 3, true, ActivitySource::Lumen},
        Row{"f1", "s1", "flag", "yellow", 5, 1, 5, false, ActivitySource::Hangar},
        Row{"x1", "s2", "incident", "contact", 1, 1, 1, true, ActivitySource::Hangar}}) {
    RaceActivityRecord a = make_activity(r.id, r.session, r.category, r.time);
    a.activityType = r.type;
    a.lap = r.lap;
    a.importance = r.importance;
    a.involvesPlayer = r.player;
    a.source = r.source;
    ASSERT_TRUE(db.insert_activity(a));
  }
  // Starts from a filter on `s1`, so each case states just the condition it adds.
  auto f = [](auto change) {
    ActivityFilter filter;
    filter.sessionId = "s1";
    change(filter);
    return filter;
  };
  struct Case {
    const char* name;
    ActivityFilter filter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"session only", f([](auto&) {}), {"f1", "i1", "p1", "i2"}},
      {"no session", ActivityFilter{}, {"x1", "f1", "i1", "p1", "i2"}},
      {"sim alone is ignored",
       [] {
         // Without a session, the simulator does not narrow the result: all five rows come back.
         ActivityFilter x;
         x.sim = Simulator::AssettoCorsa;
         return x;
       }(),
       {"x1", "f1", "i1", "p1", "i2"}},
      {"categories",
       f([](auto& x) {
         x.categories = {{"incident", "position"}};
       }),
       {"i1", "p1", "i2"}},
      {"empty categories",
       f([](auto& x) { x.categories = std::vector<std::string>{}; }),
       {"f1", "i1", "p1", "i2"}},
      {"types",
       f([](auto& x) {
         // The result follows session time, not the order of the listed types: the yellow flag at
         // 5 precedes the spin at 30.
         x.types = {{"spin", "yellow"}};
       }),
       {"f1", "i2"}},
      {"min importance", f([](auto& x) { x.minImportance = 3; }), {"f1", "i2"}},
      {"player only", f([](auto& x) { x.playerOnly = true; }), {"i1", "i2"}},
      {"player false", f([](auto& x) { x.playerOnly = false; }), {"f1", "i1", "p1", "i2"}},
      {"source", f([](auto& x) { x.source = ActivitySource::Lumen; }), {"p1", "i2"}},
      {"laps",
       f([](auto& x) {
         // Both lap bounds are inclusive, so 2 to 2 still finds the row of lap 2.
         x.lapStart = 2;
         x.lapEnd = 2;
       }),
       {"p1"}},
      {"times",
       f([](auto& x) {
         // Inclusive as well: the rows at exactly 10 and 20 are kept.
         x.timeStart = 10.0;
         x.timeEnd = 20.0;
       }),
       {"i1", "p1"}},
      {"limit", f([](auto& x) { x.limit = 2; }), {"f1", "i1"}},
      {"limit offset",
       f([](auto& x) {
         // The offset applies after sorting: f1 is skipped, then two rows are taken. An offset
         // without a limit has no effect, as the next case shows.
         x.limit = 2;
         x.offset = 1;
       }),
       {"i1", "p1"}},
      {"offset without limit", f([](auto& x) { x.offset = 3; }), {"f1", "i1", "p1", "i2"}},
      {"everything",
       f([](auto& x) {
         // Conditions are joined by AND: the categories drop f1, the player condition drops p1,
         // and the limit is too high to cut anything.
         x.categories = {{"incident", "position"}};
         x.playerOnly = true;
         x.limit = 50;
       }),
       {"i1", "i2"}},
  };
  // Uses EXPECT rather than ASSERT so that one failing case does not hide the others; the name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.expected) << c.name;
}

TEST_F(ActivitiesTest, HostileFilterTextIsOnlyEverAValue) {
  ASSERT_TRUE(db.insert_activity(make_activity("a1", "s1")));
  ActivityFilter filter;
  // Spliced into the SQL, these quotes would end the literal and the OR would match `a1`. Bound as
  // values they are merely odd names that equal nothing.
  filter.sessionId = "s1' OR '1'='1";
  filter.categories = {{"incident') OR 1=1 --"}};
  EXPECT_TRUE(ids(filter).empty());
  EXPECT_EQ(cli("SELECT COUNT(*) FROM activities;"), "1");
}

TEST_F(ActivitiesTest, UnknownStoredSourceReadsAsImport) {
  ASSERT_TRUE(db.insert_activity(make_activity("a1", "s1")));
  // Written by SQL because the enum has no value for this name.
  cli("UPDATE activities SET source = 'sibling-v9';");
  auto rows = db.get_session_activities("s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // An unknown name maps to a fallback instead of failing the read, so rows from other
  // applications stay readable.
  EXPECT_EQ(rows->front().source, ActivitySource::Import);
}

TEST_F(ActivitiesTest, SessionStatsCountByCategoryAndSource) {
  for (auto [id, category, lap] : {std::tuple{"a", "incident", 2}, std::tuple{"b", "incident", 7},
                                   std::tuple{"c", "position", 4}}) {
    // Laps 2, 7 and 4 come out of order, so the highest is neither the last one inserted nor the
    // row count.
    RaceActivityRecord a = make_activity(id, "s1", category);
    a.lap = lap;
    ASSERT_TRUE(db.insert_activity(a));
  }
  auto stats = db.get_session_stats("s1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->session_id, "s1");
  EXPECT_EQ(stats->total_activities, 3);
  auto sorted = stats->activities_by_category;
  // Sorted first so the check does not depend on the order of the categories.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::pair<std::string, std::int32_t>>{{"incident", 2}, {"position", 1}}));
  EXPECT_EQ(stats->activities_by_source,
            (std::vector<std::pair<std::string, std::int32_t>>{{"hangar", 3}}));
  // The highest lap number seen, not the number of laps with activities, which would be 3.
  EXPECT_EQ(stats->total_laps, 7);
  EXPECT_EQ(stats->incidents, 2);
  EXPECT_EQ(stats->position_changes, 1);
  // Built by hand so the JSON text does not depend on query order. Each pair becomes a two-element
  // array.
  SessionStats written{.session_id = "s1",
                       .total_activities = 3,
                       .activities_by_category = {{"incident", 2}, {"position", 1}},
                       .activities_by_source = {{"hangar", 3}},
                       .total_laps = 7,
                       .incidents = 2,
                       .position_changes = 1};
  EXPECT_EQ(support::json::to_json(written),
            R"({"sessionId":"s1","totalActivities":3,"activitiesByCategory":[["incident",2],)"
            R"(["position",1]],"activitiesBySource":[["hangar",3]],"totalLaps":7,"incidents":2,)"
            R"("positionChanges":1})");

  // A session without activities is not an error: apart from the id, its statistics equal a
  // default-constructed value.
  auto empty = db.get_session_stats("s2");
  ASSERT_TRUE(empty);
  SessionStats nothing;
  nothing.session_id = "s2";
  EXPECT_EQ(*empty, nothing);
}

TEST_F(ActivitiesTest, StatsFailWhenAStatementFails) {
  ASSERT_TRUE(db.insert_activity(make_activity("a", "s1")));
  // A sibling's broken schema: the table is gone.
  cli("PRAGMA foreign_keys = OFF; DROP TABLE activities;");
  // A failed statement must surface as an error, not as zero counts that look like an empty
  // session.
  auto stats = db.get_session_stats("s1");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().text(), "Database error: no such table: activities");
  auto db_stats = db.get_db_stats();
  ASSERT_FALSE(db_stats);
  EXPECT_EQ(db_stats.error().text(), "Database error: no such table: activities");
}

TEST_F(ActivitiesTest, RetentionJudgesByFirstInsertion) {
  ASSERT_TRUE(db.insert_activity(make_activity("old", "s1")));
  ASSERT_TRUE(db.insert_activity(make_activity("old_merged", "s2")));
  ASSERT_TRUE(db.insert_activity(make_activity("recent", "s1")));
  ASSERT_TRUE(db.insert_activity(make_activity("undated", "s1")));
  // `old%` matches both `old` and `old_merged`, which end up 8 days old, past the limit of 7;
  // `recent` stays inside it at 6.
  cli("UPDATE activities SET created_at = datetime('now', '-8 days') WHERE id LIKE 'old%';"
      "UPDATE activities SET created_at = datetime('now', '-6 days') WHERE id = 'recent';"
      "UPDATE activities SET created_at = NULL WHERE id = 'undated';");
  ASSERT_TRUE(db.upsert_activity(make_activity("old_merged", "s2")));  // merged today
  auto removed = db.delete_old_activities(7);
  ASSERT_TRUE(removed);
  // `old` and `old_merged` go, since the merge did not renew the insertion date. The undated row
  // stays: in SQL a comparison with NULL is not true.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(cli("SELECT group_concat(id) FROM (SELECT id FROM activities ORDER BY id);"),
            "recent,undated");
}

TEST_F(ActivitiesTest, DbStatsCountEveryTableAndTheMainFile) {
  ASSERT_TRUE(db.insert_activity(make_activity("a", "s1")));
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 1)));
  ASSERT_TRUE(db.upsert_lap(make_lap("s1", 2)));
  ASSERT_TRUE(db.upsert_telemetry_file(make_file_row("s1", 1)));
  auto stats = db.get_db_stats();
  ASSERT_TRUE(stats);
  // Both sessions come from `SetUp`.
  EXPECT_EQ(stats->session_count, 2);
  EXPECT_EQ(stats->activity_count, 1);
  EXPECT_EQ(stats->lap_count, 2);
  EXPECT_EQ(stats->telemetry_count, 1);
  EXPECT_EQ(stats->db_size_bytes, static_cast<std::int64_t>(std::filesystem::file_size(db_path())));
  // Five different numbers, so two swapped fields would change the text.
  EXPECT_EQ(
      support::json::to_json(DbStats{1, 2, 3, 4, 5}),
      R"({"sessionCount":1,"activityCount":2,"lapCount":3,"telemetryCount":4,"dbSizeBytes":5})");
}

}  // namespace
}  // namespace activity_store::testing
