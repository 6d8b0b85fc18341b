// The pages as the kit's game writes them (the stock game's layout), the version check and the
// graphics conversion rules.
#include <gtest/gtest.h>

#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"
#include "test_kit/assetto_corsa/ac_game.hpp"

namespace {

using namespace sim_bridge::ac;
namespace kit = test_kit::ac;
using Page = kit::AcImage::Page;

// The whole error text is compared, so each bad version must fail for its own reason. A
// well-formed version outside the range is told apart from a missing minor part, and a minor of
// 70000 counts as malformed, not as out of range. A third part, as in 1.7.5, does not stop a
// version from being accepted.
TEST(AcVersion, AcceptsOnlyOnePointZeroToSeven) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"1.7", nullptr},
      {"1.0", nullptr},
      {"1.7.5", nullptr},
      {"+1.+7", nullptr},
      {"1.8", "Expected shared memory major version in 1.0 - 1.7 range, got 1.8"},
      {"2.0", "Expected shared memory major version in 1.0 - 1.7 range, got 2.0"},
      {"0.9", "Expected shared memory major version in 1.0 - 1.7 range, got 0.9"},
      {"1", "Shared memory version is missing minor version in: 1"},
      {"1.x", "Invalid shared memory version string: 1.x"},
      {"", "Invalid shared memory version string: "},
      {"1.70000", "Invalid shared memory version string: 1.70000"},
      {"1.", "Invalid shared memory version string: 1."},
  };
  for (const auto& c : cases) {
    auto v = parse_ac_version(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.text;
    } else {
      // An accepted version has no error to read, so the test has to stop here.
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error);
    }
  }
  // The table only shows that plus signs are accepted; this shows that the number behind one is
  // kept.
  EXPECT_EQ(parse_ac_version("+1.+7")->minor, 7);
}

// Writes the image once, after the last step, so it holds only the final state; ten steps leave
// packet id 10.
kit::AcImage scripted_image(kit::AcScript script, int steps, double dt) {
  kit::AcSession session(std::move(script));
  for (int i = 0; i < steps; ++i) session.step(dt);
  kit::AcImage image;
  session.write(image);
  return image;
}

TEST(AcPages, StockPagesDecodeTheGamesFields) {
  kit::AcScript script;
  script.track_configuration = "club";
  script.lap_seconds = {10.0};
  kit::AcSession session(script);
  for (int i = 0; i < 130; ++i) session.step(0.1);  // one lap, then a third into the next
  // The step after this call is number 131, which the physics packet id must equal. The flag and
  // the penalty are set after it and must reach the page without another step.
  session.enter_pit_lane();
  session.step(0.1);
  session.set_flag(kit::kFlagYellow);
  session.set_penalty_time(5.0f);
  kit::AcImage image;
  session.write(image);
  // The page has exactly the minimum size, so the graphics checks below also cover what the
  // decoder gives for a page that ends there.
  ASSERT_EQ(image.page(Page::graphics).size(), kGraphicsMinSize);

  const auto st = AcStatic::from_raw(image.page(Page::statics));
  EXPECT_EQ(st.sm_version, "1.7");
  EXPECT_EQ(st.car_model, "ks_mazda_mx5_cup");
  EXPECT_EQ(st.track, "magione");
  EXPECT_EQ(st.track_configuration, "club");
  EXPECT_EQ(st.player_name, "Alex");
  EXPECT_EQ(st.sector_count, 3);
  EXPECT_EQ(st.max_rpm, 7500);
  EXPECT_FLOAT_EQ(st.track_spline_length, 2507.0f);
  EXPECT_EQ(st.is_online, 0);  // past the stock page

  const auto p = AcPhysics::from_raw(image.page(Page::physics));
  EXPECT_EQ(p.packet_id, 131);
  EXPECT_FLOAT_EQ(p.brake_bias, 0.62f);
  EXPECT_EQ(p.pit_limiter, 1);
  EXPECT_EQ(p.tc_in_action, 0);  // Competizione's tail reads as zero
  EXPECT_EQ(p.water_temp, 0.0f);

  const auto g = AcGraphics::from_raw(image.page(Page::graphics));
  EXPECT_EQ(g.status, kStatusLive);
  EXPECT_EQ(g.session, 1);  // practice, kept as raw + 1
  EXPECT_EQ(g.completed_laps, 1);
  // The 10.0 s lap comes back as 10000 ms. In all 13.1 s have run, so the car is 3.1 s into its
  // second lap and still in the first of three sectors.
  EXPECT_EQ(g.i_last_time, 10000);
  EXPECT_EQ(g.current_sector_index, 0);
  EXPECT_EQ(g.tyre_compound, "Semislicks (SM)");
  EXPECT_EQ(g.flag, 2);
  EXPECT_EQ(g.is_in_pit_lane, 1);
  EXPECT_FLOAT_EQ(g.penalty_time, 5.0f);
  EXPECT_FLOAT_EQ(g.surface_grip, 0.98f);
  EXPECT_FLOAT_EQ(g.wind_speed, 3.5f);
  EXPECT_FLOAT_EQ(g.wind_direction, 270.0f);
  // One car's position becomes a list of one, with one active car and the player's id as the only
  // car id, so a lookup by id finds the player at index 0.
  ASSERT_EQ(g.car_coordinates.size(), 1u);
  EXPECT_FLOAT_EQ(g.car_coordinates[0][1], 12.5f);
  EXPECT_EQ(g.active_cars, 1);
  EXPECT_EQ(g.car_ids, std::vector<std::int32_t>{g.player_car_id});
  EXPECT_EQ(g.penalty, 0);
  EXPECT_EQ(g.is_valid_lap, 0);
}

// Values outside the known range become 0 instead of passing through. Status keeps 0 to 3 and flag
// 0 to 8. Session is stored one higher, so raw 0 becomes 1 and raw 8 becomes 9, while raw -1 and
// raw 9 both become 0.
TEST(AcPages, GraphicsConversionClampsEnumerations) {
  struct Case {
    std::int32_t status, session, flag;
    std::int32_t want_status, want_session, want_flag;
  };
  const Case cases[] = {
      {7, -1, 9, 0, 0, 0}, {2, 0, 1, 2, 1, 1},  {3, 8, 8, 3, 9, 8},
      {-1, 9, 0, 0, 0, 0}, {1, 4, -3, 1, 5, 0},
  };
  for (const auto& c : cases) {
    kit::AcImage image;
    image.put(Page::graphics, kit::graphics::status, c.status);
    image.put(Page::graphics, kit::graphics::session, c.session);
    image.put(Page::graphics, kit::graphics::flag, c.flag);
    const auto g = AcGraphics::from_raw(image.page(Page::graphics));
    EXPECT_EQ(g.status, c.want_status);
    EXPECT_EQ(g.session, c.want_session);
    EXPECT_EQ(g.flag, c.want_flag);
  }
}

TEST(AcPages, TextsTakeTheWholeFieldWithoutTerminatorAndRefuseBrokenUtf16) {
  kit::AcImage image;
  // 33 characters fill the field to its end and leave no room for a closing zero, so the decoder
  // must stop at the field's size.
  const std::string full(33, 'x');
  image.put_text(Page::statics, kit::statics::track_configuration, full, 33);
  // The four-byte sequence at the end needs two UTF-16 units, so this covers a valid surrogate
  // pair next to the lone half below.
  image.put_text(Page::statics, kit::statics::track, "N\xC3\xBCrburgring \xF0\x9F\x8F\x81", 33);
  image.put(Page::statics, kit::statics::car_model, std::uint16_t{0xDC00});  // lone low half
  const auto st = AcStatic::from_raw(image.page(Page::statics));
  // The broken car model costs only its own field: the other two texts on the same page still
  // decode.
  EXPECT_EQ(st.track_configuration, full);
  EXPECT_EQ(st.track, "N\xC3\xBCrburgring \xF0\x9F\x8F\x81");
  EXPECT_EQ(st.car_model, "");
}

TEST(AcPages, ShortCopiesReadAsZero) {
  const auto image = scripted_image({}, 10, 0.1);
  const auto& physics = image.page(Page::physics);
  const auto p = AcPhysics::from_raw(std::span(physics).first(20));
  EXPECT_EQ(p.packet_id, 10);
  EXPECT_EQ(p.speed_kmh, 0.0f);  // byte 28 is past the copy
  // Even with no bytes at all the car list keeps one entry.
  const auto g = AcGraphics::from_raw({});
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.car_coordinates.size(), 1u);
}

}  // namespace
