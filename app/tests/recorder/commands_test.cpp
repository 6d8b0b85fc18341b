// The recorded-session commands against a real activities.db.
#include "pacefold/recorder/recorder_commands.hpp"
#include "recorder_test_support.hpp"

namespace {

using namespace rec_test;
using pacefold::CommandResult;

// Runs the recorded-session commands against a real temporary store and compares their JSON text.
// SetUp wraps the store in a provider, tests add rows with add_session, and each command runs to
// its end on the runner before text() turns its result into one string.
class RecorderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.db);
    auto store = store_.store();
    // The lambda keeps its own copy of the handle, because the local is gone once SetUp returns.
    provider_ = [store] { return store; };
  }
  void add_session(const std::string& id, std::optional<std::string> cloud) {
    as::RaceSession s;
    s.id = id;
    s.trackName = "Ring";
    s.sessionType = "practice";
    s.startedAt = "2026-01-01T00:00:00+00:00";
    // The row goes in first, since the cloud id is then attached to it by session id.
    ASSERT_TRUE(store_.db->upsert_session(s));
    if (cloud) {
      ASSERT_TRUE(store_.db->set_session_cloud_id(id, *cloud));
    }
  }
  // A failure yields its error text in place of JSON, so one comparison covers both outcomes and a
  // mismatch prints the reason.
  std::string text(const CommandResult& r) { return r ? pacefold::json_text(*r) : r.error(); }

  TempStore store_;
  pacefold::StoreProvider provider_;
  Runner runner_;
};

TEST_F(RecorderCommands, StatusAndCurrentSessionBeforeTheRecorderStarted) {
  auto status = runner_.run<CommandResult>([] { return pacefold::get_recorder_status(nullptr); });
  EXPECT_EQ(text(status), pacefold::to_json_text(pacefold::RecorderStatus{}));
  auto current = runner_.run<CommandResult>(
      [this] { return pacefold::get_current_session(nullptr, provider_); });
  EXPECT_EQ(text(current), "null");
}

TEST_F(RecorderCommands, CurrentSessionIsTheRowBeingRecorded) {
  add_session("rec-1", std::nullopt);
  auto state = std::make_shared<pacefold::RecorderState>();
  (*state->status.try_write())->sessionId = "rec-1";
  // The write guard above was a temporary that ended with its statement, so it is not held while
  // the command runs.
  auto current =
      runner_.run<CommandResult>([&] { return pacefold::get_current_session(state, provider_); });
  EXPECT_NE(text(current).find("\"id\":\"rec-1\""), std::string::npos);
  // A provider that yields no store is an error, unlike the missing recorder state above, which
  // answers null.
  pacefold::StoreProvider none = [] { return std::shared_ptr<pacefold::RecorderStore>(); };
  auto failed =
      runner_.run<CommandResult>([&] { return pacefold::get_current_session(state, none); });
  EXPECT_EQ(text(failed), "Store not initialized");
}

TEST_F(RecorderCommands, ListedSessionsCarryTheirCloudBookkeeping) {
  add_session("a", " ABCDEFGHIJKLMNOP ");  // 16 characters inside blanks: a valid id
  add_session("b", "ABCDEFGHIJKLMNO");     // 15: not one
  auto listed = runner_.run<CommandResult>(
      [this] { return pacefold::list_recorded_sessions(provider_, std::nullopt); });
  ASSERT_TRUE(listed) << listed.error();
  const std::string all = text(listed);
  // The blanks come back unchanged although the id counts as valid. Both rows have no laps, so
  // only the cloud id decides isFullySynced.
  EXPECT_NE(all.find(R"("cloudId":" ABCDEFGHIJKLMNOP ","totalLaps":0,"unsyncedLaps":0,)"
                     R"("isFullySynced":true})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("cloudId":null,"totalLaps":0,"unsyncedLaps":0,"isFullySynced":false})"),
            std::string::npos)
      << all;
  // A limit of 0 means no rows, while nullopt above lists both.
  auto none =
      runner_.run<CommandResult>([this] { return pacefold::list_recorded_sessions(provider_, 0); });
  EXPECT_EQ(text(none), "[]");
  // An unknown session gives an empty list, not an error.
  auto laps = runner_.run<CommandResult>(
      [this] { return pacefold::get_session_laps(provider_, "unknown"); });
  EXPECT_EQ(text(laps), "[]");
}

}  // namespace
