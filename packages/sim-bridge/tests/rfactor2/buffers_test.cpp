// The buffers as the plugin writes them (the kit's own offset tables), their decoding, the copy
// that never accepts a half-written buffer, and the client's change detection over real mappings.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <filesystem>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_buffers.hpp"
#include "sim_bridge/adapters/rfactor2/rf2_client.hpp"
#include "support/log.hpp"
#include "test_kit/rfactor2/rf2_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using namespace sim_bridge::rf2;
namespace kit = test_kit::rf2;

std::array<std::size_t, 8> plugin_sizes() {
  std::array<std::size_t, 8> s{};
  for (kit::Buffer b : kit::kBuffers) s[static_cast<std::size_t>(b)] = kit::plugin_size(b);
  return s;
}

std::span<const std::byte> bytes_of(const kit::Rf2Image& img, kit::Buffer b) {
  return img.bytes(b);
}

// One buffer as a real mapping: the game's writable bytes and a reader's view of the same object.
struct MappedBuffer {
  explicit MappedBuffer(std::size_t size) : name(test_kit::unique_name("pfRf2Copy")) {
    auto made = game.add_mapping(name, size);
    EXPECT_TRUE(made);
    if (made) bytes = *made;
    auto opened = platform::open_readonly(name, size);
    EXPECT_TRUE(opened);
    if (opened) view = std::move(*opened);
  }
  std::string name;
  test_kit::Publisher game;
  std::span<std::byte> bytes;
  platform::SharedMemory view;
};

TEST(Rf2Layout, SizesAreThePluginsAndTheCopiesHoldWhatTheMappingsHold) {
  for (Rf2Buffer b : kAllBuffers) {
    SCOPED_TRACE(std::string(buffer_name(b)));
    EXPECT_EQ(mapped_size(b), kit::plugin_size(static_cast<kit::Buffer>(b)));
  }
  EXPECT_EQ(copied_size(Rf2Buffer::Telemetry), 241'680u);
  EXPECT_EQ(copied_size(Rf2Buffer::Scoring), 75'312u);
  EXPECT_EQ(copied_size(Rf2Buffer::Rules), 45'272u);
  EXPECT_EQ(copied_size(Rf2Buffer::MultiRules), 12u);
  EXPECT_EQ(copied_size(Rf2Buffer::ForceFeedback), 16u);
  EXPECT_EQ(copied_size(Rf2Buffer::PitInfo), 8u);
  EXPECT_EQ(copied_size(Rf2Buffer::Weather), 8u);
  // The whole mapping, version block included: the last eight bytes of the structure count too.
  EXPECT_EQ(copied_size(Rf2Buffer::Extended), 10'152u);
  Rf2ClientOptions o;
  EXPECT_EQ(rf2_mapping_name(Rf2Buffer::Telemetry, o), "$rFactor2SMMP_Telemetry$");
  o.prefix = "Global\\";
  o.suffix = "x1";
  EXPECT_EQ(rf2_mapping_name(Rf2Buffer::Extended, o), "Global\\$rFactor2SMMP_Extended$x1");
}

// The kit's scripted session written with its own offsets, read back with the adapter's.
TEST(Rf2Decode, EveryReadFieldComesFromItsOffset) {
  kit::Rf2Script script;
  script.cars = 3;
  script.player_slot = 1;
  kit::Rf2Session session(script);
  for (int i = 0; i < 150; ++i) session.step();  // 1.5 s into the lap
  session.enter_pits();
  session.set_yellow_flag(3);
  kit::Rf2Image img(plugin_sizes());
  session.write(img);

  const auto t = rf2_decode_telemetry(bytes_of(img, kit::Buffer::telemetry));
  ASSERT_EQ(t.cars.size(), 3u);
  const Rf2CarTelemetry& car = t.cars[1];
  EXPECT_EQ(car.id, session.player_id());
  EXPECT_DOUBLE_EQ(car.elapsed_time, session.session_time());
  EXPECT_EQ(car.lap_number, 0);  // laps completed
  EXPECT_EQ(car.vehicle_name, "Pacefold GT #2");
  EXPECT_EQ(car.track_name, "Pacefold Raceway (National)");
  EXPECT_DOUBLE_EQ(car.position.y, 12.5);
  EXPECT_LT(car.local_velocity.z, 0.0);
  EXPECT_DOUBLE_EQ(car.local_accel.y, 9.81);
  EXPECT_DOUBLE_EQ(car.engine_max_rpm, 8500.0);
  EXPECT_DOUBLE_EQ(car.water_temp, 88.0);
  EXPECT_DOUBLE_EQ(car.oil_temp, 104.0);
  EXPECT_DOUBLE_EQ(car.front_ride_height, 0.052);
  EXPECT_DOUBLE_EQ(car.rear_ride_height, 0.071);
  EXPECT_DOUBLE_EQ(car.fuel_capacity, 110.0);
  EXPECT_NE(static_cast<std::uint32_t>(car.current_sector) & tcar::kPitLaneBit, 0u);
  EXPECT_EQ(car.speed_limiter, 1);
  EXPECT_EQ(car.front_compound_index, 1);
  EXPECT_EQ(car.front_compound_name, "Soft");
  EXPECT_EQ(car.rear_compound_name, "Medium");
  EXPECT_DOUBLE_EQ(car.wheels[3].brake_temp, 480.0);
  EXPECT_DOUBLE_EQ(car.wheels[2].pressure, 174.0);
  EXPECT_DOUBLE_EQ(car.wheels[1].suspension_deflection, 0.012);
  EXPECT_EQ(car.wheels[0].temperature, (std::array<double, 3>{373.15, 363.15, 353.15}));
  EXPECT_DOUBLE_EQ(car.wheels[0].wear, 0.98);

  const auto s = rf2_decode_scoring(bytes_of(img, kit::Buffer::scoring));
  EXPECT_EQ(s.session.track_name, "Pacefold Raceway (National)");
  EXPECT_EQ(s.session.session, 1);
  EXPECT_DOUBLE_EQ(s.session.end_et, 1800.0);
  EXPECT_DOUBLE_EQ(s.session.lap_dist, 3200.0);
  EXPECT_EQ(s.session.game_phase, 5);
  EXPECT_EQ(s.session.yellow_flag_state, 3);
  EXPECT_EQ(s.session.in_realtime, 1);
  EXPECT_EQ(s.session.player_name, "Alex Pace");
  EXPECT_DOUBLE_EQ(s.session.ambient_temp, 22.5);
  EXPECT_DOUBLE_EQ(s.session.track_temp, 31.0);
  EXPECT_DOUBLE_EQ(s.session.wind.z, 4.0);
  ASSERT_EQ(s.cars.size(), 3u);
  const Rf2CarScoring& p = s.cars[1];
  EXPECT_EQ(p.id, session.player_id());
  EXPECT_EQ(p.driver_name, "Alex Pace");
  EXPECT_EQ(p.vehicle_name, "Pacefold GT #2");
  EXPECT_EQ(p.vehicle_class, "GT3");
  EXPECT_EQ(p.pit_group, "Pacefold Team 2");
  EXPECT_EQ(p.is_player, 1);
  EXPECT_EQ(p.control, kControlPlayer);
  EXPECT_EQ(s.cars[0].control, kControlAi);
  EXPECT_EQ(p.count_lap_and_time, 2);
  EXPECT_NEAR(p.lap_dist, 3200.0 * 1.5 / 90.0, 1e-9);
  EXPECT_DOUBLE_EQ(p.est_lap_time, 90.0);
  EXPECT_EQ(p.place, 3);  // the others started ahead

  const auto x = rf2_decode_extended(bytes_of(img, kit::Buffer::extended));
  EXPECT_EQ(x.version_text, "3.7.15.0");
  EXPECT_EQ(x.traction_control, 2);
  EXPECT_EQ(x.anti_lock_brakes, 1);
  EXPECT_EQ(x.auto_clutch, 1);
  EXPECT_DOUBLE_EQ(rf2_decode_force_feedback(bytes_of(img, kit::Buffer::force_feedback)).force,
                   0.25 * std::sin(session.session_time()));
}

TEST(Rf2Decode, CarCountsAreClampedAndTextsDecodeAsWindows1252) {
  kit::Rf2Image img(plugin_sizes());
  struct Case {
    std::int32_t published;
    std::size_t cars;
  };
  for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{128, 128}, Case{200, 128}}) {
    SCOPED_TRACE(c.published);
    img.put<std::int32_t>(kit::Buffer::telemetry, kit::tel::num_vehicles, c.published);
    img.put<std::int32_t>(kit::Buffer::scoring, kit::sco::num_vehicles, c.published);
    EXPECT_EQ(rf2_decode_telemetry(bytes_of(img, kit::Buffer::telemetry)).cars.size(), c.cars);
    EXPECT_EQ(rf2_decode_scoring(bytes_of(img, kit::Buffer::scoring)).cars.size(), c.cars);
  }
  // A name filling its whole field has no terminator; 0x80 is the euro sign, 0x81 unassigned.
  std::string full(32, 'a');
  full[0] = '\x80';
  full[1] = '\x81';
  full[31] = 'z';
  img.put<std::int32_t>(kit::Buffer::scoring, kit::sco::num_vehicles, 1);
  img.put_text(kit::Buffer::scoring, kit::sco::vehicles + kit::sveh::driver_name, full, 32);
  img.put_text(kit::Buffer::scoring, kit::sco::vehicles + kit::sveh::vehicle_name, "", 64);
  const auto s = rf2_decode_scoring(bytes_of(img, kit::Buffer::scoring));
  EXPECT_EQ(s.cars[0].driver_name, "\xE2\x82\xAC " + std::string(29, 'a') + "z");
  EXPECT_EQ(s.cars[0].vehicle_name, "");
}

TEST(Rf2Decode, ACopyShorterThanItsBufferReadsZeroWhereItHasNoBytes) {
  kit::Rf2Image img(plugin_sizes());
  img.put<std::int32_t>(kit::Buffer::telemetry, kit::tel::num_vehicles, 2);
  img.put<std::int32_t>(kit::Buffer::telemetry, kit::tel::vehicles + kit::tel::id, 41);
  img.put<std::int32_t>(kit::Buffer::telemetry,
                        kit::tel::vehicles + kit::tel::vehicle + kit::tel::id, 42);
  // Cut in the middle of the second car: its id is there, its wheels are not.
  const auto whole = bytes_of(img, kit::Buffer::telemetry);
  const auto t = rf2_decode_telemetry(whole.first(kit::tel::vehicles + kit::tel::vehicle + 100));
  ASSERT_EQ(t.cars.size(), 2u);
  EXPECT_EQ(t.cars[0].id, 41);
  EXPECT_EQ(t.cars[1].id, 42);
  EXPECT_EQ(t.cars[1].wheels[3].pressure, 0.0);
  EXPECT_EQ(rf2_decode_extended(whole.first(20)).traction_control, 0);

  // The copier zero-fills what a short view lacks.
  MappedBuffer shorter(12);
  std::memset(shorter.bytes.data(), 0x11, 12);
  std::memset(shorter.bytes.data(), 0, 8);
  std::vector<std::byte> dest(16, std::byte{0xFF});
  ASSERT_EQ(rf2_copy_complete(shorter.view, dest), true);
  EXPECT_EQ(dest[11], std::byte{0x11});
  EXPECT_EQ(dest[12], std::byte{0});
  EXPECT_EQ(dest[15], std::byte{0});
}

void set_counters(std::span<std::byte> bytes, std::uint32_t begin, std::uint32_t end) {
  std::memcpy(bytes.data(), &begin, 4);
  std::memcpy(bytes.data() + 4, &end, 4);
}

TEST(Rf2Copy, ATornCopyIsTakenAgainAfterAPauseAndABoundedNumberOfTimes) {
  MappedBuffer mapped(64);
  const std::span<std::byte> view = mapped.bytes;
  std::vector<std::byte> dest(64);
  set_counters(view, 8, 7);  // the plugin is writing version 8
  int copies = 0, pauses = 0;
  Rf2CopyHooks hooks;
  hooks.pause = [&] { ++pauses; };
  hooks.after_copy = [&] {
    // The write completes while the second copy is being taken.
    if (++copies == 2) set_counters(view, 8, 8);
  };
  ASSERT_EQ(rf2_copy_complete(mapped.view, dest, hooks), true);
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(rf2_counters(dest), (Rf2Counters{8, 8}));

  // Counters that never settle: kCopyAttempts copies, then the copier gives up.
  set_counters(view, 9, 8);
  copies = pauses = 0;
  hooks.after_copy = [&] { ++copies; };
  EXPECT_EQ(rf2_copy_complete(mapped.view, dest, hooks), false);
  EXPECT_EQ(copies, kCopyAttempts);
  EXPECT_EQ(pauses, kCopyAttempts - 1);

  // The counters are judged in the copy, not in the live view read afterwards: a copy taken
  // mid-write is torn even though the view's counters are equal again by the time it is judged.
  set_counters(view, 11, 10);
  copies = 0;
  hooks.after_copy = [&] {
    if (++copies == 1) set_counters(view, 11, 11);
  };
  ASSERT_EQ(rf2_copy_complete(mapped.view, dest, hooks), true);
  EXPECT_EQ(copies, 2);

  // A write that begins once the counters were copied leaves them equal in the copy; the begin
  // counter moving in the mapping meanwhile marks the copy torn all the same.
  set_counters(view, 5, 5);
  copies = 0;
  hooks.after_copy = [&] {
    ++copies;
    if (copies == 1) set_counters(view, 6, 5);  // the plugin starts writing mid-copy
    if (copies == 2) set_counters(view, 6, 6);  // and is done before the next copy
  };
  ASSERT_EQ(rf2_copy_complete(mapped.view, dest, hooks), true);
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(rf2_counters(dest), (Rf2Counters{6, 6}));
}

TEST(Rf2Copy, ABufferCutShortAfterItWasMappedIsAnErrorNotAFault) {
  MappedBuffer mapped(4096);
  std::vector<std::byte> dest(4096);
  ASSERT_EQ(rf2_copy_complete(mapped.view, dest), true);
  // Cut behind the counters, then to nothing: neither the copy nor the counters' read faults.
  for (const std::uintmax_t cut : {std::uintmax_t{64}, std::uintmax_t{0}}) {
    SCOPED_TRACE(cut);
    std::error_code ec;
    std::filesystem::resize_file(*platform::shared_memory_path(mapped.name), cut, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto copy = rf2_copy_complete(mapped.view, dest);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind, platform::ErrorKind::closed);
    EXPECT_EQ(copy.error().text, "shared memory shrank to " + std::to_string(cut) +
                                     " bytes after it was mapped (4096 bytes)");
    EXPECT_EQ(rf2_live_counters(mapped.view).has_value(), cut >= 8);
  }
}

// A game's eight mappings, with the client opened over them on a private io_context.
class Rf2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.names = kit::Rf2Names::with_suffix(test_kit::unique_name("pfClient"));
    options_.suffix = script_.names.suffix;
    options_.retry_interval = std::chrono::milliseconds(5);
    options_.hooks.pause = [] {};
  }
  std::shared_ptr<Rf2Client> open(std::chrono::milliseconds within) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io, Rf2Client::open(options_, std::chrono::steady_clock::now() + within), asio::use_future);
    io.run();
    return f.get();
  }
  kit::Rf2Script script_;
  Rf2ClientOptions options_;
};

TEST_F(Rf2ClientTest, OpensTheEightBuffersAndReadsEachOnce) {
  auto game = kit::Rf2Game::create(script_);
  ASSERT_TRUE(game) << game.error().text;
  auto client = open(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  const Rf2Snapshot& s = client->snapshot();
  EXPECT_EQ(s.telemetry->version, 1u);
  EXPECT_EQ(s.telemetry->cars.size(), 5u);
  EXPECT_EQ(s.scoring->cars.size(), 5u);
  EXPECT_EQ(s.extended->traction_control, 2);
  EXPECT_EQ(s.weather->version, 1u);
  EXPECT_FALSE(client->poll_changes());  // nothing moved since
}

TEST_F(Rf2ClientTest, MissingOrShortBuffersAreNotAvailableYet) {
  // Every buffer but Extended: the client keeps trying until its caller's deadline.
  test_kit::Publisher partial;
  for (kit::Buffer b : kit::kBuffers) {
    if (b == kit::Buffer::extended) continue;
    ASSERT_TRUE(partial.add_mapping(script_.names.name(b), kit::plugin_size(b)));
  }
  EXPECT_FALSE(open(std::chrono::milliseconds(30)));

  // Extended as long as its structure without the version block: shorter than the plugin maps,
  // so still not the plugin's (a warning says so once). Where objects are whole pages (Windows)
  // it is not seen short, the bytes it lacks reading as zeros, and the client opens.
  support::log::Capture logs;
  ASSERT_TRUE(partial.add_mapping(script_.names.name(kit::Buffer::extended), 10'144));
  if (platform::visible_shared_memory_size(10'144) < 10'152) {
    EXPECT_FALSE(open(std::chrono::milliseconds(30)));
    EXPECT_TRUE(logs.contains(support::log::Level::Warn, "sim_bridge::adapters::rfactor2",
                              "shorter than the 10152 bytes"));
  } else {
    EXPECT_TRUE(open(std::chrono::milliseconds(30)));
  }
  partial.shut_down();

  // With all eight at the plugin's sizes the client opens.
  auto game = kit::Rf2Game::create(script_);
  ASSERT_TRUE(game);
  EXPECT_TRUE(open(std::chrono::seconds(5)));
}

TEST_F(Rf2ClientTest, OnlyWhatMovedIsReadAgainWithForceFeedbackAlongside) {
  auto game = kit::Rf2Game::create(script_);
  ASSERT_TRUE(game);
  auto client = open(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  const Rf2Snapshot before = client->snapshot();

  // Only the weather buffer is written again.
  auto weather = (*game)->mapping(kit::Buffer::weather);
  set_counters(weather, 2, 2);
  ASSERT_TRUE(client->poll_changes());
  const Rf2Snapshot& after = client->snapshot();
  EXPECT_EQ(after.weather->version, 2u);
  EXPECT_NE(after.weather, before.weather);
  EXPECT_NE(after.force_feedback, before.force_feedback);
  EXPECT_EQ(after.telemetry, before.telemetry);
  EXPECT_EQ(after.scoring, before.scoring);
  EXPECT_EQ(after.rules, before.rules);
  EXPECT_EQ(after.multi_rules, before.multi_rules);
  EXPECT_EQ(after.pit_info, before.pit_info);
  EXPECT_EQ(after.extended, before.extended);
  EXPECT_FALSE(client->poll_changes());

  // A game step writes telemetry, force feedback and extended; every other frame scoring too.
  (*game)->step();
  (*game)->step();
  ASSERT_TRUE(client->poll_changes());
  EXPECT_EQ(client->snapshot().telemetry->version, 3u);
  EXPECT_EQ(client->snapshot().scoring->version, 2u);
  EXPECT_EQ(client->snapshot().rules, before.rules);
}

// The game finishes its write just after the last copy attempt and then writes nothing more (a
// paused game, or one that waits for its reader): the settled frame is still copied.
TEST_F(Rf2ClientTest, AWriteThatSettlesAfterTheLastAttemptIsCopiedAtTheNextPoll) {
  auto game = kit::Rf2Game::create(script_);
  ASSERT_TRUE(game);
  int copies = 0;
  bool armed = false;
  options_.hooks.after_copy = [&] {
    if (armed && ++copies == kCopyAttempts) (*game)->finish_write(kit::Buffer::telemetry);
  };
  auto client = open(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  (*game)->hold_write(kit::Buffer::telemetry);  // begin 2, end 1 until the last attempt
  armed = true;
  EXPECT_FALSE(client->poll_changes());
  armed = false;
  ASSERT_TRUE(client->poll_changes());
  EXPECT_EQ(client->snapshot().telemetry->version, 2u);
}

TEST_F(Rf2ClientTest, AWriteThatNeverSettlesKeepsTheOldCopyWarnsOnceAndIsNotCopiedAgain) {
  auto game = kit::Rf2Game::create(script_);
  ASSERT_TRUE(game);
  int copies = 0;
  options_.hooks.after_copy = [&] { ++copies; };
  auto client = open(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  const auto old = client->snapshot().telemetry;

  support::log::Capture logs;
  (*game)->hold_write(kit::Buffer::telemetry);  // begin 2, end 1, for good
  copies = 0;
  EXPECT_FALSE(client->poll_changes());
  EXPECT_EQ(copies, kCopyAttempts);
  EXPECT_EQ(client->snapshot().telemetry, old);
  auto warnings = [&] {
    int n = 0;
    for (const auto& r : logs.records()) {
      n += r.level == support::log::Level::Warn &&
           r.message.find("Telemetry stayed in the middle of a write") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  // Later polls leave the stuck buffer alone until its counters move.
  copies = 0;
  EXPECT_FALSE(client->poll_changes());
  EXPECT_FALSE(client->poll_changes());
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(warnings(), 1);

  (*game)->finish_write(kit::Buffer::telemetry);
  ASSERT_TRUE(client->poll_changes());
  EXPECT_EQ(client->snapshot().telemetry->version, 2u);
}

}  // namespace
