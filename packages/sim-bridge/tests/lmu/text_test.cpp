/*
 * Checks how raw Le Mans Ultimate text becomes names that can be shown. Fixed-size character
 * fields are first decoded and trimmed, then unusable names are refused. File names are reduced to
 * a lookup key, and the JSON lookup table is stored under the same kind of key, so both sides must
 * normalise alike. The last tests cover the order in which the possible sources of a vehicle name
 * and a car id are tried.
 */
#include <gtest/gtest.h>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_text.hpp"

namespace {

using namespace sim_bridge::lmu;

TEST(LmuFixedText, StopsAtNulTakesAllBytesWithoutOneTrimsAndReplacesInvalidUtf8) {
  // The array has no terminating NUL, so decoding has to stop at the array's own size of 32.
  char full[32];
  std::memset(full, 'A', sizeof(full));
  EXPECT_EQ(fixed_cstr_to_string(full), std::string(32, 'A'));

  char padded[16] = "  Oreca\0junk";
  EXPECT_EQ(fixed_cstr_to_string(padded), "Oreca");

  char blanks[8];
  std::memset(blanks, ' ', sizeof(blanks));
  EXPECT_EQ(fixed_cstr_to_string(blanks), "");

  // The byte FF cannot occur in UTF-8 and turns into U+FFFD, encoded as EF BF BD. The expected
  // literal is split because "b" would otherwise be read as part of the hex escape.
  char bad[8] = {'a', static_cast<char>(0xFF), 'b', 0};
  EXPECT_EQ(fixed_cstr_to_string(bad),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(LmuCleanVehicleName, RejectsUnusableNames) {
  EXPECT_EQ(clean_vehicle_name("  Oreca 07 "), "Oreca 07");
  // Control characters count as unusable, including U+0085 (C2 85), and so does U+FFFD, the mark
  // that decoding leaves for a broken byte.
  for (const char* rejected :
       {"", "   ", "unknown", "UNKNOWN", "Un\x01known", "a\tb", "x\xEF\xBF\xBDy",
        "a\xC2\x85"
        "b"}) {
    EXPECT_FALSE(clean_vehicle_name(rejected)) << rejected;
  }
}

struct KeyCase {
  const char* text;
  const char* key;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class LmuLookupKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LmuLookupKey, NormalisesFoldersQuotesSuffixAndCase) {
  EXPECT_EQ(vehicle_lookup_key(GetParam().text), GetParam().key);
}

// The first case loses its folders, then its suffix, and is put in upper case. The suffix goes as
// ".VEH" or ".veh", but the mixed ".Veh" stays. "a/.." has no file name at its end, so the whole
// text is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, LmuLookupKey,
    ::testing::Values(KeyCase{"C:\\Games\\LMU\\Vehicles\\Oreca07.VEH", "ORECA07"},
                      KeyCase{"oreca07.veh", "ORECA07"}, KeyCase{" \"oreca07\" ", "ORECA07"},
                      KeyCase{"Cars/Oreca07.Veh", "ORECA07.VEH"}, KeyCase{"folder/", "FOLDER"},
                      KeyCase{"a/..", "A/.."}, KeyCase{"", ""}));

TEST(LmuVehicleLookup, ParsesObjectsOfStringsAndRefusesAnythingElse) {
  // Three of the six entries have unusable values and are dropped. "dup.veh" and "DUP" share the
  // key DUP, where the later entry wins, so two remain.
  auto map = parse_vehicle_lookup(
      R"({"C:\\Games\\LMU\\Vehicles\\Oreca07.VEH": "Oreca 07", "blank": " ", "caps": "UNKNOWN",
          "tab": "a\tb", "dup.veh": "First", "DUP": "Second"})");
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("ORECA07"), "Oreca 07");
  EXPECT_EQ(map->at("DUP"), "Second");

  EXPECT_TRUE(parse_vehicle_lookup(" {} ")->empty());
  // A wrong top-level type, a value that is not a string, text after the object and a cut-off
  // object each refuse the whole input.
  for (const char* bad : {"[]", R"({"a": 1})", R"({"a": "b"} x)", "{"}) {
    EXPECT_FALSE(parse_vehicle_lookup(bad)) << bad;
  }
}

TEST(LmuVehicleName, ModelWinsThenLookupThenFallback) {
  VehicleLookup lookup;
  LmuTelemetryEntry t{};
  std::strcpy(t.model, "Pacefold P1");
  EXPECT_EQ(lmu_vehicle_name(lookup, &t, "oreca07.veh"), "Pacefold P1");

  // A model of "unknown" counts as no name, and the lookup is still empty, so the fixed fallback
  // is used.
  std::strcpy(t.model, "unknown");
  EXPECT_EQ(lmu_vehicle_name(lookup, &t, "oreca07.veh"), "Le Mans Ultimate Vehicle");
  (*lookup.lock())->emplace("ORECA07", "Oreca 07");
  // The quoted name is normalised to ORECA07 before the search, so it finds the entry just added.
  EXPECT_EQ(lmu_vehicle_name(lookup, &t, "\"oreca07\""), "Oreca 07");
  EXPECT_EQ(lmu_vehicle_name(lookup, nullptr, "other.veh"), "Le Mans Ultimate Vehicle");
}

TEST(LmuCarId, FirstUsableOfFileNameAndModel) {
  EXPECT_EQ(lmu_car_id("", "Pacefold #1   ", "P1"), "Pacefold #1");
  EXPECT_EQ(lmu_car_id("PF.veh", "x", "y"), "PF.veh");
  EXPECT_FALSE(lmu_car_id("", "unknown", ""));
}

}  // namespace
