// GET /api/sessions, /api/sessions/{id}, /api/sessions/{id}/laps over a real database.
#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

using activity_store::LapTime;
using activity_store::RaceSession;

// Sets only part of the fields. What is left out shows up in the expected replies as null or, for
// source, as the default "hangar". Tests that need more sessions copy this one and change the id.
RaceSession spa() {
  RaceSession s;
  s.id = "s1";
  s.sim = activity_store::Simulator::LeMansUltimate;
  s.trackName = "Spa";
  s.trackConfig = "GP";
  s.trackLength = 7004.0;
  s.sessionType = "practice";
  s.carName = "Porsche 963";
  s.carClass = "Hypercar";
  s.startedAt = "2026-01-01T10:00:00+00:00";
  s.metadata = R"({"driverName":"Ana"})";
  return s;
}

LapTime lap(std::string session, std::int32_t number, std::optional<double> time,
            bool out_lap = false) {
  LapTime l;
  // The id must be built before session is moved from on the next line. For session "s1" and
  // number 2 it is "s1_2". A time of nullopt makes an untimed lap.
  l.id = session + "_" + std::to_string(number);
  l.sessionId = std::move(session);
  l.lapNumber = number;
  l.lapTime = time;
  l.isOutLap = out_lap;
  return l;
}

// SetUp runs after the members are constructed, so the server is already up when the rows are
// written. Session s1 gets a valid lap of 83.0 s and a faster one of 82.5 s that is marked
// invalid, a difference the insights test depends on.
class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db->upsert_session(spa()));
    LapTime first = lap("s1", 1, 83.0);
    first.sector1 = 28.25;
    first.position = 3;
    first.incidentCount = 2;
    first.completedAt = "2026-01-01T10:02:00+00:00";
    first.metadata = R"({"offTrack":true})";
    ASSERT_TRUE(store.db->upsert_lap(first));
    LapTime second = lap("s1", 2, 82.5);
    second.isValid = false;
    second.tireCompound = "Medium";
    ASSERT_TRUE(store.db->upsert_lap(second));
  }

  std::string created_at(const std::string& id) const {
    // The store fills in the creation time, so the expected text has to read it back. The chain
    // checks in turn that the lookup worked, that a session was found and that it has a time.
    // Otherwise the result is an empty string and the comparison fails.
    auto s = store.db->get_session(id);
    return s && *s && (*s)->createdAt ? *(*s)->createdAt : "";
  }
  std::string s1_json() const {
    // Keys come in alphabetical order. The metadata is a string that happens to hold JSON, so its
    // quotes are escaped and it is not nested as an object.
    return R"({"carClass":"Hypercar","carInternalId":null,"carName":"Porsche 963","createdAt":")" +
           created_at("s1") +
           R"(","endedAt":null,"id":"s1","metadata":"{\"driverName\":\"Ana\"}","seriesName":null,)"
           R"("sessionType":"practice","sim":"le_mans_ultimate","source":"hangar",)"
           R"("startedAt":"2026-01-01T10:00:00+00:00","trackConfig":"GP",)"
           R"("trackConfigDisplayName":null,"trackDisplayName":null,"trackInternalId":null,)"
           R"("trackLength":7004.0,"trackName":"Spa"})";
  }
  // Shows which unset lap fields become null and which have a plain default: incidentCount is 0,
  // and pitted and isOutLap are false. The laps are listed by number.
  static constexpr const char* kLapsJson =
      R"([{"classPosition":null,"completedAt":"2026-01-01T10:02:00+00:00","flags":null,)"
      R"("fuelAtStart":null,"id":"s1_1","incidentCount":2,"isOutLap":false,"isValid":true,)"
      R"("lapNumber":1,"lapTime":83.0,"metadata":"{\"offTrack\":true}","pitted":false,)"
      R"("position":3,"replayFrameEnd":null,"replayFrameStart":null,"sector1":28.25,)"
      R"("sector2":null,"sector3":null,"sessionId":"s1","tireCompound":null},)"
      R"({"classPosition":null,"completedAt":null,"flags":null,"fuelAtStart":null,"id":"s1_2",)"
      R"("incidentCount":0,"isOutLap":false,"isValid":false,"lapNumber":2,"lapTime":82.5,)"
      R"("metadata":null,"pitted":false,"position":null,"replayFrameEnd":null,)"
      R"("replayFrameStart":null,"sector1":null,"sector2":null,"sector3":null,)"
      R"("sessionId":"s1","tireCompound":"Medium"}])";

  // Declared before the server so that it is destroyed after it.
  TestStore store;
  ApiServer server{store.state()};
};

TEST_F(SessionRoutesTest, GoldenReplies) {
  Reply r = server.get("/api/sessions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The whole body is compared, so an added key, another order or a changed number format fails
  // here. The single-session reply below reuses the same two texts inside one object.
  EXPECT_EQ(r.body, "[" + s1_json() + "]");

  r = server.get("/api/sessions/s1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"laps":)") + kLapsJson + R"(,"session":)" + s1_json() + "}");

  r = server.get("/api/sessions/s1/laps");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kLapsJson);
}

TEST_F(SessionRoutesTest, UnknownSessions) {
  // An unknown id is 404 when the session itself is asked for, but its lap list is simply empty
  // with 200.
  Reply r = server.get("/api/sessions/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Not found"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  r = server.get("/api/sessions/nope/laps");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  // Ids compare exactly as decoded, without trimming or case change.
  EXPECT_EQ(server.get("/api/sessions/S1").status, 404);
  // %73%31 decodes to "s1" and is found. The next id decodes to "s1" plus a NUL character, which
  // is kept as part of the id and so matches nothing.
  EXPECT_EQ(server.get("/api/sessions/%73%31").status, 200);
  EXPECT_EQ(server.get("/api/sessions/s1%00").status, 404);
  EXPECT_EQ(server.get("/api/sessions/%2e%2e").status, 404);
}

TEST_F(SessionRoutesTest, InsightsGolden) {
  Reply r = server.get("/api/sessions/s1/insights");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Only the valid lap is timed, so 83.0 s is both best and average, 1:23.000, and the spread is
  // 0. The faster lap is left out of the times but counted as invalid: 1 of 2 is 50%. The raw
  // strings use the delimiter j because the text itself contains a parenthesis followed by a
  // quote.
  EXPECT_EQ(r.body,
            R"j([{"label":"Best Lap","severity":"good","value":"1:23.000"},)j"
            R"j({"label":"Average","severity":"info","value":"1:23.000 (1 valid laps)"},)j"
            R"j({"label":"Spread","severity":"good","value":"0.000s between best and worst"},)j"
            R"j({"label":"Track Limits","severity":"warn","value":"1 of 2 laps invalid (50%)"}])j");
  // Without usable laps the reply is one "No Data" row, also for a session that does not exist.
  r = server.get("/api/sessions/nope/insights");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"label":"No Data","severity":"info","value":"No valid laps with timing data"}])");
}

TEST_F(SessionRoutesTest, SessionWithoutLaps) {
  RaceSession bare = spa();
  bare.id = "bare";
  bare.metadata.reset();
  ASSERT_TRUE(store.db->upsert_session(bare));
  const Reply r = server.get("/api/sessions/bare");
  EXPECT_EQ(r.status, 200);
  // Only the start and the id part are compared, which leaves out the creation time that the store
  // sets.
  EXPECT_TRUE(r.body.starts_with(R"({"laps":[],"session":{"carClass":"Hypercar",)")) << r.body;
  EXPECT_NE(r.body.find(R"("id":"bare","metadata":null,)"), std::string::npos);
}

int session_count(const ApiServer& server, const std::string& query) {
  // Counts sessions by the carClass key, which each session object holds once, even when its value
  // is null. A status other than 200 is reported with the query, and counting still goes on.
  const Reply r = server.get("/api/sessions" + query);
  EXPECT_EQ(r.status, 200) << query << ": " << r.body;
  int n = 0;
  for (std::size_t p = r.body.find(R"("carClass")"); p != std::string::npos;
       p = r.body.find(R"("carClass")", p + 1)) {
    ++n;
  }
  return n;
}

TEST(SessionList, LimitIsCappedAndNeverUnbounded) {
  TestStore store;
  // 205 rows are more than the cap of 200, so a reply with 200 shows the cap at work and not the
  // end of the data.
  for (int i = 0; i < 205; ++i) {
    RaceSession s = spa();
    s.id = "s" + std::to_string(i);
    ASSERT_TRUE(store.db->upsert_session(s));
  }
  ApiServer server(store.state());
  struct Case {
    std::string query;
    int sessions;
  };
  // No limit means 50, above 200 means 200, and negative values mean 0. %2B3 decodes to "+3" and
  // is read as 3. Keys are decoded too, so l%69mit is limit, and empty parts between "&" are
  // skipped.
  for (const Case& c : std::vector<Case>{{"", 50},
                                         {"?limit=200", 200},
                                         {"?limit=500", 200},
                                         {"?limit=0", 0},
                                         {"?limit=-1", 0},  // not "every session"
                                         {"?limit=-2147483648", 0},
                                         {"?limit=%2B3", 3},
                                         {"?limit=5&offset=10", 5},
                                         {"?l%69mit=6", 6},
                                         {"?limit=4&&", 4}}) {
    EXPECT_EQ(session_count(server, c.query), c.sessions) << c.query;
  }
}

TEST(SessionList, HideEmptyKeepsSessionsWithATimedLap) {
  TestStore store;
  // One session for each way of lacking a proper timed lap, plus two that have one. An out lap
  // does not count even with a time, so only "zero_time" and "timed" stay when empty sessions are
  // hidden.
  for (const char* id : {"no_laps", "untimed", "out_lap_only", "zero_time", "timed"}) {
    RaceSession s = spa();
    s.id = id;
    ASSERT_TRUE(store.db->upsert_session(s));
  }
  ASSERT_TRUE(store.db->upsert_lap(lap("untimed", 1, std::nullopt)));
  ASSERT_TRUE(store.db->upsert_lap(lap("out_lap_only", 0, 95.0, true)));
  ASSERT_TRUE(store.db->upsert_lap(lap("zero_time", 1, 0.0)));  // a time of zero counts
  // This out lap would not keep the session by itself. The ordinary lap after it does.
  ASSERT_TRUE(store.db->upsert_lap(lap("timed", 0, 99.0, true)));
  ASSERT_TRUE(store.db->upsert_lap(lap("timed", 1, 90.0)));
  ApiServer server(store.state());

  EXPECT_EQ(session_count(server, "?hide_empty=false"), 5);
  EXPECT_EQ(session_count(server, ""), 5);
  const Reply r = server.get("/api/sessions?hide_empty=true");
  EXPECT_EQ(session_count(server, "?hide_empty=true"), 2) << r.body;
  EXPECT_NE(r.body.find(R"("id":"zero_time")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("id":"timed")"), std::string::npos);
}

TEST(SessionListQuery, BadQueriesAre400WithTheReason) {
  TestStore store;
  ApiServer server(store.state());
  struct Case {
    std::string query;
    std::string reason;
  };
  const std::string prefix = "Failed to deserialize query string: ";
  // The limit is a signed 32-bit number: 2147483648 is one above its range and -2147483649 one
  // below, each with its own reason. A repeated key is refused even when both values agree.
  for (const Case& c : std::vector<Case>{
           {"hide_empty=yes", "provided string was not `true` or `false`"},
           {"hide_empty=", "provided string was not `true` or `false`"},
           {"limit=ten", "invalid digit found in string"},
           {"limit=", "cannot parse integer from empty string"},
           {"limit=+3", "invalid digit found in string"},  // "+" is a space in a query
           {"limit=1.0", "invalid digit found in string"},
           {"limit=2147483648", "number too large to fit in target type"},
           {"limit=-2147483649", "number too small to fit in target type"},
           {"limit=5&limit=6", "duplicate field `limit`"},
           {"hide_empty=true&hide_empty=true", "duplicate field `hide_empty`"},
       }) {
    const Reply r = server.get("/api/sessions?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, prefix + c.reason) << c.query;
  }
}

}  // namespace
}  // namespace pacefold::testing
