/*
 * Checks how stored race standings become a list of grid participants and how that list is
 * uploaded. One roster feeds both tests: the first converts it in memory, the second writes it
 * under a temporary home and sends it to a fake cloud. The upload call hands no result back, so
 * its outcome is read from what the fake received and from captured log records. The upload test
 * is one sequence: its later steps need the standings file written at the start and the store
 * opened midway.
 */
#include <gtest/gtest.h>

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <pacefold/lib/app_context.hpp>
#include <pacefold/uploader/session_grid.hpp>
#include <shell/builder.hpp>

#include "lib/test_env.hpp"
#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using activity_store::StandingsData;
using activity_store::StandingsDriver;
using activity_store::StandingsEntry;
using support::json::to_json;
using support::log::Level;
using test_kit::FakeCloud;
using test_kit::Misbehaviour;

// Ten distinct cars, a second record for car 0, and twelve entries in the last snapshot: a grid
// built correctly from this has ten rows.
StandingsData twelve_cars() {
  StandingsData d;
  for (std::uint8_t i = 0; i < 10; ++i) {
    StandingsDriver driver;
    driver.carIdx = i;
    driver.name = "Driver " + std::to_string(i);
    driver.carName = "Car " + std::to_string(i);
    // Odd cars stay without a class, which the expected JSON shows as an empty string.
    if (i % 2 == 0) driver.carClass = "GT3";
    driver.isPlayer = i == 4;
    driver.isAi = false;
    d.drivers.push_back(driver);
  }
  // Comes after the real record of car 0, so a lookup that lets later records win would show this
  // name in the grid.
  StandingsDriver duplicate = d.drivers[0];
  duplicate.name = "Later record of car 0";
  d.drivers.push_back(duplicate);
  activity_store::StandingsSnapshot early;
  // Car 7 leads only here; taking entries from any snapshot but the last would change the order.
  early.entries.push_back(StandingsEntry{.carIdx = 7, .position = 1});
  activity_store::StandingsSnapshot last;
  for (std::uint8_t i = 0; i < 12; ++i) {  // cars 10 and 11 are not in the roster
    StandingsEntry e;
    // Runs backwards, so roster order and finishing order differ: i = 2 gives car 9 in position 3,
    // i = 11 gives car 0 in position 12.
    e.carIdx = static_cast<std::uint8_t>(11 - i);
    e.position = static_cast<std::uint8_t>(i + 1);
    // Milliseconds here, seconds in the grid: 83456 becomes 83.456, and 0 stays 0.0.
    e.bestLapTimeMs = i == 2 ? 83456 : 0;
    last.entries.push_back(e);
  }
  d.snapshots = {early, last};
  return d;
}

TEST(SessionGrid, ParticipantsFromTheLastSnapshot) {
  auto participants = grid_participants(twelve_cars());
  ASSERT_EQ(participants.size(), 10u);
  const auto& list = *participants.as_array();
  // Car 9 comes first because 11 and 10 have no roster record. It is expected as AI although its
  // record says otherwise, while the player, car 4, is not.
  EXPECT_EQ(
      to_json(list[0]),
      R"({"bestLapTime":83.456,"carClass":"","carName":"Car 9","driverName":"Driver 9","finishPosition":3,"isAi":true})");
  EXPECT_EQ(
      to_json(list[5]),
      R"({"bestLapTime":0.0,"carClass":"GT3","carName":"Car 4","driverName":"Driver 4","finishPosition":8,"isAi":false})");
  EXPECT_EQ(*list[9].find("driverName"), support::json::Value("Driver 0"));
  EXPECT_EQ(grid_participants({}).size(), 0u);
}

struct GridApp {
  // Declared first, hence destroyed last, after the app and the database that work inside it.
  test::TempHome home;
  std::optional<shell::App> app;
  std::shared_ptr<activity_store::Database> db;
  GridApp() {
    shell::Builder b;
    b.manage<activity_store::ActivityStorePlugin>();
    b.runtime({.threads = 1});
    auto built = b.build();
    EXPECT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    auto opened = activity_store::open_activity_db_at(home.root() / "activities.db",
                                                      activity_store::ActivitySource::Hangar, {});
    EXPECT_TRUE(opened.has_value());
    db = std::make_shared<activity_store::Database>(std::move(*opened));
  }
  ~GridApp() { app->shutdown(); }
  // Kept apart from the constructor so that a test can run an upload while the store is still
  // empty.
  void open_store() {
    EXPECT_TRUE(app->handle().state<activity_store::ActivityStorePlugin>()->get().store->fill(db));
  }
};

TEST(SessionGrid, UploadFromTheStoredStandings) {
  FakeCloud cloud;
  const std::string id = cloud.add_session();
  GridApp g;
  const auto client = test::patient_client();
  auto root = activity_store::telemetry_root();
  ASSERT_TRUE(root);
  std::filesystem::create_directories(*root / "s1");
  ASSERT_TRUE(activity_store::write_standings_file(*root, "s1", twelve_cars()));

  support::log::Capture log;
  upload_generic_grid(client, g.app->handle(), cloud.token(), cloud.origin(), "s1", id);
  EXPECT_TRUE(cloud.requests().empty());  // the store is not open yet

  g.open_store();
  // A session without a standings file is passed over silently: no request and no log record.
  upload_generic_grid(client, g.app->handle(), cloud.token(), cloud.origin(), "no-such", id);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(log.records().empty());

  upload_generic_grid(client, g.app->handle(), cloud.token(), cloud.origin(), "s1", id);
  ASSERT_TRUE(cloud.grid(id));
  EXPECT_EQ(cloud.grid(id)->find("participants")->size(), 10u);
  EXPECT_EQ(*cloud.grid(id)->find("appVersion"), support::json::Value(kAppVersion));
  EXPECT_TRUE(log.contains(Level::Debug, "pacefold_lib::uploader",
                           "/api/trpc/telemetry.uploadSessionGrid with 10 generic grid entries"));

  cloud.misbehave("/api/trpc/telemetry.uploadSessionGrid", Misbehaviour::reply(500, "x"));
  upload_generic_grid(client, g.app->handle(), cloud.token(), cloud.origin(), "s1", id);
  EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                           "Failed to upload generic grid: 500 Internal Server Error"));
  // Twice: curl sends a request again once when a kept-alive connection closes unanswered.
  cloud.misbehave("/api/trpc/telemetry.uploadSessionGrid", Misbehaviour::dropped(), 2);
  upload_generic_grid(client, g.app->handle(), cloud.token(), cloud.origin(), "s1", id);
  EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                           "Request error uploading generic grid: "));
  // No expectation follows: the step passes when the call returns, which the short time-outs of
  // this client bring about.
  cloud.misbehave("*", Misbehaviour::silent(), -1);
  upload_generic_grid(test::impatient_client(), g.app->handle(), cloud.token(), cloud.origin(),
                      "s1", id);
}

}  // namespace
}  // namespace pacefold
