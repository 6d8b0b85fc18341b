// The content folder: discovery through a fake Steam installation, the tolerant JSON reader, car
// and track descriptions, the AI line and the setup finder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_content.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_setups.hpp"
#include "support/json.hpp"
#include "test_kit/assetto_corsa/ac_content.hpp"
#include "test_kit/system_text.hpp"
#include "test_kit/temp_dir.hpp"

namespace {

using namespace sim_bridge::ac;
namespace fs = std::filesystem;
namespace kit = test_kit::ac;

// Discovery limited to one Steam folder, with the registry off so that a real installation cannot
// change the result.
AcDiscovery steam_at(const fs::path& steam_root) {
  AcDiscovery d;
  d.steam_root = steam_root;
  d.use_registry = false;
  return d;
}

TEST(AcDiscovery, SteamLibraryListFindsTheGameInItsSecondFolder) {
  test_kit::TempDir tmp("pf-ac-steam");
  const auto lib = kit::make_fake_steam_library(tmp.path());
  EXPECT_EQ(find_ac_install_dir(steam_at(lib.steam_root)), lib.install_dir);
  // The installation's own library wins, even without "content".
  fs::create_directories(lib.steam_root / "steamapps" / "common" / "assettocorsa");
  // The search order decides, not the contents: the new folder is empty, while the second library
  // still has a complete game.
  EXPECT_EQ(find_ac_install_dir(steam_at(lib.steam_root)),
            lib.steam_root / "steamapps" / "common" / "assettocorsa");
}

TEST(AcDiscovery, FixedCandidatesNeedContentTracksAndKeepTheirOrder) {
  test_kit::TempDir tmp("pf-ac-cand");
  // Folder a has content but no tracks and is passed over. Both b and c qualify, and b wins by its
  // place in the list.
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
  fs::create_directories(a / "content");
  fs::create_directories(b / "content" / "tracks");
  fs::create_directories(c / "content" / "tracks");
  AcDiscovery d;
  d.use_registry = false;
  // A Steam folder that does not exist makes the search go on to the fixed candidates.
  d.steam_root = tmp.path() / "no-steam";
  d.candidates = {a, b, c};
  EXPECT_EQ(find_ac_install_dir(d), b);
  d.candidates = {a};
  EXPECT_FALSE(find_ac_install_dir(d));
}

TEST(AcDiscovery, RegistryAndLibraryListParsing) {
  // The value runs from the type to the end of the line, so the spaces inside "Program Files
  // (x86)" stay and the line ending goes.
  EXPECT_EQ(
      parse_reg_install_path("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam\r\n"
                             "    InstallPath    REG_SZ    C:\\Program Files (x86)\\Steam\r\n"),
      "C:\\Program Files (x86)\\Steam");
  EXPECT_FALSE(parse_reg_install_path("    InstallPath    REG_SZ      \r\n"));
  // The first InstallPath line decides. Its type is wrong, and the valid line after it is not
  // tried.
  EXPECT_FALSE(parse_reg_install_path("    InstallPath    REG_DWORD 0x1\n InstallPath REG_SZ x\n"));
  EXPECT_FALSE(parse_reg_install_path("ERROR: The system was unable to find the key"));
  const auto paths = steam_library_paths(
      "\"libraryfolders\"\n{\n  \"0\"\n  {\n    \"path\"   \"D:\\\\SteamLibrary\"\n  }\n"
      "    \"Path\"  \"E:\\\\Other\"\n    \"path\"  \"\"\n    \"path\"  \"/games/lib\n}\n");
  // The key is matched by exact case, so "Path" is skipped. Doubled backslashes stay as written in
  // the file, and a value without its closing quote runs to the end of the line.
  EXPECT_EQ(paths, (std::vector<std::string>{"D:\\\\SteamLibrary", "/games/lib"}));
}

TEST(AcDiscovery, OverrideNeedsContentElseDiscovery) {
  test_kit::TempDir tmp("pf-ac-ovr");
  const auto lib = kit::make_fake_steam_library(tmp.path());
  const auto d = steam_at(lib.steam_root);
  EXPECT_EQ(resolve_ac_content_dir(lib.install_dir.string(), d), lib.install_dir);
  fs::create_directories(tmp.path() / "empty");
  // A folder without content does not count as an override, so the answer comes from discovery.
  // The next line leaves discovery nothing to find, and the result is empty.
  EXPECT_EQ(resolve_ac_content_dir((tmp.path() / "empty").string(), d), lib.install_dir);
  EXPECT_FALSE(resolve_ac_content_dir((tmp.path() / "empty").string(), steam_at(tmp.path())));
  EXPECT_TRUE(has_content_folder(lib.install_dir));
  EXPECT_FALSE(has_content_folder(std::nullopt));
}

TEST(AcContentJson, CleaningTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A line comment goes but its newline stays. A comma is dropped when only whitespace stands
  // between it and a closing bracket; a comment in between keeps it, as in the first row, and so
  // does the end of the input. Text inside quotes keeps its slashes, commas and escapes, but loses
  // raw tabs and newlines, which JSON does not allow there.
  const Case cases[] = {
      {"{\"name\": \"x\", // comment\n}", "{\"name\": \"x\", \n}"},
      {"{\"a\": 1, // c\n \"b\": 2,\n}", "{\"a\": 1, \n \"b\": 2\n}"},
      {"{\"a\": [1, 2,\t],}", "{\"a\": [1, 2\t]}"},
      {"{\"url\": \"http://x,y\"}", "{\"url\": \"http://x,y\"}"},
      {"{/* c */\"a\":1}", "{\"a\":1}"},
      {"{/*/ still comment */\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1} /* open", "{\"a\":1} "},
      {"{\"t\": \"a\tb\nc\"}", "{\"t\": \"abc\"}"},
      {"{\"t\": \"a\\nb\\\"c\"}", "{\"t\": \"a\\nb\\\"c\"}"},
      {"[1,  ", "[1,  "},
      {"a / b", "a / b"},
      {"x //", "x "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_ac_json(c.in), c.out) << c.in;
}

TEST(AcContentJson, Windows1252AndByteOrderMark) {
  test_kit::TempDir tmp("pf-ac-json");
  const fs::path cp = tmp.path() / "cp.json", bom = tmp.path() / "bom.json",
                 bad = tmp.path() / "bad.json";
  // 0x93 and 0x94 are curly quotes in Windows-1252. 0x81 has no character there and becomes a
  // space, hence the two spaces in the expected text.
  kit::write_file(cp, "{\"name\": \"\x93Quoted\x94 \x81\"}");
  kit::write_file(bom, "\xEF\xBB\xBF{\"name\": \"x\"}");
  // A lone 0xE9 is not valid UTF-8, so the byte order mark does not help: the whole file is read
  // as Windows-1252 and the mark itself turns into three characters. They stand before the brace,
  // so the text no longer parses.
  kit::write_file(bad, "\xEF\xBB\xBF{\"name\": \"\xE9\"}");
  auto text = read_ac_json_text(cp);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"name\": \"\xE2\x80\x9CQuoted\xE2\x80\x9D  \"}");
  EXPECT_TRUE(support::json::parse(*read_ac_json_text(bom)));
  auto kept = read_ac_json_text(bad);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with("\xC3\xAF\xC2\xBB\xC2\xBF"));
  EXPECT_FALSE(support::json::parse(*kept));
  // The explicit length of 4 keeps the zero byte inside the text. 0x80 becomes the three bytes of
  // the euro sign, so the result has 6.
  EXPECT_EQ(decode_ac_json_bytes(std::string_view("a\0b\x80", 4)),
            std::string("a\0b\xE2\x82\xAC", 6));
  auto missing = read_ac_json_text(tmp.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), test_kit::missing_file_text());
}

TEST(AcMetadata, CarAndTrackDescriptions) {
  test_kit::TempDir tmp("pf-ac-meta");
  kit::AcContentSpec spec;
  spec.layout = "club";
  const auto lib = kit::make_fake_steam_library(tmp.path(), spec);
  auto car = load_car_meta(lib.install_dir, spec.car);
  ASSERT_TRUE(car);
  EXPECT_EQ(car->name, kit::kFakeCarName);
  EXPECT_EQ(car->brand, "Mazda");
  EXPECT_EQ(car->car_class, "street");

  // The layout's own description wins over the track's. Its length is a JSON number, and only a
  // string is taken.
  auto layout = load_track_meta(lib.install_dir, spec.track, "club");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->name, kit::kFakeLayoutName);
  EXPECT_EQ(layout->length, "");  // a number is not taken
  // There is no "national" layout, so the track's description answers, while the config keeps the
  // layout that was asked for.
  auto only_track = load_track_meta(lib.install_dir, spec.track, "national");
  ASSERT_TRUE(only_track);
  EXPECT_EQ(only_track->name, kit::kFakeTrackName);
  EXPECT_EQ(only_track->config, "national");
  EXPECT_EQ(only_track->length, "2507");

  const fs::path ui = lib.install_dir / "content" / "cars";
  // Without a usable name the whole description is refused, even when the JSON is valid.
  const std::pair<const char*, const char*> refused[] = {
      {"empty_name", "{\"name\": \"\"}"},
      {"no_name", "{\"brand\": \"x\"}"},
      {"empty", "{}"},
      {"array", "[\"name\"]"},
      {"broken", "{\"name\": }"},
  };
  for (auto [folder, body] : refused) {
    kit::write_file(ui / folder / "ui" / "ui_car.json", body);
    EXPECT_FALSE(load_car_meta(lib.install_dir, folder)) << folder;
  }
  EXPECT_FALSE(load_car_meta(lib.install_dir, "not_installed"));
}

TEST(AcMetadata, OnlyPlainNamesBecomePathComponents) {
  for (const char* ok : {"magione", "ks_mazda_mx5_cup", "a b", "x.y"}) {
    EXPECT_TRUE(is_plain_component(ok)) << ok;
  }
  // Each of these could leave the folder it is joined to: by a separator, by a dot name, or by a
  // colon, which names a drive on Windows.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x"}) {
    EXPECT_FALSE(is_plain_component(bad)) << bad;
  }
  // The length is given because a plain C string would end at the zero byte and be judged as "a",
  // which is accepted.
  EXPECT_FALSE(is_plain_component(std::string_view("a\0b", 3)));
}

// A fast lane file whose header can claim another number of points than it holds.
std::string fast_lane_bytes(std::int32_t version, std::int32_t count, std::size_t points) {
  auto bytes = kit::encode_fast_lane(kit::circle_fast_lane(points, 100.0), false, version);
  // The count is the second 32-bit value of the header, right after the version.
  std::memcpy(bytes.data() + 4, &count, 4);
  return bytes;
}

TEST(AcAiSpline, ErrorTable) {
  struct Case {
    std::string bytes;
    AiSplineErrorKind kind;
    std::string message;
  };
  // The header takes 16 bytes, so 15 are too few. Each point takes 20, so a file with two has 16 +
  // 2 * 20 = 56 bytes, while a claim of three needs 76. The version is checked before the count,
  // and the count before the size.
  const Case cases[] = {
      {"\x07\x00", AiSplineErrorKind::unexpected_eof, "failed to fill whole buffer"},
      {fast_lane_bytes(6, 2, 2), AiSplineErrorKind::invalid_data,
       "Unsupported AI spline version: 6 (expected 7)"},
      {fast_lane_bytes(7, 2, 2).substr(0, 15), AiSplineErrorKind::unexpected_eof,
       "failed to fill whole buffer"},
      {fast_lane_bytes(7, 0, 2), AiSplineErrorKind::invalid_data, "Invalid point count: 0"},
      {fast_lane_bytes(7, -1, 2), AiSplineErrorKind::invalid_data, "Invalid point count: -1"},
      {fast_lane_bytes(7, 100001, 2), AiSplineErrorKind::invalid_data,
       "Invalid point count: 100001"},
      {fast_lane_bytes(7, 3, 2), AiSplineErrorKind::invalid_data,
       "File too small for 3 points: 56 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_ai_spline(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  test_kit::TempDir tmp("pf-ac-ai");
  auto missing = read_ai_spline(tmp.path() / "fast_lane.ai");
  ASSERT_FALSE(missing);
  // A file that cannot be opened has its own kind and keeps the system's error code, apart from
  // errors in the contents.
  EXPECT_EQ(missing.error().kind, AiSplineErrorKind::io);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
}

TEST(AcAiSpline, PointsAndWidthsWithAndWithoutDetail) {
  // Four points on a lap of 400 are 100 apart, so the last lies at 300. That is the length
  // expected below; the way back to the start is not counted.
  const auto points = kit::circle_fast_lane(4, 400.0);
  auto with = parse_ai_spline(kit::encode_fast_lane(points, true));
  ASSERT_TRUE(with);
  ASSERT_EQ(with->points.size(), 4u);
  EXPECT_EQ(with->points[1].x, points[1].x);
  EXPECT_EQ(with->points[1].z, points[1].z);
  EXPECT_EQ(with->points[1].y, points[1].y);
  EXPECT_EQ(with->points[3].left_width, 6.0f);  // written negative
  EXPECT_EQ(with->points[3].right_width, 5.0f);
  EXPECT_EQ(with->length, 300.0f);
  EXPECT_EQ(with->version, 7);

  auto without = parse_ai_spline(kit::encode_fast_lane(points, false));
  ASSERT_TRUE(without);
  // A file without the detail section is still valid, and its widths are 0.
  EXPECT_EQ(without->points[0].left_width, 0.0f);

  // Fewer detail records than points: only the first ones get widths.
  auto bytes = kit::encode_fast_lane(points, true);
  const std::int32_t two = 2;
  // The detail count follows the header and the four points, at byte 16 + 20 * 4 = 96. Only the
  // count changes; the records behind it stay.
  std::memcpy(bytes.data() + 16 + 20 * 4, &two, 4);
  auto partial = parse_ai_spline(bytes);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->points[1].left_width, 6.0f);
  EXPECT_EQ(partial->points[2].left_width, 0.0f);
  // A truncated detail section gives no widths and no error.
  auto truncated = parse_ai_spline(kit::encode_fast_lane(points, true).substr(0, 120));
  // The cut at 120 leaves 20 bytes after the detail count, which ends at byte 100. The points lie
  // before it and are complete, so they are still returned.
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->points[0].left_width, 0.0f);
  // The largest count is accepted.
  auto big = parse_ai_spline(
      kit::encode_fast_lane(kit::circle_fast_lane(kAiSplineMaxPoints, 5000.0), false));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->points.size(), static_cast<std::size_t>(kAiSplineMaxPoints));
}

TEST(AcAiSpline, TrackPathsPreferLayoutThenTrackThenFirstSubfolder) {
  test_kit::TempDir tmp("pf-ac-paths");
  const fs::path base = tmp.path() / "content" / "tracks" / "monza";
  kit::write_file(base / "ai" / "fast_lane.ai", "x");
  // The layout has no line of its own yet, so the track's is used.
  EXPECT_EQ(ac_track_content_paths(tmp.path(), "monza", "gp"), base / "ai" / "fast_lane.ai");
  kit::write_file(base / "gp" / "ai" / "fast_lane.ai", "x");
  EXPECT_EQ(ac_track_content_paths(tmp.path(), "monza", "gp"), base / "gp" / "ai" / "fast_lane.ai");
  fs::remove(base / "ai" / "fast_lane.ai");
  // With the track's own file gone and no layout given, the search goes through the subfolders and
  // finds the one in "gp".
  EXPECT_EQ(ac_track_content_paths(tmp.path(), "monza", std::nullopt),
            base / "gp" / "ai" / "fast_lane.ai");
  // Track and layout become parts of a path, so each has to be a plain name; the last call fails
  // only because the track is not there.
  EXPECT_FALSE(ac_track_content_paths(tmp.path(), "..", std::nullopt));
  EXPECT_FALSE(ac_track_content_paths(tmp.path(), "monza", "../gp"));
  EXPECT_FALSE(ac_track_content_paths(tmp.path(), "spa", std::nullopt));
}

// Sets the file's time by hand, so that which file is newest does not depend on how fast the files
// are written.
void touch(const fs::path& p, std::chrono::seconds age) {
  kit::write_file(p, "[X]\n");
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(AcSetups, NewestIniOfTheFirstFolderThatHasOne) {
  test_kit::TempDir tmp("pf-ac-setups");
  const fs::path car = tmp.path() / "Documents" / "Assetto Corsa" / "setups" / "mx5";
  touch(car / "base.ini", std::chrono::seconds(50));
  // There is no folder for the track yet, so the search goes on to the car's own folder.
  auto found = find_latest_ac_setup_in(tmp.path(), "mx5", "magione", "club");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "base");
  touch(car / "magione" / "old.ini", std::chrono::seconds(30));
  // The extension matches in either case, and only the last one is cut off, which leaves
  // "new.race".
  touch(car / "magione" / "new.race.INI", std::chrono::seconds(10));
  // This file and the next are newer than any setup but must not win: a name that is only ".ini"
  // has no extension, and the other is not a setup.
  touch(car / "magione" / ".ini", std::chrono::seconds(1));
  touch(car / "magione" / "notes.txt", std::chrono::seconds(1));
  // The track's folder now has setups, so it is taken before the car's folder. Within it the
  // 10-second-old file beats the 30-second-old one.
  found = find_latest_ac_setup_in(tmp.path(), "mx5", "magione", "club");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "new.race");
  EXPECT_EQ(found->path, car / "magione" / "new.race.INI");
  EXPECT_FALSE(find_latest_ac_setup_in(tmp.path(), "", "magione", ""));
  // Car and track names become folders, so a name with a separator finds nothing instead of
  // leading out of the setups folder.
  EXPECT_FALSE(find_latest_ac_setup_in(tmp.path(), "../mx5", "", ""));
  EXPECT_FALSE(find_latest_ac_setup_in(tmp.path(), "mx5", "../magione", ""));
  // Without a track only the car's own folder is searched; the newer setups in "magione" below it
  // are not considered.
  EXPECT_EQ(find_latest_ac_setup_in(tmp.path(), "mx5", "", "")->name, "base");
}

}  // namespace
