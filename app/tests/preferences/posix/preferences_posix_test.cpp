// POSIX only: a forked writer killed by SIGKILL mid-save, and the umask, which Windows has no form
// of.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <pacefold/preferences/preferences.hpp>

#include "lib/test_env.hpp"

namespace pacefold {
namespace {

using test::TempHome;

TEST(PreferencesFile, WriterKilledBeforeRenameLeavesTheOldFile) {
  TempHome home;
  Preferences old_prefs;
  old_prefs.autoUpload = false;
  old_prefs.autostart = false;
  ASSERT_TRUE(save_preferences(old_prefs));
  const std::string before = test::read_file(home.prefs_file());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Preferences next;  // defaults: autoUpload and autostart back on
    (void)save_preferences_to(home.prefs_file(), next, [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test::read_file(home.prefs_file()), before);
  EXPECT_EQ(load_preferences(), old_prefs);
  // The next save replaces the leftover temporary file's purpose and succeeds.
  ASSERT_TRUE(update_preference("recordReplays", true));
  EXPECT_TRUE(load_preferences().recordReplays);
  EXPECT_FALSE(load_preferences().autoUpload);
}

TEST(PreferencesFile, FolderAndFileAreTheUsersAloneWhateverTheUmask) {
  TempHome home;
  const mode_t before = ::umask(0);
  auto saved = save_preferences(Preferences{});
  ::umask(before);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(std::filesystem::status(home.prefs_file().parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(home.prefs_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace pacefold
