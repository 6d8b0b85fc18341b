/*
 * Checks how raw page bytes become an AcEvoSample, and how those bytes are copied while a writer
 * may be changing them. The decode tests start from scripted_image(), overwrite fields at the
 * kit's offsets and pass the three pages through decode(), so a changed result comes from the
 * fields just written. The stable copy tests need no second thread: a hook that runs after a copy
 * changes a page at that exact moment, and the yield hook counts the retries. scripted_image()
 * builds a new image on every call, so no test sees another's edits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"
#include "test_kit/ac_evo/acevo_game.hpp"

namespace {

using namespace sim_bridge::acevo;

// std::byte has no arithmetic, so the sum is made in unsigned. 0xFF wraps to 0x00, which still
// differs from the value before.
void bump(std::byte& b) { b = static_cast<std::byte>(static_cast<unsigned>(b) + 1); }
using test_kit::acevo::AcEvoImage;
using test_kit::acevo::AcEvoScript;
using test_kit::acevo::AcEvoSession;
using Page = AcEvoImage::Page;
namespace ph = test_kit::acevo::physics;
namespace gr = test_kit::acevo::graphics;
namespace st = test_kit::acevo::statics;

// The kit's scripted session after a second of driving, as one image.
AcEvoImage scripted_image() {
  AcEvoScript script;
  // Half-second laps let the 120 steps of 1/120 s finish two laps, which is why the decoded lap is
  // 3 and the last and best laps are both 500 ms.
  script.lap_seconds = {0.5};
  AcEvoSession session(script);
  for (int i = 0; i < 120; ++i) session.step(1.0 / 120);
  AcEvoImage image;
  session.write(image);
  return image;
}

std::optional<AcEvoSample> decode(const AcEvoImage& img) {
  return acevo_decode_sample(img.page(Page::physics), img.page(Page::graphics),
                             img.page(Page::statics));
}

TEST(AcEvoDecode, ScriptedSessionDecodes) {
  // The image is a temporary that is gone after this line, so the sample has to own its texts
  // rather than point into the page.
  const auto s = decode(scripted_image());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->track_name, "Pacefold Ring");
  EXPECT_EQ(s->track_layout, "Grand Prix");
  EXPECT_EQ(s->track_country, "Italy");
  EXPECT_EQ(s->session_key, "session-1");
  EXPECT_EQ(s->game_version, "0.6.1");
  EXPECT_EQ(s->driver_name, "Alex Driver");
  EXPECT_EQ(s->car_name, "Pacefold GT3");
  EXPECT_EQ(s->physics_packet_id, 120);
  EXPECT_EQ(s->status, 2);
  EXPECT_EQ(s->lap, 3);  // two laps completed
  EXPECT_EQ(s->last_lap_ms, 500);
  EXPECT_EQ(s->best_lap_ms, 500);
  EXPECT_EQ(s->track_length, 4000.0f);
  EXPECT_EQ(s->fuel_capacity, 100.0f);
  EXPECT_EQ(s->session_type_code, 2);
  EXPECT_EQ(s->max_rpm, 8500.0f);
  EXPECT_TRUE(s->lap_valid);
  EXPECT_EQ(s->timestamp, 0.0);
  // The player's slot (5) gives the position: its Y is 5 + slot.
  EXPECT_EQ(s->position[1], 10.0f);
}

TEST(AcEvoDecode, GearCodes) {
  struct Case {
    std::int32_t code;
    std::int8_t gear;
  };
  // The gear is the code minus one: 0 gives -1 and 8 gives 7. Code 200 would give 199 and stops at
  // 127, the largest int8_t. Negative codes give 1, and INT_MIN shows that the subtraction must
  // not be done on them first, where it would overflow.
  for (const Case c : {Case{0, -1}, Case{1, 0}, Case{2, 1}, Case{8, 7}, Case{200, 127}, Case{-1, 1},
                       Case{INT_MIN, 1}, Case{INT_MAX, 127}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(acevo_gear(c.code), c.gear);
    auto img = scripted_image();
    img.put(Page::physics, ph::gear, c.code);
    EXPECT_EQ(decode(img)->gear, c.gear);
  }
}

TEST(AcEvoDecode, ClampsAndSaturation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto img = scripted_image();
  img.put(Page::physics, ph::throttle, 1.7f);
  img.put(Page::physics, ph::steering, -3.0f);
  img.put(Page::physics, ph::clutch, -0.2f);
  img.put(Page::physics, ph::fuel, -1.0f);
  // Not a number cannot be clamped by ordinary comparisons, which are all false for it; for the
  // speed it has to come out as 0.
  img.put(Page::physics, ph::speed_kmh, nan);
  img.put(Page::physics, ph::rpm, std::int32_t{-50});
  img.put(Page::graphics, gr::current_lap_ms, std::int32_t{-1});
  img.put(Page::graphics, gr::last_lap_ms, std::int32_t{-1});
  img.put(Page::graphics, gr::best_lap_ms, std::int32_t{-1});
  // The current lap is the completed laps plus one, so INT_MAX completed laps must stay at INT_MAX
  // instead of overflowing.
  img.put(Page::graphics, gr::completed_laps, std::int32_t{INT_MAX});
  img.put(Page::graphics, gr::race_position, std::uint32_t{0xFFFFFFFF});
  // The count is unsigned in the page and signed in the sample. 0x80000000 is one more than
  // INT_MAX, the first value that has to saturate rather than turn negative.
  img.put(Page::graphics, gr::car_count, std::uint32_t{0x80000000});
  img.put(Page::graphics, gr::lap_fraction, 1.5f);
  img.put(Page::graphics, gr::fuel_capacity, nan);
  auto s = decode(img);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->throttle, 1.0f);
  EXPECT_EQ(s->steering, -1.0f);
  EXPECT_EQ(s->clutch, 0.0f);
  EXPECT_EQ(s->fuel, 0.0f);
  EXPECT_EQ(s->speed_kmh, 0.0f);
  EXPECT_EQ(s->rpm, 0.0f);
  EXPECT_EQ(s->current_lap_ms, 0);
  EXPECT_EQ(s->last_lap_ms, 0);
  EXPECT_EQ(s->best_lap_ms, 0);
  EXPECT_EQ(s->lap, INT_MAX);
  EXPECT_EQ(s->race_position, INT_MAX);
  EXPECT_EQ(s->car_count, INT_MAX);
  EXPECT_EQ(s->lap_fraction, 1.0f);
  EXPECT_EQ(s->fuel_capacity, 0.0f);

  // Throttle lets a NaN through while fuel turns it into 0, so the two fields do not follow the
  // same rule.
  img.put(Page::physics, ph::throttle, nan);
  img.put(Page::physics, ph::fuel, nan);
  img.put(Page::graphics, gr::completed_laps, std::int32_t{4});
  s = decode(img);
  EXPECT_TRUE(std::isnan(s->throttle));
  EXPECT_EQ(s->fuel, 0.0f);
  EXPECT_EQ(s->lap, 5);
}

TEST(AcEvoDecode, Texts) {
  std::vector<std::byte> page(64, std::byte{'x'});
  EXPECT_EQ(acevo_read_text(page, 0, 33), std::string(33, 'x')) << "no terminator: all 33 bytes";
  // The field would end at byte 73 of a 64-byte page. It reads as empty, not as the 24 bytes that
  // are there.
  EXPECT_EQ(acevo_read_text(page, 40, 33), "") << "field past the end of the copy";

  AcEvoImage img;
  img.put_text(Page::graphics, 0, "  word  ", 33);
  EXPECT_EQ(acevo_read_text(img.page(Page::graphics), 0, 33), "word");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // Each of the two invalid bytes becomes its own U+FFFD.
  img.put_text(Page::graphics, 0,
               "a\xff\xfe"
               "b",
               33);
  EXPECT_EQ(acevo_read_text(img.page(Page::graphics), 0, 33), "a\uFFFD\uFFFDb");

  struct Case {
    const char* first;
    const char* second;
    const char* name;
  };
  // Both parts are trimmed and joined by one space, and a part without text leaves no stray space
  // behind.
  for (const Case c : {Case{"Alex", "", "Alex"}, Case{"", "Driver", "Driver"}, Case{"", "", ""},
                       Case{" Alex ", " Driver ", "Alex Driver"}}) {
    auto image = scripted_image();
    image.put_text(Page::graphics, gr::driver_first, c.first, 33);
    image.put_text(Page::graphics, gr::driver_second, c.second, 33);
    EXPECT_EQ(decode(image)->driver_name, c.name);
  }
}

TEST(AcEvoDecode, PlayerSlotByCarIdentifier) {
  auto img = scripted_image();
  auto slot_y = [&](std::size_t k) { return static_cast<float>(k) * 100.0f; };
  for (std::size_t k = 0; k < 60; ++k) {
    // A slot has 12 bytes of coordinates with Y at offset 4, and 16 bytes of identifier. With Y
    // set to 100 times the slot, the decoded position tells which slot was chosen: 500 means slot
    // 5.
    img.put(Page::graphics, gr::car_coordinates + 12 * k + 4, slot_y(k));
    img.put_text(Page::graphics, gr::car_ids + 16 * k, "OTHER" + std::to_string(k), 16);
  }
  img.put_text(Page::graphics, gr::player_car_id, "NOBODY", 16);
  EXPECT_EQ(decode(img)->position[1], slot_y(0)) << "no match takes slot 0";
  img.put_text(Page::graphics, gr::player_car_id, "ME", 16);
  img.put_text(Page::graphics, gr::car_ids + 16 * 5, "ME", 16);
  img.put_text(Page::graphics, gr::car_ids + 16 * 9, "ME", 16);
  EXPECT_EQ(decode(img)->position[1], slot_y(5)) << "the first match wins";
  // Slot 59 is the last of the 60, so a search that stops one short would fall back to slot 0.
  img.put_text(Page::graphics, gr::car_ids + 16 * 59, "LAST", 16);
  img.put_text(Page::graphics, gr::player_car_id, "LAST", 16);
  EXPECT_EQ(decode(img)->position[1], slot_y(59));
}

TEST(AcEvoDecode, ShortCopiesAreRefused) {
  const auto img = scripted_image();
  const auto& p = img.page(Page::physics);
  const auto& g = img.page(Page::graphics);
  const auto& s = img.page(Page::statics);
  using Span = std::span<const std::byte>;
  // One page is shortened at a time while the other two stay whole, so each refusal comes from
  // that page's own length.
  EXPECT_FALSE(acevo_decode_sample(Span(p).first(799), g, s));
  EXPECT_FALSE(acevo_decode_sample(p, Span(g).first(4899), s));
  EXPECT_FALSE(acevo_decode_sample(p, g, Span(s).first(207)));
  EXPECT_TRUE(acevo_decode_sample(p, g, s));
}

// A game that writes a page while it is being copied, played by the copy hook.
TEST(AcEvoStableCopy, PageThatNeverSettlesGivesNothing) {
  std::vector<std::byte> page(800, std::byte{0});
  int yields = 0;
  AcEvoCopyHooks hooks;
  hooks.yield = [&] { ++yields; };
  // The page changes right after each copy, so it never matches what was just copied. Each of the
  // four attempts ends in one yield, and then the copy gives up.
  hooks.after_copy = [&](std::span<const std::byte>) { bump(page[0]); };
  EXPECT_FALSE(acevo_stable_page_copy(page, hooks));
  EXPECT_EQ(yields, 4);

  hooks.after_copy = nullptr;
  auto copy = acevo_stable_page_copy(page, hooks);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, page);
}

TEST(AcEvoStableCopy, GraphicsMovingDuringThePhysicsCopyGivesNothing) {
  auto img = scripted_image();
  // These are references into the image, so the views and the hooks work on the same bytes. The
  // hook receives the source page, which is why comparing data pointers tells which page was just
  // copied.
  auto& physics = img.page(Page::physics);
  auto& graphics = img.page(Page::graphics);
  const AcEvoPageViews views{physics, graphics, img.page(Page::statics)};
  int yields = 0;
  AcEvoCopyHooks hooks;
  hooks.yield = [&] { ++yields; };
  hooks.after_copy = [&](std::span<const std::byte> copied) {
    // Graphics is copied before and after physics. Both copies succeed on their own, but they
    // differ by this byte, so the snapshot cannot tell that physics belongs to either of them and
    // tries again.
    if (copied.data() == physics.data()) bump(graphics[0]);  // a new graphics packet meanwhile
  };
  EXPECT_FALSE(acevo_stable_snapshot(views, hooks));
  EXPECT_EQ(yields, 4) << "one yield per snapshot attempt, none inside the page copies";

  // A page that never settles ends the snapshot at once, without further attempts.
  int copies = 0;
  yields = 0;
  hooks.after_copy = [&](std::span<const std::byte> copied) {
    ++copies;
    // Now physics itself keeps changing, so its own copy fails after four attempts. The closing
    // graphics copy is still made, which gives six copies in all.
    if (copied.data() == physics.data()) bump(physics[0]);
  };
  EXPECT_FALSE(acevo_stable_snapshot(views, hooks));
  EXPECT_EQ(copies, 1 + 4 + 1) << "G1, four physics attempts, G2; no second snapshot attempt";

  hooks.after_copy = nullptr;
  auto snapshot = acevo_stable_snapshot(views, hooks);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->physics, physics);
  EXPECT_EQ(snapshot->graphics, graphics);
  EXPECT_EQ(snapshot->statics, img.page(Page::statics));
}

}  // namespace
