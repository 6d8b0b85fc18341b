// The Le Mans Ultimate vehicle table against the fake cloud: fetched, cached beside the
// preferences and handed to a real Le Mans Ultimate adapter; the cache when the cloud fails.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <pacefold/lib/setup.hpp>
#include <pacefold/lib/tray.hpp>
#include <pacefold/uploader/vehicle_lookup.hpp>
#include <sim_bridge/adapters/ac_evo/acevo_adapter.hpp>
#include <sim_bridge/adapters/lmu/lmu_adapter.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <sstream>
#include <test_kit/shared_memory_publisher.hpp>
#include <test_kit/wait.hpp>

#include "lib/headless_app.hpp"
#include "uploader/cloud_test_support.hpp"

namespace pacefold {
namespace {

using support::log::Level;
using test_kit::FakeCloud;
using test_kit::Misbehaviour;

// The procedure path without its query; the tests use it both to script the cloud's answer and to
// find the requests that arrived.
constexpr const char* kVehicleLookupPath = "/api/trpc/telemetry.getVehicleLookup";

// Splices the table in as raw JSON text, with no quoting, so the argument must be valid JSON
// itself: passing null gives {"result":{"data":{"json":null}}}.
std::string vehicle_lookup_reply(std::string_view json) {
  return std::string(R"({"result":{"data":{"json":)") + std::string(json) + "}}}";
}

// A file that does not exist reads as an empty string instead of failing, which lets a test poll
// for the cache before it has been written.
std::string vehicle_cache_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An ofstream does not create folders, so the parent comes first. The stream is a temporary that
// closes at the end of its statement, so the text is on disk when this returns.
void put_vehicle_cache(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs the loader without the application around it. Member order matters: home_ is built before
// cache_, because the cache path is worked out during construction and has to fall inside the
// temporary home.
class VehicleLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second simulator first: the walk has to pass it to reach Le Mans Ultimate.
    auto provider = bridge_.provider.try_write();
    ASSERT_TRUE(provider);
    (*provider)->register_adapter(
        sim_bridge::SharedAdapter::adopt(sim_bridge::make_ac_evo_adapter()));
    sim_bridge::LmuAdapterOptions lmu;
    // A prefix unique to this run keeps the adapter's shared memory objects apart from those of a
    // running game or another test.
    lmu.names = sim_bridge::lmu::LmuObjectNames::with_prefix(test_kit::unique_name("pfVeh") + "_");
    (*provider)->register_adapter(
        sim_bridge::SharedAdapter::adopt(sim_bridge::make_lmu_adapter(lmu)));
  }

  // Runs the loading coroutine to its end on a private io_context. run() returns once no work is
  // left, so the future is ready when get() asks for it, and an exception thrown in the coroutine
  // surfaces there.
  std::expected<std::size_t, std::string> load() {
    asio::io_context io;
    auto done = asio::co_spawn(io, load_vehicle_lookup(client_, cloud_.origin(), cache_, &bridge_),
                               asio::use_future);
    io.run();
    return done.get();
  }

  test::TempHome home_;
  FakeCloud cloud_;
  HttpClient client_ = test::patient_client();
  std::filesystem::path cache_ = vehicle_lookup_cache_path();
  sim_bridge::SimBridgeState bridge_{sim_bridge::Locked<sim_bridge::SimProvider>::make()};
};

TEST_F(VehicleLookup, FetchedTableIsCachedSortedAndHandedToTheLmuAdapter) {
  EXPECT_EQ(cache_, home_.root() / "data" / "pacefold" / "lmu-vehicle-lookup.json");
  // The reply names zz before aa and has spaces and a line break. The cache text expected below is
  // sorted and compact, so it can only match if the table is written out anew and not copied byte
  // for byte.
  cloud_.misbehave(kVehicleLookupPath,
                   Misbehaviour::reply(200, vehicle_lookup_reply(R"({ "zz_963.veh": "Porsche 963",
                                                             "aa_499p.veh": "Ferrari 499P" })")));
  support::log::Capture log;
  auto entries = load();
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, 2u);
  EXPECT_EQ(vehicle_cache_text(cache_),
            R"({"aa_499p.veh":"Ferrari 499P","zz_963.veh":"Porsche 963"})");
  EXPECT_TRUE(log.contains(Level::Info, "pacefold_lib::uploader",
                           "Loaded LMU vehicle lookup with 2 entries"));
  // This second message is the sign that the table reached the adapter; the test without a usable
  // cache looks for its absence.
  EXPECT_TRUE(log.contains(Level::Info, "", "LMU vehicle lookup loaded: 2 entries"));

  auto sent = cloud_.requests_to(kVehicleLookupPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The query is percent-encoded JSON: decoded, it reads input={"json":{"sim":"lmu"}}.
  EXPECT_TRUE(sent[0].target.ends_with("?input=%7B%22json%22%3A%7B%22sim%22%3A%22lmu%22%7D%7D"))
      << sent[0].target;
  EXPECT_EQ(sent[0].header("x-trpc-source"), "desktop-pacefold");
  EXPECT_FALSE(sent[0].header("authorization"));
}

// Covers refusals, replies with status 200 but no usable table, broken JSON and a lost connection.
// Each must count as a failed fetch, give a warning with its reason and still succeed through the
// cache.
TEST_F(VehicleLookup, AFailedFetchFallsBackToTheCache) {
  struct Case {
    const char* name;
    Misbehaviour how;
    std::string error;  // the fetch error, whole or its beginning
  };
  const std::vector<Case> cases = {
      {"503", Misbehaviour::reply(503, "down"), "HTTP 503 Service Unavailable"},
      {"401", Misbehaviour::reply(401, "{}"), "HTTP 401 Unauthorized"},
      {"json null", Misbehaviour::reply(200, vehicle_lookup_reply("null")),
       "API returned null data"},
      {"no result", Misbehaviour::reply(200, R"({"error":{}})"), "API returned null data"},
      {"data not an object", Misbehaviour::reply(200, R"({"result":{"data":[1]}})"),
       "API returned null data"},
      {"no json", Misbehaviour::reply(200, R"({"result":{"data":{}}})"), "API returned null data"},
      {"top level an array", Misbehaviour::reply(200, "[]"), "API returned null data"},
      {"not JSON", Misbehaviour::malformed(), "JSON parse error: "},
      {"no reply", Misbehaviour::dropped(), "Network error: "},
  };
  // Three entries, a number no scripted reply could give, so a count of 3 can only come from this
  // file.
  const std::string cached = R"({"a.veh":"A","b.veh":"B","c.veh":"C"})";
  put_vehicle_cache(cache_, cached);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every attempt: the client may retry a dropped pooled connection.
    cloud_.misbehave(kVehicleLookupPath, c.how, -1);
    // A new capture for each case, so a message logged by an earlier case cannot satisfy the
    // checks of this one.
    support::log::Capture log;
    auto entries = load();
    cloud_.behave();
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, 3u);
    // A failed fetch must leave the cache untouched, even when the status was 200; otherwise one
    // null reply would destroy the copy the next start depends on.
    EXPECT_EQ(vehicle_cache_text(cache_), cached);
    EXPECT_TRUE(log.contains(Level::Warn, "pacefold_lib::uploader",
                             "Cloud vehicle lookup fetch failed: " + c.error));
    EXPECT_TRUE(log.contains(Level::Info, "", "LMU vehicle lookup loaded: 3 entries"));
  }
}

TEST_F(VehicleLookup, NoUsableCacheGivesTheCombinedError) {
  // The count of -1 keeps the 503 in force for both loads below.
  cloud_.misbehave(kVehicleLookupPath, Misbehaviour::reply(503, "down"), -1);
  support::log::Capture log;
  auto missing = load();
  ASSERT_FALSE(missing);
  // With both sources gone, the error names both reasons: the HTTP status first, then the system's
  // text for the missing file.
  EXPECT_EQ(missing.error(),
            "Cloud fetch failed (HTTP 503 Service Unavailable) and no local cache: No such file "
            "or directory (os error 2)");
  // Nothing reached the adapter.
  EXPECT_FALSE(log.contains(Level::Info, "", "vehicle lookup"));

  // The byte 0xFF never occurs in UTF-8, so this cache exists but cannot be used. Only the start
  // of the message is compared, as the reason differs from that of a missing file.
  put_vehicle_cache(cache_, "{\"a.veh\":\"\xff\"}");
  auto not_utf8 = load();
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with(
      "Cloud fetch failed (HTTP 503 Service Unavailable) and no local cache: "))
      << not_utf8.error();
}

// An array is valid JSON, so unlike null it is accepted and cached, in compact form, but it has no
// entries to count. The counting function likewise answers 0 for text that does not parse and for
// a bare string.
TEST_F(VehicleLookup, ATableThatIsNotAnObjectCountsNothing) {
  cloud_.misbehave(kVehicleLookupPath, Misbehaviour::reply(200, vehicle_lookup_reply("[ 1, 2 ]")));
  auto entries = load();
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, 0u);
  EXPECT_EQ(vehicle_cache_text(cache_), "[1,2]");
  EXPECT_EQ(vehicle_lookup_entry_count("not json"), 0u);
  EXPECT_EQ(vehicle_lookup_entry_count(R"("text")"), 0u);
}

// The same load through the application's command. A token is set first, so the missing
// authorization header shows that it is held back and not merely absent.
TEST(VehicleLookupCommand, AnswersTheCountWithoutTheTokenWhenSignedIn) {
  FakeCloud cloud;
  test::HeadlessApp app({"pacefold"}, true, test::settings_for(cloud));
  ASSERT_TRUE(app.call("set_auth_token", test::HeadlessApp::args(R"({"token":"t0k"})")));
  cloud.misbehave(kVehicleLookupPath,
                  Misbehaviour::reply(200, vehicle_lookup_reply(R"({"a.veh":"A","b.veh":"B"})")));
  auto reply = app.call("load_vehicle_lookup");
  ASSERT_TRUE(reply) << test::error_of(reply);
  EXPECT_EQ(support::json::to_json(*reply), "2");
  EXPECT_EQ(vehicle_cache_text(vehicle_lookup_cache_path()), R"({"a.veh":"A","b.veh":"B"})");
  auto sent = cloud.requests_to(kVehicleLookupPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("authorization"));

  // The cloud now fails, so the second answer of 2 comes from the cache the first call wrote.
  cloud.misbehave(kVehicleLookupPath, Misbehaviour::reply(500, "boom"));
  auto cached = app.call("load_vehicle_lookup");
  ASSERT_TRUE(cached) << test::error_of(cached);
  EXPECT_EQ(support::json::to_json(*cached), "2");
}

TEST(VehicleLookupCommand, LoadedAtStartWhenNoPageWillLoadIt) {
  struct Case {
    std::vector<std::string> args;
    bool pages_load;
  };
  // Two ways to have no page: pages are not loaded at all, or they could be but "--minimized"
  // opens no window. In both, setup has to load the table itself.
  const Case cases[] = {{{"pacefold"}, false}, {{"pacefold", "--minimized"}, true}};
  for (const auto& c : cases) {
    FakeCloud cloud;
    test::HeadlessApp app(c.args, true, test::settings_for(cloud));
    app.handle().try_state<AuthState>()->set_token("t0k");
    // Scripted before setup runs, because the load may start as soon as setup does.
    cloud.misbehave(kVehicleLookupPath,
                    Misbehaviour::reply(200, vehicle_lookup_reply(R"({"a.veh":"A"})")));
    SetupOptions options{.tray = std::make_shared<HeadlessTray>(),
                         .start_recorder = false,
                         .pages_load = c.pages_load};
    ASSERT_TRUE(run_app_setup(app.handle(), options));
    // The load may still be under way when setup returns, so the cache file is polled for.
    ASSERT_TRUE(test_kit::eventually([&] {
      return vehicle_cache_text(vehicle_lookup_cache_path()) == R"({"a.veh":"A"})";
    })) << c.args.back();
    // Exactly one request shows that this case's own cloud was asked and that setup did not load
    // the table twice.
    EXPECT_EQ(cloud.requests_to(kVehicleLookupPath).size(), 1u);
  }
}

}  // namespace
}  // namespace pacefold
