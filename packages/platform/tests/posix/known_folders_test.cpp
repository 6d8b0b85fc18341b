/*
 * Checks how known folders are resolved from environment variables on POSIX systems: a folder's
 * own XDG variable first, then a default path under HOME, and an error when neither is there. The
 * fixture records the variables before each test and puts them back afterwards, so the tests may
 * change them freely.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using platform::KnownFolder;

// Saves and restores the variables a case touches, so cases do not leak into each other.
class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = std::getenv(v);
      // The text is copied because a later setenv can invalidate the pointer from getenv. nullopt
      // keeps "unset" apart from "set but empty", which TearDown must restore differently.
      saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A test that changes another variable must add it here, or the change outlives the test.
  static constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                          "XDG_DOCUMENTS_DIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KnownFolders, FollowTheXdgVariablesThenHome) {
  struct Case {
    KnownFolder folder;
    const char* variable;
    const char* value;  // nullptr: unset
    const char* expected;
  };
  // Relative and empty values are ignored as if unset, so "relative/data" leads to the default
  // under HOME.
  const Case cases[] = {
      {KnownFolder::roaming_app_data, "XDG_DATA_HOME", "/t/data", "/t/data"},
      {KnownFolder::roaming_app_data, "XDG_DATA_HOME", nullptr, "/home/racer/.local/share"},
      {KnownFolder::roaming_app_data, "XDG_DATA_HOME", "relative/data", "/home/racer/.local/share"},
      {KnownFolder::roaming_app_data, "XDG_DATA_HOME", "", "/home/racer/.local/share"},
      {KnownFolder::settings, "XDG_CONFIG_HOME", "/t/config", "/t/config"},
      {KnownFolder::settings, "XDG_CONFIG_HOME", nullptr, "/home/racer/.config"},
      {KnownFolder::documents, "XDG_DOCUMENTS_DIR", "/t/docs", "/t/docs"},
      {KnownFolder::documents, "XDG_DOCUMENTS_DIR", nullptr, "/home/racer/Documents"},
  };
  ::setenv("HOME", "/home/racer", 1);
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(c.variable, c.value, 1);
    } else {
      ::unsetenv(c.variable);
    }
    auto path = platform::known_folder(c.folder);
    ASSERT_TRUE(path) << c.variable;
    EXPECT_EQ(path->string(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST_F(KnownFolders, FailWithoutHome) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // XDG_DATA_HOME had to go as well, since an absolute path there would give an answer without
  // HOME.
  auto path = platform::known_folder(KnownFolder::roaming_app_data);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, platform::ErrorKind::not_found);
}

}  // namespace
