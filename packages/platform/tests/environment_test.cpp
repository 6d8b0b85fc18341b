/*
 * Checks that environment variables and known-folder overrides take effect at once and can be
 * undone. Both tests change state of the whole process, so each one ends by removing what it set.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/known_folders.hpp"

namespace {

TEST(Environment, SetReadAndRemoveAsTheCRuntimeSeesThem) {
  constexpr const char* kName = "PF_ENVIRONMENT_TEST_VARIABLE";
  // The variable might be inherited from the shell; removing it first gives a known start.
  platform::remove_environment_variable(kName);
  EXPECT_FALSE(platform::environment_variable(kName));
  // The two escaped bytes are one non-ASCII character in UTF-8, which must survive the round trip.
  platform::set_environment_variable(kName, "a value \xC3\xA9");
  EXPECT_EQ(platform::environment_variable(kName), "a value \xC3\xA9");
  ASSERT_NE(std::getenv(kName), nullptr);  // what libraries that read getenv get
  platform::set_environment_variable(kName, "second");
  EXPECT_EQ(platform::environment_variable(kName), "second");
  platform::remove_environment_variable(kName);
  EXPECT_FALSE(platform::environment_variable(kName));
  EXPECT_EQ(std::getenv(kName), nullptr);
}

TEST(KnownFolderOverride, StandsInUntilTakenBack) {
  // The system may have no such folder, so the result is kept whole and a failure must come back
  // as a failure.
  const auto system = platform::known_folder(platform::KnownFolder::roaming_app_data);
  const std::filesystem::path stand_in = std::filesystem::temp_directory_path() / "pf-roaming";
  platform::override_known_folder(platform::KnownFolder::roaming_app_data, stand_in);
  EXPECT_EQ(platform::known_folder(platform::KnownFolder::roaming_app_data), stand_in);
  // The other folders keep the system's answer.
  EXPECT_NE(platform::known_folder(platform::KnownFolder::documents), stand_in);
  // The checks above are EXPECTs, so a failed one still reaches this line and the override does
  // not leak.
  platform::override_known_folder(platform::KnownFolder::roaming_app_data, std::nullopt);
  const auto again = platform::known_folder(platform::KnownFolder::roaming_app_data);
  ASSERT_EQ(again.has_value(), system.has_value());
  if (system) {
    EXPECT_EQ(*again, *system);
  }
}

}  // namespace
