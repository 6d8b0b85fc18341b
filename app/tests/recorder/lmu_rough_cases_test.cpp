// Rough days with the kit's Le Mans Ultimate run as another process: the game killed mid-lap and
// the player changing car or session while the recording runs.
#include "recorder/lmu_rough_cases.hpp"

namespace {

using namespace rough_test;

TEST_F(LmuRoughCases, GameKilledMidLapEndsTheSessionWithItsLapsAndTheUnfinishedLap) {
  start_game({1.50, 1.62, 1.74, 1.86, 1.98, 2.10});
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, sim_->pid());
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.session();

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }))
      << "laps completed: " << events.count("lap-completed");
  // Into the next lap until the recording holds more than 59 of its samples, so that it gets its
  // incomplete row however many frames a busy machine's capture misses; then the game dies
  // without a word.
  ASSERT_TRUE(eventually([&] {
    const auto id = events.session_id();
    const auto completed = events.payloads("lap-completed");
    if (id.empty() || completed.empty()) return false;
    const int current = std::stoi(completed.back()) + 1;
    auto buffered = as::live_samples(db->telemetry(), id, 1000);
    return buffered &&
           std::ranges::count_if(*buffered, [&](const auto& s) { return s.lap == current; }) > 59;
  }));
  ASSERT_TRUE(sim_->kill());
  const double killed_at = sim_->session_time();  // the game's last frame
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error();

  const auto debug = events.payloads("sim-debug-log");
  EXPECT_TRUE(has_text(debug, "Sim disconnected, ending recording") ||
              has_text(debug, "Le Mans Ultimate process no longer running. Ending recording."));
  const auto all = events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(events.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle"}));

  auto sessions = db->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& row = sessions->front();
  EXPECT_TRUE(row.endedAt);
  EXPECT_EQ(all.back().name, "session-ended");
  EXPECT_EQ(all.back().payload, "\"" + row.id + "\"");

  // The two finished laps with their scripted times, then the unfinished one.
  const auto completed = events.payloads("lap-completed");
  ASSERT_EQ(completed.size(), 2u);
  const int first = std::stoi(completed[0]);
  EXPECT_EQ(completed[1], std::to_string(first + 1));
  auto laps = db->get_laps(row.id);
  ASSERT_TRUE(laps);
  ASSERT_EQ(laps->size(), 3u);
  const auto* a = lap_numbered(*laps, first);
  const auto* b = lap_numbered(*laps, first + 1);
  const auto* partial = lap_numbered(*laps, first + 2);
  ASSERT_TRUE(a && b && partial);
  ASSERT_TRUE(a->lapTime && b->lapTime);
  const int k = scripted_lap(*a->lapTime);
  ASSERT_GE(k, 0) << *a->lapTime;
  EXPECT_EQ(scripted_lap(*b->lapTime), k + 1) << *b->lapTime;
  expect_whole_or_joined(*a, true);
  EXPECT_FALSE(incomplete(*b));
  EXPECT_TRUE(incomplete(*partial)) << partial->metadata.value_or("");
  EXPECT_FALSE(partial->lapTime);
  EXPECT_FALSE(partial->isValid);

  // The unfinished lap's samples are its file with its row, up to the moment the game died.
  auto files = db->list_telemetry_files(row.id);
  ASSERT_TRUE(files);
  const auto file = std::find_if(files->begin(), files->end(),
                                 [&](const auto& f) { return f.lap && *f.lap == first + 2; });
  ASSERT_NE(file, files->end());
  auto samples = as::read_lap_telemetry_at(dir_ / "telemetry", row.id, first + 2);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(file->sampleCount, static_cast<std::int32_t>(samples->size()));
  EXPECT_GT(samples->size(), 59u);
  for (const auto& s : *samples) {
    ASSERT_EQ(s.lap, first + 2);
    ASSERT_LE(s.sessionTime, killed_at + 0.01);
  }
  // Nothing is left to recover: the journals went with the ordinary end, and no sample was left
  // over for an incomplete-lap file.
  const auto names = file_names(session_folder(row.id));
  EXPECT_TRUE(matching(names, "_active.*").empty()) << ::testing::PrintToString(names);
  EXPECT_TRUE(matching(names, "incomplete_lap.*").empty()) << ::testing::PrintToString(names);
  EXPECT_EQ(matching(names, "lap_[0-9]+\\.bin").size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(fs::exists(session_folder(row.id) / "extended.bin"));
  EXPECT_TRUE(fs::exists(session_folder(row.id) / "standings.bin"));
}
// The player changes car, or the game moves on to the next session, while a recording runs: the
// session ends on that condition with its laps, and the next one starts a row of its own.
struct ChangeCase {
  const char* name;
  std::function<platform::Result<void>(lmu_kit::LmuSimProcess&)> change;
  std::string_view new_type;
  bool car_changes;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class LmuChangeWhileRecording : public LmuRoughCases,
                                public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LmuChangeWhileRecording, EndsTheSessionAndStartsANewRow) {
  const ChangeCase c = GetParam();
  start_game({2.00, 1.10, 1.20, 1.30, 1.40, 1.50, 1.60});
  auto db = open_store(dir_);
  ASSERT_TRUE(db);
  Recording recording(*this, *db, sim_->pid());
  ASSERT_TRUE(recording.lister);
  const EventLog& events = recording.events;
  auto done = recording.runner.spawn<void>(
      [&]() { return pacefold::run_recorder(recording.ctx, recording.status, 2); });

  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") >= 2; }));
  const std::size_t laps_before = events.count("lap-completed");
  ASSERT_TRUE(c.change(*sim_));
  ASSERT_TRUE(eventually([&] { return events.count("session-ended") == 1; }));
  ASSERT_TRUE(eventually([&] { return events.count("lap-completed") > laps_before; }));
  ASSERT_TRUE(sim_->quit());
  ASSERT_EQ(done.wait_for(test_kit::kPatience), std::future_status::ready);

  const auto ended = events.payloads("session-ended");
  ASSERT_EQ(ended.size(), 2u);
  ASSERT_NE(ended[0], ended[1]);
  const std::string first_id = ended[0].substr(1, ended[0].size() - 2);
  const std::string second_id = ended[1].substr(1, ended[1].size() - 2);
  auto first = db->get_session(first_id);
  auto second = db->get_session(second_id);
  ASSERT_TRUE(first && *first && second && *second);
  const as::RaceSession& a = **first;
  const as::RaceSession& b = **second;
  EXPECT_TRUE(a.endedAt);
  EXPECT_TRUE(b.endedAt);
  EXPECT_EQ(a.sessionType, "practice");
  EXPECT_EQ(b.sessionType, c.new_type);
  EXPECT_EQ(b.trackName, a.trackName);
  ASSERT_TRUE(a.carInternalId && b.carInternalId);
  if (c.car_changes) {
    EXPECT_NE(*b.carInternalId, *a.carInternalId);
    EXPECT_NE(b.carName, a.carName);
  } else {
    EXPECT_EQ(*b.carInternalId, *a.carInternalId);
    EXPECT_EQ(b.carName, a.carName);
  }

  // The end condition that ended the first session, in the recorder's words.
  const std::string end_text =
      c.car_changes
          ? "Car changed (" + *a.carInternalId + " -> " + *b.carInternalId + "), ending recording"
          : "Session changed (type: practice \u2192 " + std::string(c.new_type) +
                ", track: " + a.trackName + " \u2192 " + b.trackName +
                "). Ending recording to start new session.";
  const auto debug = events.payloads("sim-debug-log");
  EXPECT_TRUE(has_text(debug, end_text)) << end_text;

  // Each session keeps the laps driven in it: the first its laps before the change, the second
  // the new car's or session's first lap, which the game timed from its own start.
  auto first_laps = db->get_laps(a.id);
  auto second_laps = db->get_laps(b.id);
  ASSERT_TRUE(first_laps && second_laps);
  const auto timed = [](const std::vector<as::LapTime>& laps) {
    std::vector<double> out;
    for (const auto& l : laps) {
      if (l.lapTime) out.push_back(*l.lapTime);
    }
    return out;
  };
  EXPECT_GE(timed(*first_laps).size(), 2u);
  const auto second_times = timed(*second_laps);
  ASSERT_FALSE(second_times.empty());
  EXPECT_EQ(scripted_lap(second_times.front()), 0) << second_times.front();

  // Two whole passes through the status, with the reset in between.
  EXPECT_EQ(events.states(),
            (std::vector<std::string>{"connecting", "waitingForSession", "recording", "idle",
                                      "connecting", "waitingForSession", "recording", "idle"}));
}

INSTANTIATE_TEST_SUITE_P(Change, LmuChangeWhileRecording,
                         ::testing::Values(ChangeCase{"CarChange",
                                                      [](lmu_kit::LmuSimProcess& sim) {
                                                        lmu_kit::LmuCarScript car;
                                                        car.driver = "Alex Pace";
                                                        car.vehicle_name = "Pacefold GT #7";
                                                        car.veh_filename = "PF_GT3_7.veh";
                                                        car.model = "Pacefold GT3";
                                                        car.vehicle_class = "GT3";
                                                        return sim.change_car(car);
                                                      },
                                                      "practice", true},
                                           ChangeCase{"SessionChange",
                                                      [](lmu_kit::LmuSimProcess& sim) {
                                                        return sim.change_session(5);
                                                      },
                                                      "qualify", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
