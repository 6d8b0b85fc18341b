/*
 * Checks the basic life of a named shared-memory object kept as a file: naming, creation,
 * read-only opening, size checks, moving, removal and reading across processes. Tests create an
 * object through the platform call and then open it again by name, or change its file through the
 * path that shared_memory_path gives. The names are unique per test and removed in TearDown,
 * because the folder outlives the process. In the cross-process test the reader must wait for the
 * child's signal before it opens the mapping.
 */
#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using platform::ErrorKind;

struct NameCase {
  const char* name;
  // The test branches on this pointer before using it, since adding a null pointer to a string is
  // undefined behaviour.
  const char* file;  // expected file name in the folder; nullptr when invalid
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class SharedMemoryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SharedMemoryName, MapsToAFileInTheFolder) {
  const auto& c = GetParam();
  auto path = platform::shared_memory_path(c.name);
  if (c.file == nullptr) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, ErrorKind::invalid_argument);
  } else {
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, platform::shared_memory_folder() + "/" + c.file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SharedMemoryName,
    ::testing::Values(NameCase{"Local\\acpmf_physics", "acpmf_physics"},
                      NameCase{"Global\\IRSDKMemMapFileName", "IRSDKMemMapFileName"},
                      NameCase{"$rFactor2SMMP_Telemetry$", "$rFactor2SMMP_Telemetry$"},
                      NameCase{"LMU_Data", "LMU_Data"}, NameCase{"Local\\a/b\\c", "a_b_c"},
                      NameCase{"local\\kept", "local_kept"},     // prefixes are exact
                      NameCase{"Local\\Global\\x", "Global_x"},  // only one prefix goes
                      NameCase{"..", nullptr}, NameCase{"Local\\", nullptr}, NameCase{"", nullptr},
                      NameCase{"Local\\.", nullptr}));

TEST(SharedMemoryFolder, FollowsTheEnvironment) {
  const char* before = std::getenv("PACEFOLD_SHM_DIR");
  ASSERT_EQ(before, nullptr) << "test expects the default folder";
  EXPECT_EQ(platform::shared_memory_folder(), "/dev/shm");
  auto dir = std::filesystem::temp_directory_path() / test_kit::unique_name("pf-shm");
  std::filesystem::create_directories(dir);
  ::setenv("PACEFOLD_SHM_DIR", dir.c_str(), 1);
  auto created = platform::create_or_open("Local\\moved", 64);
  ::unsetenv("PACEFOLD_SHM_DIR");
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(std::filesystem::exists(dir / "moved"));
  std::filesystem::remove_all(dir);
}

// Holds the object's name for one test and removes it afterwards, even when an ASSERT ended the
// test early.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)platform::remove_shared_memory(name); }
  std::string name = test_kit::unique_name("Local\\pf_shm");
};

TEST_F(SharedMemoryTest, AbsentObjectIsNotFound) {
  auto view = platform::open_readonly(name, 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::not_found);
  EXPECT_NE(view.error().text.find("does not exist"), std::string::npos);
}

TEST_F(SharedMemoryTest, CreateReportsWhetherItExistedAndNeverShrinks) {
  auto first = platform::create_or_open(name, 4096);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->existed);
  // New objects start zeroed, as the lock words of a fresh lock mapping must.
  for (std::byte b : first->view.bytes()) ASSERT_EQ(b, std::byte{0});
  // Marks a byte beyond the 8 bytes requested next, so that a shrink or a second zeroing would be
  // seen.
  first->view.writable_bytes()[100] = std::byte{0x5A};

  auto second = platform::create_or_open(name, 8);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->existed);
  EXPECT_EQ(second->view.size(), 8u);
  // Asking for 4096 bytes doubles as the check on length: had the 8-byte request cut the file,
  // this open would fail as too small.
  auto whole = platform::open_readonly(name, 4096);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->size(), 4096u);
  EXPECT_EQ(whole->data()[100], std::byte{0x5A});
  EXPECT_FALSE(whole->writable());
  EXPECT_EQ(whole->writable_data(), nullptr);
}

// A mapping shorter than the reader needs must be an error value, never a SIGBUS on access.
TEST_F(SharedMemoryTest, ShortObjectIsAnErrorNotAFault) {
  auto created = platform::create_or_open(name, 8192);
  ASSERT_TRUE(created);
  auto path = platform::shared_memory_path(name);
  ASSERT_EQ(::truncate(path->c_str(), 100), 0);  // another game version, or a writer mid-setup

  // The size is compared when the object is opened, so the caller gets an error value before there
  // is any view to read from.
  auto view = platform::open_readonly(name, 324'820);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::too_small);
  EXPECT_EQ(view.error().text,
            "shared memory \"" + name + "\" is 100 bytes, smaller than the 324820 bytes needed");

  auto exact = platform::open_readonly(name, 100);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), 100u);  // the real length, all of it readable
  EXPECT_EQ(exact->data()[99], std::byte{0});
}

// Even with a minimum of 0 an empty file cannot give a view, because a mapping needs at least one
// byte.
TEST_F(SharedMemoryTest, EmptyObjectIsTooSmall) {
  auto path = platform::shared_memory_path(name);
  int fd = ::open(path->c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto view = platform::open_readonly(name, 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::too_small);
}

TEST_F(SharedMemoryTest, ViewsReleaseTheirDescriptors) {
  ASSERT_TRUE(platform::create_or_open(name, 64));
  auto count_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  // Counted after the object is created and its temporary view is gone, so only the 50 views below
  // can change the number.
  const auto before = count_fds();
  {
    std::vector<platform::SharedMemory> views;
    for (int i = 0; i < 50; ++i) views.push_back(*platform::open_readonly(name, 64));
  }
  EXPECT_EQ(count_fds(), before);
}

// A game that quits removes its names; a reader's mapped view stays readable until it lets go.
TEST_F(SharedMemoryTest, RemovedNameKeepsMappedViewsValid) {
  auto created = platform::create_or_open(name, 4096);
  ASSERT_TRUE(created);
  // The last byte of the mapping is marked, to show that the view still reaches its full length
  // after the name is removed.
  created->view.writable_bytes()[4095] = std::byte{7};
  auto view = platform::open_readonly(name, 4096);
  ASSERT_TRUE(view);
  ASSERT_TRUE(platform::remove_shared_memory(name));
  ASSERT_TRUE(platform::remove_shared_memory(name));  // already gone is fine
  EXPECT_EQ(view->data()[4095], std::byte{7});
  // New opens go by name and fail at once, while the view opened earlier keeps working.
  EXPECT_EQ(platform::open_readonly(name).error().kind, ErrorKind::not_found);
}

TEST_F(SharedMemoryTest, MovedViewOwnsTheMapping) {
  auto created = platform::create_or_open(name, 64);
  ASSERT_TRUE(created);
  // After this move only the new object may release the mapping; the old one reports itself
  // invalid, so its destructor has nothing left to unmap.
  platform::SharedMemory moved = std::move(created->view);
  EXPECT_FALSE(created->view.valid());
  ASSERT_TRUE(moved.valid());
  moved.writable_bytes()[0] = std::byte{1};
  moved.reset();
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(moved.size(), 0u);
}

// A forked "game" creates and fills the mapping; this process reads what it wrote.
TEST_F(SharedMemoryTest, ReaderSeesAnotherProcesssWrites) {
  test_kit::Forked game([&](const test_kit::Forked::Channel& ch) {
    test_kit::Publisher pub;
    auto bytes = pub.add_mapping(name, 324'820);
    if (!bytes) return 1;
    // Each byte is its index modulo 251, so the reader can work out the expected value alone:
    // index 1994 must hold 1994 % 251 = 237.
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = std::byte(i % 251);
    ch.notify();
    ::pause();  // keeps the objects until killed
    return 0;
  });
  // Returns once the child has filled the mapping; opening earlier could find no object or one
  // still being written.
  ASSERT_TRUE(game.wait_ready());
  auto view = platform::open_readonly(name, 324'820);
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(view->size(), 324'820u);
  for (std::size_t i = 0; i < view->size(); i += 997) {
    ASSERT_EQ(view->data()[i], std::byte(i % 251)) << i;
  }
}

}  // namespace
