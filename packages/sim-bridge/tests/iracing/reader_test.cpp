// The reader against real files and hand-made maps in real shared memory: the header checks,
// the choice of buffer, the 30 s silence rule, the session document cache and the typed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <support/log.hpp>
#include <support/time.hpp>
#include <test_kit/realdata_check.hpp>
#include <test_kit/shared_memory_publisher.hpp>

#include "iracing_test_support.hpp"

namespace {

using namespace iracing_test;
using namespace std::chrono_literals;

// Byte offset of a buffer descriptor's tick. The descriptors start at 48 and take 16 bytes each,
// so buffer 2 has its tick at 80; the buffer's data offset follows 4 bytes after the tick.
constexpr std::size_t kBufTick(std::size_t i) { return 48 + 16 * i; }

// A map in real shared memory holding given bytes, and a reader client on it.
class MapFixture : public ::testing::Test {
 protected:
  // Tests with several cases also call this by hand after shutting the publisher down, so that
  // each case gets new object names.
  void SetUp() override {
    names_ = kit::IRacingNames::with_prefix(test_kit::unique_name("pfIrReader") + "_");
  }

  // Publishes exactly as many bytes as given, so a short or damaged image keeps its size. The
  // contents are in place before open() can find both objects.
  void publish(const std::vector<std::byte>& bytes) {
    auto map = publisher_.add_mapping(names_.mapping, bytes.size());
    ASSERT_TRUE(map) << map.error().text;
    std::memcpy(map->data(), bytes.data(), bytes.size());
    ASSERT_TRUE(publisher_.add_event(names_.event));
  }

  std::span<std::byte> map() { return publisher_.mapping(names_.mapping); }
  // Reads and writes the published bytes directly, as the game would, so a change made by put() is
  // visible to a client that is already open.
  std::int32_t get(std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, map().data() + at, 4);
    return v;
  }
  void put(std::size_t at, std::int32_t v) { std::memcpy(map().data() + at, &v, 4); }

  // Skips the wait for a game and goes straight to the header checks. The default wait hook calls
  // on_wait() and does not copy `on_wait_`, so a test can change what happens during a wait after
  // the client has been opened. The hook keeps `this`, so the client must not outlive the fixture.
  std::expected<ir::IRacingClient, std::string> open(ir::IRacingReaderOptions options = {}) {
    auto view = platform::open_readonly(names_.mapping);
    auto event = platform::NamedEvent::open(names_.event);
    if (!view || !event) return std::unexpected(std::string("objects missing"));
    options.mapping_name = names_.mapping;
    options.event_name = names_.event;
    if (!options.wait_hook) options.wait_hook = [this](std::chrono::milliseconds) { on_wait(); };
    return ir::IRacingClient::from_objects(std::move(*view), std::move(*event), options);
  }

  // What the "game" does while the reader waits; by default it ends the data.
  std::function<void()> on_wait_ = [this] { put(4, 0); };
  // Looks `on_wait_` up at each call, which is what makes a later assignment take effect.
  void on_wait() { on_wait_(); }

  kit::IRacingNames names_;
  test_kit::Publisher publisher_;
};

TEST_F(MapFixture, TheRealDumpGivesItsNewestBufferEveryVariableAndTheSession) {
  PF_NEEDS_REALDATA(real_dump());
  const auto dump = read_bytes(real_dump());
  ASSERT_EQ(dump.size(), 1191936u);
  publish(dump);
  auto client = open();
  ASSERT_TRUE(client) << client.error();
  // The game writes buffer 1 (the newest, tick 2005) again with the next tick.
  on_wait_ = [this] { put(kBufTick(1), 2006); };
  // The first call only notes the newest tick, 2005, and waits. The hook then raises buffer 1 to
  // 2006, and that rise gives the snapshot.
  auto s = client->next_state();
  ASSERT_TRUE(s) << client->end_reason();
  EXPECT_EQ(s->header.version(), 2);
  EXPECT_EQ(s->header.num_vars(), 323);
  EXPECT_EQ(s->header.session_info_update(), 3);
  ASSERT_EQ(s->data.size(), 8154u);
  // Compared with the bytes of the file at buffer 1's offset, which shows both that the right
  // buffer was chosen and that it was copied whole.
  EXPECT_EQ(0, std::memcmp(s->data.data(), dump.data() + 1138800, 8154));
  EXPECT_EQ(s->var_headers->size(), 323u);
  // Every variable reads back in the variant of its type.
  for (const auto& [name, v] : *s->var_headers) {
    const ir::VarValue value = s->read_value(name);
    // The first alternative of the variant is the empty one, so type n sits at index n + 1. A
    // variable with a count of 0 has nothing to read and gives index 0.
    EXPECT_EQ(value.index(), std::size_t{v.count > 0 ? 1u + static_cast<unsigned>(v.var_type) : 0u})
        << name;
  }
  EXPECT_EQ(s->find("SessionFlags")->var_type, ir::VarType::BitField);
  EXPECT_TRUE(std::holds_alternative<std::uint32_t>(s->read_value("SessionFlags")));
  EXPECT_NEAR(*s->read_f64("SessionTime"), 53.15, 0.01);
  EXPECT_EQ(s->read_array_f32("CarIdxLapDistPct")->size(), 64u);
  EXPECT_TRUE(s->read_bool("IsOnTrack").has_value());
  EXPECT_EQ(s->find("Speed")->unit, "m/s");

  // From here on the snapshot goes through the translation without an adapter, so a wrong value
  // points at the translation and not at threads or timing.
  ir::IRacingLiveState live;
  live.take(s);
  const auto session = ir::iracing_build_session(live);
  EXPECT_EQ(session.track.name, "Autodromo Nazionale Monza");
  EXPECT_EQ(session.track.id, "239");
  EXPECT_EQ(session.track.length, 5750.0f);
  EXPECT_EQ(session.track.country, "Italy");
  EXPECT_EQ(session.sessionType, sim_bridge::SessionType::OfflineTesting);
  const auto standings = ir::iracing_build_standings(live, 1);
  ASSERT_EQ(standings.drivers.size(), 1u);
  EXPECT_EQ(standings.drivers[0].name, "George v Rensburg");
  EXPECT_EQ(standings.drivers[0].car.number, "64");  // a quoted "64" stays text
  EXPECT_EQ(standings.drivers[0].car.classColor, "#ffffff");
  // The "#" is put in front even when the text behind it is not a hexadecimal colour.
  EXPECT_EQ(standings.drivers[0].license->color, "#undefined");
  EXPECT_TRUE(standings.drivers[0].isPlayer);
  const auto frame = ir::iracing_build_frame(live);
  EXPECT_EQ(frame.rpmMax, 13000.0f);
  EXPECT_NEAR(frame.fuelCapacity, 146.667f, 0.001f);
  EXPECT_EQ(frame.trackLength, 5750.0f);
  EXPECT_EQ(frame.timestampMs, 53149u);
  EXPECT_EQ(ir::iracing_camera_groups(live).size(), 22u);
}

TEST_F(MapFixture, TheRealIbtFileGivesItsFirstRecord) {
  PF_NEEDS_REALDATA(real_ibt());
  const auto ibt = read_bytes(real_ibt());
  // The recording begins with the same kind of header as the live map, so its bytes can be
  // published unchanged.
  publish(ibt);
  auto client = open();
  ASSERT_TRUE(client) << client.error();
  // The check in the hook also limits the waits: a second one would find 54662 and fail, so a
  // single rise has to be enough for the snapshot.
  on_wait_ = [this] {
    EXPECT_EQ(get(kBufTick(0)), 54661);
    put(kBufTick(0), 54662);
  };
  auto s = client->next_state();
  ASSERT_TRUE(s) << client->end_reason();
  EXPECT_EQ(s->header.buf_len(), 1072);
  EXPECT_EQ(s->header.buf_offset(0), 53764);
  EXPECT_EQ(s->var_headers->size(), 276u);
  EXPECT_EQ(0, std::memcmp(s->data.data(), ibt.data() + 53764, 1072));
  EXPECT_NEAR(*s->read_f64("SessionTime"), 932.0, 0.05);
  // The empty alternative has index 0, so no variable of the recording may come back without a
  // value.
  for (const auto& [name, v] : *s->var_headers) {
    EXPECT_NE(s->read_value(name).index(), 0u) << name;
  }
  ir::IRacingLiveState live;
  live.take(s);
  EXPECT_FALSE(ir::iracing_build_session(live).track.name.empty());
  EXPECT_FALSE(ir::iracing_build_standings(live, 1).drivers.empty());
}

// Each case breaks one field of a valid map; the reader must refuse it or skip the variable,
// and never read outside the view.
struct HostileCase {
  const char* what;
  // Works on the image before it is published, so the client meets the damage at its first look at
  // the header.
  std::function<void(kit::IRacingImage&)> change;
  const char* error;  // empty: the map is accepted
};

TEST_F(MapFixture, HostileHeadersGiveAClearErrorOrASkippedVariable) {
  // The order fixes the places in the variable table: Speed is entry 0, Gear entry 1 and Arr entry
  // 2.
  const std::vector<kit::VarSpec> vars = {
      {"Speed", kit::kFloat}, {"Gear", kit::kInt}, {"Arr", kit::kFloat, 4}};
  // Offset 28 of the header says where the table starts. An entry takes 144 bytes, with the type
  // at 0, the data offset at 4 and the count at 8, so Arr's count lies at the table start + 2 *
  // 144 + 8.
  const auto table = [](kit::IRacingImage& i) { return std::size_t(i.get_i32(28)); };
  // The header fields changed here are the version at 0, the session text length at 16, the
  // variable count at 24, the table offset at 28, the buffer count at 32 and the buffer length at
  // 36. The large values also try the arithmetic: 0x7fffffff entries of 144 bytes do not fit 32
  // bits, so a size computed in that width could wrap round and pass a bounds check.
  const std::vector<HostileCase> cases = {
      {"version 3", [](auto& i) { i.put_i32(0, 3); },
       "iRacing SDK version mismatch: expected 2, received 3"},
      {"negative num_vars", [](auto& i) { i.put_i32(24, -1); }, "num_vars is -1"},
      {"huge num_vars", [](auto& i) { i.put_i32(24, 0x7fffffff); }, "the variable table"},
      {"table past the end", [](auto& i) { i.put_i32(28, 0x7ffffff0); }, "the variable table"},
      {"negative table offset", [](auto& i) { i.put_i32(28, -144); }, "the variable table"},
      {"session text past the end", [](auto& i) { i.put_i32(16, 0x7fffffff); },
       "the session information"},
      {"negative session length", [](auto& i) { i.put_i32(16, -5); }, "the session information"},
      {"five buffers", [](auto& i) { i.put_i32(32, 5); }, "num_buf is 5"},
      {"negative buffer count", [](auto& i) { i.put_i32(32, -1); }, "num_buf is -1"},
      {"buffer past the end", [](auto& i) { i.put_i32(48 + 16 + 4, 0x7ffffff0); },
       "variable buffer 1"},
      {"negative buffer offset", [](auto& i) { i.put_i32(48 + 4, -8); }, "variable buffer 0"},
      {"negative buffer length", [](auto& i) { i.put_i32(36, -1); }, "buf_len is -1"},
      {"buffer length past the end", [](auto& i) { i.put_i32(36, 0x40000000); },
       "variable buffer 0"},
      {"variable past its buffer", [&](auto& i) { i.put_i32(table(i) + 2 * 144 + 8, 1000); }, ""},
      {"negative variable count", [&](auto& i) { i.put_i32(table(i) + 8, -1); }, ""},
      {"negative variable offset", [&](auto& i) { i.put_i32(table(i) + 144 + 4, -4); }, ""},
      {"unknown variable type", [&](auto& i) { i.put_i32(table(i), 9); }, ""},
      {"negative variable type", [&](auto& i) { i.put_i32(table(i), -1); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = kit::IRacingImage::build(vars, 256, 3);
    // The connected status is set before the case makes its change, so a refusal comes from the
    // damaged field and not from a game that looks absent.
    image.put_i32(4, 1);
    c.change(image);
    // Drops the objects of the case before, and SetUp() then picks new names, so no case opens an
    // earlier case's map.
    publisher_.shut_down();
    SetUp();
    publish(image.bytes());
    auto client = open();
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(client) << client.error();
      // Raises buffer 0 at each wait, so the client finds a newer buffer and the test can look at
      // which variables were kept.
      on_wait_ = [this] { put(kBufTick(0), get(kBufTick(0)) + 5); };
      auto s = client->next_state();
      ASSERT_TRUE(s) << client->end_reason();
      EXPECT_LT(s->var_headers->size(), 3u);  // the broken variable is left out
      for (const auto& [name, v] : *s->var_headers) EXPECT_NE(s->read_value(name).index(), 0u);
    } else {
      ASSERT_FALSE(client);
      // Searches for a part of the message, since the full text may also carry sizes and offsets.
      EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
    }
  }
}

// The header takes 112 bytes, so a map of 40 has to be refused by its size before a header is
// copied out of it.
TEST_F(MapFixture, AMapShorterThanAHeaderIsRefused) {
  publish(std::vector<std::byte>(40, std::byte{0}));
  auto client = open();
  ASSERT_FALSE(client);
  // Where objects are whole pages (Windows) the map is not seen short: its header reads on as
  // zeros, a version no SDK has.
  EXPECT_EQ(client.error(), platform::visible_shared_memory_size(40) < 112
                                ? "iRacing memory map is too small: 40 bytes, the header alone "
                                  "needs 112"
                                : "iRacing SDK version mismatch: expected 2, received 0");
}

// A header that was fine at open() is not trusted for good. The map stays writable for the game,
// so the offsets are checked again for each snapshot.
TEST_F(MapFixture, AHeaderThatTurnsHostileEndsTheData) {
  auto image = kit::IRacingImage::build({{"Speed", kit::kFloat}}, 256, 3);
  image.put_i32(4, 1);
  publish(image.bytes());
  auto client = open();
  ASSERT_TRUE(client);
  // Moves the data of buffer 0 far past the end of the map while the client waits, after its
  // checks at open() have passed.
  on_wait_ = [this] { put(48 + 4, 0x7ffffff0); };
  EXPECT_FALSE(client->next_state());
  EXPECT_NE(client->end_reason().find("variable buffer 0"), std::string::npos);
}

// Buffer choice and the tick rules, played step by step from the wait hook.
class TickFixture : public MapFixture {
 protected:
  // The image gets four real buffers, and only the count in the header is lowered to `num_buf`. A
  // reader that looked at a descriptor beyond the count would therefore find valid data and give
  // itself away by its tag: buffer i holds 100 + i. `ticks` needs four entries whatever `num_buf`
  // is.
  void start(std::int32_t num_buf, std::vector<std::int32_t> ticks) {
    auto image = kit::IRacingImage::build({{"Tag", kit::kInt}}, 256, 4);
    image.put_i32(4, 1);
    image.put_i32(32, num_buf);
    for (std::int32_t i = 0; i < 4; ++i) {
      image.put_i32(kBufTick(i), ticks[i]);
      kit::VarBuffer b(image);
      b.set<std::int32_t>("Tag", 100 + i);
      // The tag is set in a separate buffer and then copied to the offset of buffer i, so each of
      // the four carries a different one.
      std::memcpy(image.bytes().data() + image.buf_offset(i), b.data().data(), b.data().size());
    }
    publish(image.bytes());
  }
  // The wait hook runs `steps` in order, one per wait; after the last the status bit clears.
  void script(std::vector<std::function<void()>> steps) {
    steps_ = std::move(steps);
    on_wait_ = [this] {
      if (next_ < steps_.size()) {
        // The index moves on before the step runs, so `next_` equals the number of waits that had
        // a step. Tests use it to prove how many waits a result took.
        steps_[next_++]();
      } else {
        // Ends the data once the steps are used up, so a reader that misses its buffer fails the
        // test instead of waiting without end.
        put(4, 0);
      }
    };
  }
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
};

// The newest tick at the start is 12 in buffer 1, and it is only noted, because that buffer may be
// old or half written. The step raises buffer 2 to 13, the first tick above 12, so tag 102 is
// delivered. If descriptor 3 were looked at, its 99 would win.
TEST_F(TickFixture, TheFirstCallSkipsTheNewestBufferAndTakesTheNextGreaterTick) {
  start(3, {10, 12, 11, 99});  // descriptor 3 is beyond num_buf and never looked at
  auto client = open();
  ASSERT_TRUE(client);
  script({[this] { put(kBufTick(2), 13); }});
  auto s = client->next_state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->read_i32("Tag"), 102);
  EXPECT_EQ(next_, 1u);
}

TEST_F(TickFixture, BufferChoiceTable) {
  struct Case {
    std::int32_t num_buf;
    std::vector<std::int32_t> ticks;  // after the first call recorded 0 for all
    std::int32_t tag;
  };
  // In the first two rows buffer 0 has the lowest tick and is taken all the same, since the others
  // lie outside the count. In the third row buffers 1 and 2 tie at 7 and the first one found
  // stays, which gives tag 101.
  const std::vector<Case> cases = {
      {0, {5, 9, 9, 9}, 100},  // 0 buffers: descriptor 0
      {1, {5, 9, 9, 9}, 100},  // 1 buffer: descriptor 0
      {3, {5, 7, 7, 1}, 101},  // a tie: the lower index
      {4, {5, 6, 7, 8}, 103},  // all four in use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num_buf);
    publisher_.shut_down();
    SetUp();
    // Must go back to 0 for each case. Left at 1, the hook would skip the new script and clear the
    // status at once.
    next_ = 0;
    start(c.num_buf, {0, 0, 0, 0});
    auto client = open();
    ASSERT_TRUE(client);
    // All four ticks change within one wait, so the reader chooses between them in a single look
    // and not in the order they were written.
    script({[&] {
      for (std::size_t i = 0; i < 4; ++i) put(kBufTick(i), c.ticks[i]);
    }});
    auto s = client->next_state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->read_i32("Tag"), c.tag);
  }
}

// A tick can fall when the game starts a new session. Falling from 50 to 3 gives no snapshot but
// becomes the new mark, so 4 counts as newer. Had the mark stayed at 50, the reader would have
// been silent until tick 51.
TEST_F(TickFixture, ATickGoingBackIsFollowedDownAndItsNextRiseCounts) {
  start(1, {50, 0, 0, 0});
  auto client = open();
  ASSERT_TRUE(client);
  script({[this] { put(kBufTick(0), 3); }, [this] { put(kBufTick(0), 4); }});
  auto s = client->next_state();
  ASSERT_TRUE(s);
  EXPECT_EQ(next_, 2u);  // 3 gave nothing, 4 gave the snapshot
  EXPECT_EQ(s->header.tick_count(0), 4);
}

TEST_F(TickFixture, ABufferRewrittenDuringTheCopyIsDroppedAndTheNextTaken) {
  start(1, {1, 0, 0, 0});
  ir::IRacingReaderOptions options;
  int copies = 0;
  // Runs between the copy and the second look at the tick. The copy made for tick 2 then finds
  // tick 3 in the descriptor and is thrown away, since its bytes may mix two writes.
  options.after_copy_hook = [&] {
    if (++copies == 1) put(kBufTick(0), 3);  // the game rotated round onto this buffer
  };
  auto client = open(options);
  ASSERT_TRUE(client);
  // The empty second step leaves room for one more wait after the dropped copy. Without it such a
  // wait would clear the status and end the data before tick 3 is taken.
  script({[this] { put(kBufTick(0), 2); }, [] {}});
  auto s = client->next_state();
  ASSERT_TRUE(s);
  // One copy was dropped and one kept, and the tick in the delivered header is the one that
  // matches the kept bytes.
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(s->header.tick_count(0), 3);
}

TEST_F(TickFixture, ThirtySecondsWithoutANewerBufferEndTheData) {
  start(1, {1, 0, 0, 0});
  // Time moves only when the test advances this clock, so 30 s of silence pass without waiting.
  support::time::ManualSystemClock clock(support::time::from_unix_seconds(1'800'000'000));
  ir::IRacingReaderOptions options;
  options.clock = &clock;
  auto client = open(options);
  ASSERT_TRUE(client);
  // Traces the limit from both sides. Tick 2 starts the count, and tick 3 comes 29.9 s later and
  // starts it anew. After 29.999 s of silence the reader still waits, and one more millisecond
  // makes exactly 30 s and ends the data.
  script({[this] { put(kBufTick(0), 2); },
          [&] {
            clock.advance(29900ms);
            put(kBufTick(0), 3);
          },
          [&] { clock.advance(29999ms); }, [&] { clock.advance(1ms); }});
  ASSERT_TRUE(client->next_state());
  ASSERT_TRUE(client->next_state());  // 29.9 s later: still delivered
  EXPECT_FALSE(client->next_state());
  // All four steps ran, so the data did not end early at 29.999 s.
  EXPECT_EQ(next_, 4u);
  EXPECT_EQ(client->end_reason(), "no new iRacing data for 30 s");

  // A clock set back before the last buffer ends it too.
  publisher_.shut_down();
  SetUp();
  next_ = 0;
  start(1, {1, 0, 0, 0});
  auto again = open(options);
  ASSERT_TRUE(again);
  // One second back makes the time since the last buffer negative. The end comes without waiting
  // for the clock to catch up.
  script({[this] { put(kBufTick(0), 2); }, [&] { clock.advance(-1s); }});
  ASSERT_TRUE(again->next_state());
  EXPECT_FALSE(again->next_state());
}

TEST_F(TickFixture, AStatusBitClearedOrAStopEndsTheData) {
  start(1, {1, 0, 0, 0});
  auto client = open();
  ASSERT_TRUE(client);
  // With no steps the first wait already clears the status bit.
  script({});
  EXPECT_FALSE(client->next_state());
  EXPECT_EQ(client->end_reason(), "iRacing cleared its connected status");

  std::stop_source stop;
  publisher_.shut_down();
  SetUp();
  start(1, {1, 0, 0, 0});
  auto other = open();
  ASSERT_TRUE(other);
  // Replaces the hook that start() and script() work with, so the status stays set and the stop
  // request is the only reason to end. It is made during the wait and must be noticed right after
  // it.
  on_wait_ = [&] { stop.request_stop(); };
  EXPECT_FALSE(other->next_state(stop.get_token()));
  EXPECT_EQ(other->end_reason(), "stopped");
}

// The map is a file other programs can write to: cut short under the reader, it ends the data
// with a clear reason instead of a SIGBUS, whether the header or only the buffers are gone.
TEST_F(TickFixture, AMapCutShortWhileReadEndsTheDataInsteadOfFaulting) {
  // A cut to 0 takes the header away. A cut to 200 leaves the 112 bytes of the header but not the
  // buffers, which lie behind 256 bytes of session text and the variable table.
  for (const std::uintmax_t cut : {std::uintmax_t{0}, std::uintmax_t{200}}) {
    SCOPED_TRACE(cut);
    publisher_.shut_down();
    SetUp();
    next_ = 0;
    start(1, {1, 0, 0, 0});
    auto client = open();
    ASSERT_TRUE(client);
    // Taken before the cut, because the expected message names the size the map had when it was
    // opened.
    const std::size_t mapped = map().size();
    script({[&] {
      // Has to come before the cut: this write goes through a mapping of the same file, and after
      // a cut to 0 it would fault itself.
      put(kBufTick(0), 2);  // a newer buffer, whose bytes lie past the cut
      std::error_code ec;
      std::filesystem::resize_file(*platform::shared_memory_path(names_.mapping), cut, ec);
      ASSERT_FALSE(ec) << ec.message();
    }});
    EXPECT_FALSE(client->next_state());
    // The read names where it found the end, which lies at or past the cut.
    const std::string& why = client->end_reason();
    EXPECT_TRUE(
        why.starts_with("iRacing memory map can no longer be read: shared memory shrank to "))
        << why;
    // The end of the message is fixed, while the size it shrank to depends on where the read
    // stopped, so only the two ends of the text are compared.
    EXPECT_TRUE(why.ends_with(" bytes after it was mapped (" + std::to_string(mapped) + " bytes)"))
        << why;
  }
}

TEST_F(MapFixture, TheSessionDocumentIsSharedUntilItsCounterChangesAndABadTextGivesNoSnapshot) {
  auto image = kit::IRacingImage::build({{"Tag", kit::kInt}}, 1024, 1);
  image.put_i32(4, 1);
  image.set_session_info("---\nWeekendInfo:\n TrackDisplayName: First\n");
  publish(image.bytes());
  auto client = open();
  ASSERT_TRUE(client);
  // Plays the game's update of the session text. The area is zeroed first so that a shorter text
  // is not followed by the rest of the longer one, and the counter at offset 12 changes last,
  // since it announces a finished text. A text has to fit the 1024 bytes reserved behind the
  // 112-byte header.
  auto write_text = [this](std::string_view text, std::int32_t update) {
    std::fill_n(map().data() + 112, 1024, std::byte{0});
    std::memcpy(map().data() + 112, text.data(), text.size());
    put(12, update);
  };
  std::int32_t tick = 0;
  // Raises the tick at each wait, so a buffer is on offer every time and a missing snapshot can
  // only come from the session text.
  auto bump = [&] { put(kBufTick(0), ++tick); };
  on_wait_ = bump;
  support::log::Capture capture;

  auto a = client->next_state();
  auto b = client->next_state();
  ASSERT_TRUE(a && b);
  // Compares the pointers and not the contents: both snapshots share one parsed document while the
  // counter stands still.
  EXPECT_EQ(a->session_info, b->session_info);
  EXPECT_EQ(a->yaml().get("WeekendInfo")->get("TrackDisplayName")->text(), "First");

  // The text is written before the tick rises, so the snapshot of that tick already belongs to the
  // new text.
  on_wait_ = [&] {
    write_text("---\nWeekendInfo:\n TrackDisplayName: Second\n", 2);
    bump();
  };
  auto c = client->next_state();
  ASSERT_TRUE(c);
  EXPECT_NE(c->session_info, b->session_info);
  EXPECT_EQ(c->yaml().get("WeekendInfo")->get("TrackDisplayName")->text(), "Second");

  // A text that does not parse, or an empty one: no snapshot at all until the game writes one
  // that does (the last good document may belong to another session), and the failure is
  // logged once for its counter value.
  const struct {
    const char* name;
    std::string_view bad;
  } cases[] = {{"unclosed", "---\nWeekendInfo: [unclosed\n"}, {"empty", ""}};
  // 2 is the last counter used above. Each case takes two new values, 3 and 4 and then 5 and 6,
  // because a text is read again only when the counter has changed.
  std::int32_t update = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int32_t bad_update = ++update;
    const std::int32_t good_update = ++update;
    const std::string good =
        "---\nWeekendInfo:\n TrackDisplayName: After " + std::string(k.name) + "\n";
    int passes = 0;
    // The first wait writes the bad text and the sixth the good one. In between the ticks keep
    // rising, so several newer buffers go by with a text that cannot be read, and no snapshot may
    // come from them.
    on_wait_ = [&] {
      if (passes == 0) write_text(k.bad, bad_update);
      if (++passes == 6) write_text(good, good_update);
      bump();
    };
    auto d = client->next_state();
    ASSERT_TRUE(d);
    EXPECT_GE(passes, 6);
    EXPECT_EQ(d->header.session_info_update(), good_update);
    EXPECT_EQ(d->yaml().get("WeekendInfo")->get("TrackDisplayName")->text(),
              "After " + std::string(k.name));
    std::size_t warnings = 0;
    const std::string logged =
        "iRacing session information (update " + std::to_string(bad_update) + ") could not be read";
    // The records of both cases collect in one capture, so the search includes the counter value.
    // One warning for it shows that the repeated passes over the same bad text stay quiet.
    for (const auto& r : capture.records()) {
      if (r.level == support::log::Level::Warn && r.message.find(logged) != std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 1u);
  }
}

TEST(IRacingReads, TypedReadsTable) {
  SnapshotBuilder b({{"C", kit::kChar},
                     {"B", kit::kBool},
                     {"I", kit::kInt},
                     {"Bits", kit::kBitField},
                     {"F", kit::kFloat},
                     {"D", kit::kDouble},
                     {"Arr", kit::kInt, 3},
                     {"Empty", kit::kFloat, 0}});
  b.set<std::uint8_t>("C", 0xFF)
      .set<bool>("B", true)
      .set<std::int32_t>("I", -7)
      .set<std::uint32_t>("Bits", 0x80000001u)
      .set<float>("F", 1.5f)
      .set<double>("D", 2.25)
      .set<std::int32_t>("Arr", 4, 0)
      .set<std::int32_t>("Arr", 5, 2);
  const auto s = b.build();
  // A char is read as unsigned, so 0xFF gives 255 and not -1.
  EXPECT_EQ(s->read_i32("C"), 255);
  EXPECT_EQ(s->read_i32("I"), -7);
  // Reads convert only where nothing is lost: a float may be read as a double, but a double is not
  // read as a float, nor a float as an integer.
  EXPECT_FALSE(s->read_i32("F"));
  EXPECT_EQ(s->read_f64("F"), 1.5);
  EXPECT_FALSE(s->read_f32("D"));
  EXPECT_EQ(s->read_f64("D"), 2.25);
  // A char counts as a bool, while an integer does not.
  EXPECT_EQ(s->read_bool("C"), true);
  EXPECT_EQ(s->read_bool("B"), true);
  EXPECT_FALSE(s->read_bool("I"));
  EXPECT_EQ(std::get<std::uint32_t>(s->read_value("Bits")), 0x80000001u);
  EXPECT_EQ(std::get<std::uint8_t>(s->read_value("C")), 255);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->read_value("Missing")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->read_value("Empty")));
  // The element at index 1 was not set and reads as 0.
  EXPECT_EQ(*s->read_array_i32("Arr"), (std::vector<std::int32_t>{4, 0, 5}));
  // Three outcomes have to be told apart: a variable of another type gives an empty list, while a
  // missing variable or one with a count of 0 gives no list at all.
  EXPECT_TRUE(s->read_array_f32("Arr")->empty());
  EXPECT_FALSE(s->read_array_f32("Missing"));
  EXPECT_FALSE(s->read_array_f32("Empty"));
  // Unaligned: "F" follows a char and a bool and lies at an odd offset.
  EXPECT_EQ(s->find("I")->offset % 4, 2);
}

TEST(IRacingReads, VariableNamesAreWindows1252AndTheLaterDuplicateWins) {
  auto image =
      kit::IRacingImage::build({{"A", kit::kInt}, {"A", kit::kFloat}, {"N", kit::kInt}}, 64, 1);
  auto& bytes = image.bytes();
  // The start of the variable table, taken from the header. The third entry lies 2 * 144 bytes
  // behind it, and its name begins 16 bytes into the entry.
  const auto table = static_cast<std::size_t>(image.get_i32(28));
  // Third header: a full 32-byte name without NUL, with 0x80 and 0x81 in it.
  std::byte* name = bytes.data() + table + 2 * 144 + 16;
  // Fills the whole name field, so there is no NUL to stop at and the length of the field has to
  // end the name.
  std::memset(name, 'x', 32);
  name[0] = std::byte{0x80};
  name[1] = std::byte{0x81};
  const auto map = ir::build_var_map(std::span<const std::byte>(bytes).subspan(table, 3 * 144), 3,
                                     image.buf_len());
  // Three headers give two entries: the second "A" replaces the first, so its type is Float and
  // not Int.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("A").var_type, ir::VarType::Float);
  // Byte 0x80 is the euro sign in Windows-1252, three bytes in UTF-8. The 30 letters are what is
  // left of the 32-byte field after the two special bytes.
  const std::string expected = "\xE2\x82\xAC " + std::string(30, 'x');
  EXPECT_EQ(map.count(expected), 1u);
  // A length of 0 with a null pointer is allowed and gives an empty string.
  EXPECT_EQ(ir::decode_cp1252(nullptr, 0), "");
}

TEST(IRacingYaml, ScalarKindsFollowTheirStyle) {
  auto doc = ir::parse_session_yaml(
      "---\nA: \"17\"\nB: 17\nC: 0xffda59\nD: 5.51 km\nE: 13000.000\nF: true\nG: \nH: '0x1'\n"
      "I: -3\nJ: 1e3\nK: ~\nL: unlimited\nM: 99999999999999999999\n...\n");
  ASSERT_TRUE(doc) << doc.error();
  // Quotes decide the kind: "17" stays text and 17 is an integer, and asking the integer for its
  // text gives nothing. This keeps car numbers such as "033" from losing their zeros.
  EXPECT_EQ(doc->get("A")->text(), "17");
  EXPECT_EQ(doc->get("B")->integer(), 17);
  EXPECT_FALSE(doc->get("B")->text());
  EXPECT_EQ(doc->get("C")->integer(), 0xffda59);
  EXPECT_EQ(doc->get("D")->text(), "5.51 km");
  EXPECT_EQ(doc->get("E")->real(), 13000.0);
  // The original spelling stays available next to the number, so the trailing zeros are not lost.
  EXPECT_EQ(doc->get("E")->scalar(), "13000.000");
  EXPECT_EQ(doc->get("F")->boolean(), true);
  EXPECT_EQ(doc->get("G")->kind(), ir::YamlNode::Kind::Null);
  EXPECT_EQ(doc->get("H")->text(), "0x1");
  EXPECT_EQ(doc->get("I")->integer(), -3);
  EXPECT_EQ(doc->get("J")->real(), 1000.0);
  EXPECT_EQ(doc->get("K")->kind(), ir::YamlNode::Kind::Null);
  EXPECT_EQ(doc->get("L")->text(), "unlimited");
  // Too large for a 64-bit integer, so it falls back to a real number, where the nearest double is
  // 1e20.
  EXPECT_EQ(doc->get("M")->real(), 1e20);
  EXPECT_FALSE(ir::parse_session_yaml(""));
  EXPECT_FALSE(ir::parse_session_yaml("a: [1, 2"));
  // Aliases cannot blow a small text up into an enormous tree.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line from b to i lists the line before it ten times. Starting with ten entries in a, that
  // is 100 for b and 10^9 for i, out of a text of a few hundred bytes.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // char(c - 1) is the letter of the line before, whose anchor the alias refers to.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(c - 1);
    bomb += "]\n";
  }
  auto exploded = ir::parse_session_yaml(bomb);
  ASSERT_FALSE(exploded);
  // The error has to name the nodes, which shows that the size limit stopped the text and not a
  // syntax error in it.
  EXPECT_NE(exploded.error().find("nodes"), std::string::npos);
}

}  // namespace
