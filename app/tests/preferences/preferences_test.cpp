/*
 * Checks how preferences are loaded, saved and changed one key at a time, against a real file in a
 * temporary home that each test or table case makes anew. Loading is expected to give either the
 * file's values or the complete defaults, never a mixture of good keys from a bad file. Updates
 * are checked twice, by the returned value and by loading again, so memory and disk must agree.
 * The later tests cover what surrounds a save: the log warning, the copy kept aside, the effect
 * callbacks and their behaviour when the save fails.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pacefold/preferences/preferences.hpp>
#include <support/log.hpp>
#include <support/text.hpp>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

namespace json = support::json;
using test::TempHome;

// The text must be valid JSON, because the result is dereferenced unchecked. The update table
// passes its value column through here.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Starts from the defaults, so a case names just the fields in which it differs.
Preferences with(std::function<void(Preferences&)> change) {
  Preferences p;
  change(p);
  return p;
}

// The smallest text that loads, as the other keys may be absent and then take their defaults. It
// must end with the closing brace, because the size test cuts off the last character to insert
// padding.
constexpr std::string_view kRequiredOnly =
    R"({"closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":4100})";

TEST(PreferencesFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempHome home;
  EXPECT_EQ(load_preferences(), Preferences{});
  EXPECT_FALSE(std::filesystem::exists(home.prefs_file()));
  // Only the file must be absent after a load; its folder is expected to be there.
  EXPECT_TRUE(std::filesystem::is_directory(home.prefs_file().parent_path()));
}

// The text becomes the whole file, and expected is compared as a whole, so a case also proves that
// no other field moved.
struct LoadCase {
  const char* name;
  std::string text;
  Preferences expected;
};

TEST(PreferencesFile, LoadCases) {
  // All four values differ from the defaults, which are tray, true, true and 4061. A file that was
  // wrongly rejected therefore cannot pass for one that was read.
  const Preferences required_only = with([](Preferences& p) {
    p.closeBehavior = "quit";
    p.autoUpload = false;
    p.autostart = false;
    p.viewerPort = 4100;
  });
  // One bad value rejects the whole file. With autostart null, the valid closeBehavior "quit" is
  // lost too and the result is "tray". Ports must be whole numbers that fit 16 bits, so 65536
  // fails by one and 4100.0 fails for its decimal point. Key names are matched by case, so
  // AutoUpload with a number counts as unknown and does no harm.
  const std::vector<LoadCase> cases = {
      {"only the four required keys", std::string(kRequiredOnly), required_only},
      {"missing viewerPort", R"({"closeBehavior":"quit","autoUpload":false,"autostart":false})",
       Preferences{}},
      {"autostart null",
       R"({"closeBehavior":"quit","autoUpload":false,"autostart":null,"viewerPort":1})",
       Preferences{}},
      {"duplicate key",
       R"({"closeBehavior":"quit","closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":1})",
       Preferences{}},
      {"text after the object", std::string(kRequiredOnly) + " x", Preferences{}},
      {"port with a decimal point",
       R"({"closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":4100.0})",
       Preferences{}},
      {"port above 65535",
       R"({"closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":65536})",
       Preferences{}},
      {"port 0 is accepted on load",
       R"({"closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":4100,"fh6DataOutPort":0})",
       with([&](Preferences& p) {
         // Loading is more lenient here than update_preference, which refuses 0 for the same key.
         p = required_only;
         p.fh6DataOutPort = 0;
       })},
      {"unknown keys are skipped, AutoUpload too",
       R"({"AutoUpload":123,"closeBehavior":"quit","autoUpload":false,"autostart":false,"viewerPort":4100,"x":[1]})",
       required_only},
      {"not an object", "[1,2]", Preferences{}},
      {"not UTF-8", "{\"closeBehavior\":\"\xff\"}", Preferences{}},
      {"white space around", "\n  " + std::string(kRequiredOnly) + "\n\t", required_only},
      {"every key",
       R"({"closeBehavior":"tray","autoUpload":true,"autostart":false,"viewerPort":9,"acInstallDir":"C:/AC",)"
       R"("hideEmptySessions":false,"recordReplays":true,"localApiEnabled":true,)"
       R"("experimentalSimAutoDetect":true,"fh6DataOutPort":5301})",
       Preferences{"tray", true, false, 9, "C:/AC", false, true, true, true, 5301}},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps the file of the case before from being read.
    TempHome home;
    home.write_prefs(c.text);
    EXPECT_EQ(load_preferences(), c.expected) << c.name;
  }
}

TEST(PreferencesFile, WrittenPrettyInKeyOrderAndReadBack) {
  TempHome home;
  Preferences p;
  // The value in memory is D:\Steam "AC". The backslash and both quotes each need an escape in the
  // file, so this checks writing and reading of escapes together.
  p.acInstallDir = "D:\\Steam \"AC\"";
  ASSERT_TRUE(save_preferences(p));
  // The comparison is byte for byte: two spaces of indent, the fixed key order and no line break
  // after the closing brace.
  EXPECT_EQ(test::read_file(home.prefs_file()),
            "{\n"
            "  \"closeBehavior\": \"tray\",\n"
            "  \"autoUpload\": true,\n"
            "  \"autostart\": true,\n"
            "  \"viewerPort\": 4061,\n"
            "  \"acInstallDir\": \"D:\\\\Steam \\\"AC\\\"\",\n"
            "  \"hideEmptySessions\": true,\n"
            "  \"recordReplays\": false,\n"
            "  \"localApiEnabled\": false,\n"
            "  \"experimentalSimAutoDetect\": false,\n"
            "  \"fh6DataOutPort\": 5300\n"
            "}");
  EXPECT_EQ(load_preferences(), p);
  // An unset acInstallDir is written as null and not left out, so the object has the same keys
  // whatever is set.
  EXPECT_EQ(json::to_json(to_json_value(Preferences{})),
            R"({"closeBehavior":"tray","autoUpload":true,"autostart":true,"viewerPort":4061,)"
            R"("acInstallDir":null,"hideEmptySessions":true,"recordReplays":false,)"
            R"("localApiEnabled":false,"experimentalSimAutoDetect":false,"fh6DataOutPort":5300})");
}

// The value is JSON text, so a string needs its own quotes inside the literal. The change is
// applied to fresh defaults to build the expected result, and error is looked at only when change
// is empty.
struct UpdateCase {
  const char* key;
  const char* value;
  std::function<void(Preferences&)> change;  // empty: an error is expected
  const char* error = "";
};

TEST(PreferenceUpdate, Cases) {
  // A value of the wrong type is handled by key. Switches, closeBehavior and acInstallDir accept
  // it and end at their default, so autostart "no" gives true and recordReplays "yes" gives false.
  // Ports refuse it, with two messages: 0 and 70000 are out of range, while -5, 5300.5, 5e3 and
  // quoted digits are not numbers at all. Strings for closeBehavior are kept as given, even
  // "Tray", and a folder is trimmed, with a blank one meaning unset.
  const std::vector<UpdateCase> cases = {
      {"autostart", "false", [](Preferences& p) { p.autostart = false; }},
      {"autostart", "\"no\"", [](Preferences& p) { p.autostart = true; }},
      {"autoUpload", "false", [](Preferences& p) { p.autoUpload = false; }},
      {"recordReplays", "\"yes\"", [](Preferences& p) { p.recordReplays = false; }},
      {"recordReplays", "true", [](Preferences& p) { p.recordReplays = true; }},
      {"localApiEnabled", "true", [](Preferences& p) { p.localApiEnabled = true; }},
      {"hideEmptySessions", "0", [](Preferences& p) { p.hideEmptySessions = true; }},
      {"experimentalSimAutoDetect", "true",
       [](Preferences& p) { p.experimentalSimAutoDetect = true; }},
      {"closeBehavior", "42", [](Preferences& p) { p.closeBehavior = "tray"; }},
      {"closeBehavior", "\"Tray\"", [](Preferences& p) { p.closeBehavior = "Tray"; }},
      {"acInstallDir", "\"  /games/ac \\t\"", [](Preferences& p) { p.acInstallDir = "/games/ac"; }},
      {"acInstallDir", "\"   \"", [](Preferences& p) { p.acInstallDir.reset(); }},
      {"acInstallDir", "7", [](Preferences& p) { p.acInstallDir.reset(); }},
      {"viewerPort", "4070", [](Preferences& p) { p.viewerPort = 4070; }},
      {"viewerPort", "65535", [](Preferences& p) { p.viewerPort = 65535; }},
      {"viewerPort", "70000", {}, "Viewer port must be between 1 and 65535"},
      {"viewerPort", "65536", {}, "Viewer port must be between 1 and 65535"},
      {"viewerPort", "0", {}, "Viewer port must be between 1 and 65535"},
      {"viewerPort", "-5", {}, "Viewer port must be a number"},
      {"viewerPort", "\"4061\"", {}, "Viewer port must be a number"},
      {"fh6DataOutPort", "65535", [](Preferences& p) { p.fh6DataOutPort = 65535; }},
      {"fh6DataOutPort", "0", {}, "FH6 Data Out port must be between 1 and 65535"},
      {"fh6DataOutPort", "70000", {}, "FH6 Data Out port must be between 1 and 65535"},
      {"fh6DataOutPort", "5300.5", {}, "FH6 Data Out port must be a number"},
      {"fh6DataOutPort", "5e3", {}, "FH6 Data Out port must be a number"},
      {"fh6DataOutPort", "\"5300\"", {}, "FH6 Data Out port must be a number"},
      {"fh6DataOutPort", "-1", {}, "FH6 Data Out port must be a number"},
      {"fh6DataOutPort", "null", {}, "FH6 Data Out port must be a number"},
      {"AutoUpload", "false", {}, "Unknown preference key: AutoUpload"},
  };
  for (const auto& c : cases) {
    TempHome home;
    auto result = update_preference(c.key, parse(c.value));
    const std::string label = std::string(c.key) + " = " + c.value;
    // An empty std::function converts to false, which marks the cases that must fail. They leave
    // the loop early, since there is no result to compare.
    if (!c.change) {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error(), c.error) << label;
      EXPECT_FALSE(std::filesystem::exists(home.prefs_file())) << label << ": nothing is saved";
      continue;
    }
    ASSERT_TRUE(result) << label << ": " << result.error();
    Preferences expected;
    c.change(expected);
    // The returned preferences and those loaded again from disk must both match, so neither a
    // stale return value nor a lost write can pass.
    EXPECT_EQ(*result, expected) << label;
    EXPECT_EQ(load_preferences(), expected) << label;
  }
}

TEST(PreferenceUpdate, InvalidFileIsReplacedByDefaultsWithTheOneChange) {
  TempHome home;
  // Invalid because autostart and viewerPort are missing. The two values it does hold are dropped,
  // so the result has closeBehavior "tray" and autoUpload true again.
  home.write_prefs(R"({"closeBehavior":"quit","autoUpload":false})");
  auto result = update_preference("recordReplays", true);
  ASSERT_TRUE(result);
  Preferences expected;
  expected.recordReplays = true;
  EXPECT_EQ(load_preferences(), expected);
}

// A file that cannot be read is told once in the log, naming it, and is kept aside whole as
// "preferences.json.bad" when the next save writes the defaults in its place.
TEST(PreferenceUpdate, AnUnreadableFileIsToldOnceAndKeptAside) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated", R"({"closeBehavior":"quit","autoUpload":fa)"},
      {"a required key missing", R"({"closeBehavior":"quit","autoUpload":false})"},
      {"not UTF-8", std::string(R"({"closeBehavior":"qu)") + "\xFF" + R"(it"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // The capture must stand before the first load to see its warning, and must last until the
    // message about the kept file is checked. Each case expects one warning of its own, so once
    // for the whole process would not be enough.
    support::log::Capture log;
    home.write_prefs(c.text);
    EXPECT_EQ(load_preferences(), Preferences{});
    // The second load finds the same bad file and must stay silent, which the count of one below
    // proves.
    EXPECT_EQ(load_preferences(), Preferences{});
    std::size_t warnings = 0;
    for (const auto& r : log.records()) {
      // Adds 1 for a record that meets all three conditions: level, wording and the file's path in
      // quoted form. The path is quoted by the same helper so that escaped characters still match.
      warnings += r.level == support::log::Level::Warn &&
                  r.message.find("Could not read the preferences file") != std::string::npos &&
                  r.message.find(support::text::debug_quoted(home.prefs_file().string())) !=
                      std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    ASSERT_TRUE(update_preference("recordReplays", true));
    std::filesystem::path aside = home.prefs_file();
    // This appends to the file name itself, giving preferences.json.bad; the /= operator would
    // name an entry below it.
    aside += ".bad";
    // Binary mode keeps the bytes as they are, so the copy can be compared exactly, the invalid
    // 0xFF included.
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    Preferences expected;
    expected.recordReplays = true;
    EXPECT_EQ(load_preferences(), expected);
    EXPECT_TRUE(log.contains(support::log::Level::Warn, "pacefold_lib::preferences",
                             "Kept the unreadable preferences file aside as"));
  }
}

TEST(PreferenceUpdate, SideEffectsAroundTheSave) {
  TempHome home;
  std::vector<std::string> calls;
  // The callbacks record into calls by reference, so one list shows both which effects ran and in
  // what order.
  PreferenceEffects effects{
      .apply_autostart = [&](bool on) { calls.push_back(on ? "autostart on" : "autostart off"); },
      .start_local_api = [&](bool on) { calls.push_back(on ? "api on" : "api off"); }};

  ASSERT_TRUE(update_preference("autostart", false, effects));
  ASSERT_TRUE(update_preference("localApiEnabled", true, effects));
  // The key is matched by case, so this one is unknown, and the list below shows that a refused
  // update runs no effect.
  ASSERT_FALSE(update_preference("Autostart", false, effects));
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart off", "api on"}));

  // A save that fails: autostart is still applied, the local API is not touched.
  calls.clear();
  // The folder "missing" is never created, so the save has nowhere to write and fails with the
  // system's error 2.
  const auto unwritable = home.root() / "missing" / "preferences.json";
  auto failed = update_preference_at(unwritable, "autostart", true, effects);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(update_preference_at(unwritable, "localApiEnabled", true, effects));
  // The two effects depend differently on the save: autostart runs even when it fails, while the
  // local API waits for success. Moving either call across the save would change this list.
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart on"}));
}

TEST(PreferenceUpdate, DisableRecordReplaysKeepsTheRest) {
  TempHome home;
  // Switched on first, because it is off by default and disabling it would otherwise show nothing.
  // The port of 5000 is the other setting that must survive.
  ASSERT_TRUE(update_preference("recordReplays", true));
  ASSERT_TRUE(update_preference("viewerPort", 5000));
  ASSERT_TRUE(disable_record_replays());
  Preferences expected;
  expected.viewerPort = 5000;
  EXPECT_EQ(load_preferences(), expected);
}

// Loading never fails: whatever stands under the file's name gives the defaults at once, without
// an exception, a hang or a read without end.
TEST(PreferencesFile, AnythingButASmallRegularFileGivesTheDefaults) {
  TempHome home;
  const std::string valid = std::string(kRequiredOnly);
  const auto file = home.prefs_file();
  // The folder must exist before any case can put something under the file's name.
  std::filesystem::create_directories(file.parent_path());
  using Plant = std::function<void()>;
  // Each case fails in its own way if the file is simply opened and read: a folder is no file, a
  // fifo with no writer blocks the open, and /dev/zero never reaches an end.
  const std::pair<const char*, Plant> cases[] = {
      {"folder", [&] { std::filesystem::create_directory(file); }},
#ifndef _WIN32
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
#endif
      {"over 1 MiB",
       [&] {
         // Still valid JSON, with 1048576 spaces put in before the closing brace, so its size is
         // the only reason to refuse it.
         home.write_prefs(valid.substr(0, valid.size() - 1) + std::string(1 << 20, ' ') + "}");
       }},
  };
  for (const auto& [what, plant] : cases) {
    // Clears what the case before planted. A symbolic link is removed itself and its target is
    // left alone.
    std::filesystem::remove_all(file);
    plant();
    EXPECT_EQ(load_preferences(), Preferences{}) << what;
  }
  std::filesystem::remove_all(file);
  // The same padding with only 1000 spaces must load, which shows that the spaces are not what
  // refused the large file. "quit" differs from the default "tray", so it can only have come from
  // the file.
  home.write_prefs(valid.substr(0, valid.size() - 1) + std::string(1000, ' ') + "}");
  EXPECT_EQ(load_preferences().closeBehavior, "quit") << "a padded small file still loads";
}

}  // namespace
}  // namespace pacefold
