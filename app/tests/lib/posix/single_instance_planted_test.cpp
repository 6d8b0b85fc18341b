// POSIX only: the planted folder belongs to another user (uid 65534), which only root can make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <pacefold/lib/single_instance.hpp>
#include <shell/builder.hpp>
#include <shell/headless.hpp>
#include <string>
#include <support/log.hpp>
#include <vector>

#include "lib/test_env.hpp"
#include "test_kit/forked.hpp"

namespace pacefold {
namespace {

// Someone else made the socket's folder: single instance is off, and the log says so as an error.
TEST(SingleInstanceListener, FolderOfAnotherUserIsALoggedError) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempHome home;
  const auto folder = home.root() / "planted";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_EQ(::chown(folder.c_str(), test_kit::kOtherUid, test_kit::kOtherUid), 0);
  support::log::Capture capture;
  SingleInstanceOptions options;
  options.key = "io.pacefold.planted-" + std::to_string(::getpid());
  options.folder = folder;
  shell::Builder b;
  b.plugin(single_instance_plugin(
      [](const shell::AppHandle&, const std::vector<std::string>&, const std::string&) {},
      options));
  b.engine(std::make_shared<shell::HeadlessEngine>());
  b.runtime({.threads = 1});
  auto built = b.build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(capture.contains(support::log::Level::Error, "pacefold_lib",
                               "Single instance unavailable: pipe folder " + folder.string() +
                                   " is not a private folder of this user"));
  built->shutdown();
}

}  // namespace
}  // namespace pacefold
