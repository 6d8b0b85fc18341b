/*
 * Checks the search for the newest car setup on disk. The snapshot supplies both parts of the
 * folder, the user data path and the player's vehicle name, and the tests build a matching tree in
 * the temporary directory. The vehicle name becomes part of a path, so names that could lead
 * elsewhere must be refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "lmu_test_support.hpp"
#include "sim_bridge/adapters/lmu/lmu_setups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sim_bridge::lmu;
using namespace test_kit::lmu;

// The root's name holds the process id and test name, so tests running in parallel do not share
// files.
class LmuSetupScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pf-lmu-setups-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Settings" / "Pacefold #1");
  }
  void TearDown() override { fs::remove_all(root_); }

  void touch(const std::string& name, int minutes) {
    const fs::path p = root_ / "Settings" / "Pacefold #1" / name;
    std::ofstream(p) << "x";
    // Times are set explicitly, as files written in quick succession could get equal ones.
    fs::last_write_time(
        p, fs::file_time_type(std::chrono::hours(1000)) + std::chrono::minutes(minutes));
  }

  LmuSnapshot snapshot(const std::string& vehicle) {
    LmuImage img = lmu_test::image_with_cars(1, 0);
    img.put_text(gen::user_data, 260, root_.string());
    img.put_text(LmuImage::scoring(0) + sc::vehicle_name, 64, vehicle);
    return lmu_test::snapshot_of(img);
  }

  fs::path root_;
};

// The newest entry, ".svm", has no name before the extension and "c.txt" is another type, so
// "B.SVM" wins with its case kept.
TEST_F(LmuSetupScan, NewestSvmIgnoringCase) {
  touch("a.svm", 0);
  touch("B.SVM", 5);
  touch("c.txt", 10);
  touch(".svm", 20);
  const auto setup = lmu_scan_setups(*snapshot("Pacefold #1"));
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->name, "B");
  EXPECT_EQ(setup->path, root_ / "Settings" / "Pacefold #1" / "B.SVM");
}

TEST_F(LmuSetupScan, NothingWithoutFolderPlayerOrSetups) {
  EXPECT_FALSE(lmu_scan_setups(*snapshot("Pacefold #1")));  // folder without .svm
  EXPECT_FALSE(lmu_scan_setups(*snapshot("Other Car")));    // no folder
  EXPECT_FALSE(lmu_scan_setups(*snapshot("")));
  EXPECT_FALSE(lmu_scan_setups(*lmu_test::snapshot_of(lmu_test::image_with_cars(1, -1))));
}

TEST_F(LmuSetupScan, VehicleNameFromSharedMemoryMustBeOnePlainComponent) {
  // A folder the name would reach by climbing out of Settings.
  fs::create_directories(root_ / "escape");
  // A real setup file, so following "../escape" would find something and fail the test.
  std::ofstream(root_ / "escape" / "stolen.svm") << "x";
  for (const char* name : {"..", "../escape", "..\\escape", "a/b", "C:evil", "."}) {
    EXPECT_FALSE(lmu_scan_setups(*snapshot(name))) << name;
    EXPECT_FALSE(is_plain_path_component(name)) << name;
  }
  EXPECT_TRUE(is_plain_path_component("Pacefold #1"));
}

}  // namespace
