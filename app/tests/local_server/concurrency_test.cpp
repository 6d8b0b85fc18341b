// Several clients read while a recorder stores laps and lap files: every reply is whole and the
// laps only ever grow.
#include <support/json.hpp>
#include <thread>

#include "api_test_support.hpp"

namespace pacefold::testing {
namespace {

// One writer stores laps through the store directly while four readers poll over HTTP; `writing`
// and `replies` are the shared state that tells the readers when to stop.
TEST(LocalApiConcurrency, ClientsReadWhileLapsAreWritten) {
  TestStore store;
  activity_store::RaceSession session;
  session.id = "live";
  session.trackName = "Monza";
  session.sessionType = "race";
  session.startedAt = "2026-01-01T10:00:00+00:00";
  // Stored before the writer starts, so `write_lap` finds this row and does not insert its own
  // practice session.
  ASSERT_TRUE(store.db->upsert_session(session));
  ApiServer server(store.state());

  constexpr int kLaps = 40;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int lap = 1; lap <= kLaps; ++lap) {
      activity_store::LapTime l;
      l.id = "live_" + std::to_string(lap);
      l.sessionId = "live";
      l.lapNumber = lap;
      l.lapTime = 90.0 + lap * 0.01;
      EXPECT_TRUE(store.db->upsert_lap(l));
      std::vector<activity_store::TelemetrySample> samples(120);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].lap = static_cast<std::uint16_t>(lap);
        samples[i].sessionTime = static_cast<float>(lap * 100 + i);
      }
      // The row goes in before the file, so a reader can see a lap listed whose file is not there
      // yet.
      store.write_lap("live", lap, samples);
    }
    writing = false;
  });

  std::vector<std::thread> readers;
  std::atomic<int> replies{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      auto client = server.client();
      std::size_t seen_laps = 0;
      // Both conditions must fail to end the loop: a writer that finishes early still leaves 40
      // rounds to be made, counted over all four readers together.
      while (writing || replies < 40) {
        auto laps = client.Get("/api/sessions/live/laps");
        // A failed ASSERT returns from this lambda only, ending one reader while the others go on.
        ASSERT_TRUE(laps);
        ASSERT_EQ(laps->status, 200);
        auto parsed = support::json::parse(laps->body);
        ASSERT_TRUE(parsed) << laps->body;
        // Equal is allowed, since no lap need have been added between two polls.
        ASSERT_GE(parsed->size(), seen_laps);
        seen_laps = parsed->size();
        // Keeps the modulo below from dividing by zero. Reader 3 asks for lap 2 when two laps are
        // listed (1 + 3 % 2), and for lap 4 from four laps on.
        if (seen_laps > 0) {
          // Every lap listed has its row; its file follows right after and reads whole or not
          // at all.
          auto tel = client.Get(
              ("/api/sessions/live/laps/" + std::to_string(1 + r % seen_laps) + "/telemetry")
                  .c_str());
          ASSERT_TRUE(tel);
          if (tel->status == 200) {
            auto samples = support::json::parse(tel->body);
            ASSERT_TRUE(samples) << tel->body.substr(0, 200);
            EXPECT_EQ(samples->find("sampleCount")->as_u64(), 120u);
          } else {
            // The lap is listed but its file cannot be read yet.
            EXPECT_EQ(tel->status, 500) << tel->body;
          }
        }
        auto insights = client.Get("/api/sessions/live/insights");
        ASSERT_TRUE(insights);
        EXPECT_EQ(insights->status, 200);
        ++replies;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(server.get("/api/sessions/live").status, 200);
  const Reply final_insights = server.get("/api/sessions/live/insights");
  // The 40 in the text is `kLaps`; change both together.
  EXPECT_NE(final_insights.body.find("(40 valid laps)"), std::string::npos) << final_insights.body;
}

}  // namespace
}  // namespace pacefold::testing
