/*
 * Builds a folder tree on disk that looks like a Steam library with Assetto Corsa content, for
 * tests to read. make_fake_steam_library lays out the library list, the car and track
 * descriptions, the racing line and a setup, and returns their paths. The racing line comes from
 * circle_fast_lane and is turned into binary form by encode_fast_lane before being written.
 */
#include "test_kit/assetto_corsa/ac_content.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace test_kit::ac {
namespace fs = std::filesystem;
namespace {

// Copies the value in the machine's own byte order. The type sets the width, so callers cast
// counts to 32 bits first.
template <class T>
void append(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

// A 16-byte header (version, count, two zeros) is followed by 20 bytes for each point. With detail
// come a second count and 72 bytes for each point: two points take 56 bytes without it and 56 + 4
// + 144 = 204 with it.
std::string encode_fast_lane(const std::vector<FastLanePoint>& points, bool detail,
                             std::int32_t version) {
  std::string out;
  append(out, version);
  append(out, static_cast<std::int32_t>(points.size()));
  append(out, std::int32_t{0});
  append(out, std::int32_t{0});
  for (std::size_t i = 0; i < points.size(); ++i) {
    append(out, points[i].x);
    append(out, points[i].y);
    append(out, points[i].z);
    append(out, points[i].distance);
    append(out, static_cast<std::int32_t>(i));
  }
  if (!detail) return out;
  append(out, static_cast<std::int32_t>(points.size()));
  for (const auto& p : points) {
    // The record is 18 floats, zero except for the two side distances at indexes 5 and 6.
    float record[18] = {};
    record[5] = p.left;
    record[6] = p.right;
    for (float f : record) append(out, f);
  }
  return out;
}

// Points are evenly spaced and the start is not repeated at the end: n = 4 over 100 m gives
// distances 0, 25, 50 and 75. With n = 0 the loop never runs, so nothing is divided by zero.
std::vector<FastLanePoint> circle_fast_lane(std::size_t n, double length_m) {
  std::vector<FastLanePoint> points;
  const double r = length_m / (2.0 * std::numbers::pi);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    points.push_back(
        {static_cast<float>(r * std::cos(a)), 12.0f, static_cast<float>(r * std::sin(a)),
         static_cast<float>(length_m * static_cast<double>(i) / static_cast<double>(n)), -6.0f,
         5.0f});
  }
  return points;
}

// Missing parent folders are created and an old file is replaced. Binary mode keeps the bytes and
// line endings as given.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

FakeSteamLibrary make_fake_steam_library(const fs::path& root, const AcContentSpec& spec) {
  FakeSteamLibrary lib;
  lib.home = root / "home";
  lib.steam_root = lib.home / ".steam" / "steam";
  const fs::path first = root / "SteamLibrary1";
  // The game goes into the second library, so a reader that looks only in the first one listed
  // finds an empty common folder.
  lib.library = root / "SteamLibrary2";
  lib.install_dir = lib.library / "steamapps" / "common" / "assettocorsa";
  lib.profile = root / "profile";
  fs::create_directories(first / "steamapps" / "common");
  write_file(lib.steam_root / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + first.string() +
                 "\"\n\t\t\"label\"\t\t\"\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                 lib.library.string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"244210\"\t\t\"12345\"\n\t\t}\n\t}\n}\n");

  const fs::path content = lib.install_dir / "content";
  // Windows-1252: 0x93 and 0x94 are the curly double quotes.
  write_file(content / "cars" / spec.car / "ui" / "ui_car.json",
             "{\r\n  \"name\": \"Mazda MX-5 \x93"
             "Cup\x94\", // shown in the car list\r\n"
             "  \"brand\": \"Mazda\",\r\n  /* class as the launcher groups it */\r\n"
             "  \"class\": \"street\",\r\n  \"tags\": [\"#Cup\", \"rwd\",],\r\n}\r\n");
  const fs::path ui = content / "tracks" / spec.track / "ui";
  // This JSON has a trailing comma and its length is a quoted string, while the layout's file
  // below has a plain number; a reader must cope with both.
  write_file(ui / "ui_track.json",
             "{\n  \"name\": \"" + std::string(kFakeTrackName) +
                 "\",\n  \"country\": \"Italy\",\n  \"length\": \"2507\",\n}\n");
  // Without a layout the racing line sits in the track's own ai folder; with one, it sits a level
  // deeper in the layout's folder. The setups path below follows the same pattern.
  fs::path ai_folder = content / "tracks" / spec.track;
  if (!spec.layout.empty()) {
    write_file(ui / spec.layout / "ui_track.json",
               "{\n  \"name\": \"" + std::string(kFakeLayoutName) +
                   "\",\n  \"country\": \"Italy\",\n  \"length\": 1800,\n}\n");
    ai_folder /= spec.layout;
  }
  lib.fast_lane = ai_folder / "ai" / "fast_lane.ai";
  write_file(lib.fast_lane,
             encode_fast_lane(circle_fast_lane(spec.ai_points, 2507.0), spec.ai_detail));

  fs::path setups = lib.profile / "Documents" / "Assetto Corsa" / "setups" / spec.car / spec.track;
  if (!spec.layout.empty()) setups /= spec.layout;
  lib.setup_file = setups / (spec.setup_name + ".ini");
  write_file(lib.setup_file, "[FRONT_BIAS]\nVALUE=62\n[FUEL]\nVALUE=30\n");
  return lib;
}

}  // namespace test_kit::ac
