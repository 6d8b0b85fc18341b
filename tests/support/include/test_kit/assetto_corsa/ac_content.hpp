// A fake Steam installation holding Assetto Corsa's content folder, as the game's content authors
// write it: a Steam library list with two library folders (the game in the second), a car's
// "ui_car.json" saved in Windows-1252 with comments and trailing commas, track descriptions with
// and without layout, the AI line "fast_lane.ai" and a saved car setup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_kit::ac {

struct FastLanePoint {
  float x = 0, y = 0, z = 0, distance = 0;
  float left = 0, right = 0;  // edge distances, written as the game does (left negative)
};

// "fast_lane.ai" bytes: version, count, two unused words, the points and, with `detail`, the
// detail count and one 72-byte record per point.
std::string encode_fast_lane(const std::vector<FastLanePoint>& points, bool detail,
                             std::int32_t version = 7);
// `n` points round a circle of that length, edges 6 m and 5 m away.
std::vector<FastLanePoint> circle_fast_lane(std::size_t n, double length_m);

struct AcContentSpec {
  std::string car = "ks_mazda_mx5_cup";
  std::string track = "magione";
  std::string layout;  // empty: a single-layout track
  std::string setup_name = "pacefold_race";
  std::size_t ai_points = 64;
  bool ai_detail = true;
};

struct FakeSteamLibrary {
  std::filesystem::path home;         // stands for $HOME (the Steam installation is .steam/steam)
  std::filesystem::path steam_root;   // home/.steam/steam
  std::filesystem::path library;      // the second library folder, which holds the game
  std::filesystem::path install_dir;  // library/steamapps/common/assettocorsa
  std::filesystem::path profile;      // stands for USERPROFILE
  std::filesystem::path setup_file;
  std::filesystem::path fast_lane;
};

// The car name written in Windows-1252 as “Cup” with curly quotes (bytes 0x93 and 0x94); this is
// its UTF-8 form.
inline constexpr std::string_view kFakeCarName =
    "Mazda MX-5 \xE2\x80\x9C"
    "Cup\xE2\x80\x9D";
inline constexpr std::string_view kFakeTrackName = "Autodromo dell'Umbria";
inline constexpr std::string_view kFakeLayoutName = "Magione Club";

FakeSteamLibrary make_fake_steam_library(const std::filesystem::path& root,
                                         const AcContentSpec& spec = {});

void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace test_kit::ac
