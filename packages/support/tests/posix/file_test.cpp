#include "support/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::file::FileError;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("pf_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    ::umask(saved_umask);
    fs::remove_all(root);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root;
  mode_t saved_umask = ::umask(022);
};

// Whatever stands under the name, the read ends at once: a FIFO's open would wait for a writer,
// /dev/zero would feed a reader for ever.
TEST_F(FileTest, ReadsOnlyRegularFilesAndOnlyUpToTheBound) {
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_directory(root / "folder");
  fs::create_symlink("/dev/zero", root / "zero");
  write(root / "exact", std::string(1024, 'x'));
  write(root / "over", std::string(1025, 'x'));
  struct Case {
    const char* file;
    FileError::Kind kind;
  };
  for (const Case c :
       {Case{"fifo", FileError::Kind::not_regular}, Case{"folder", FileError::Kind::not_regular},
        Case{"zero", FileError::Kind::not_regular}, Case{"over", FileError::Kind::too_large},
        Case{"missing", FileError::Kind::not_found}}) {
    auto read = support::file::read_regular_file(root / c.file, 1024);
    ASSERT_FALSE(read) << c.file;
    EXPECT_EQ(read.error().kind, c.kind) << c.file << ": " << read.error().text;
  }
  auto exact = support::file::read_regular_file(root / "exact", 1024);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), 1024u);
  EXPECT_EQ(support::file::read_regular_file(root / "missing", 1).error().text,
            "No such file or directory (os error 2)");
}

TEST_F(FileTest, WritesAreTheUsersAloneAndNeverWaitOnAFifo) {
  ::umask(0);
  auto fd = support::file::open_private_for_write(root / "new.bin");
  ASSERT_TRUE(fd) << fd.error().text;
  ASSERT_EQ(::write(*fd, "abc", 3), 3);
  ::close(*fd);
  EXPECT_EQ(mode_of(root / "new.bin"), 0600u);

  write(root / "old.bin", "old");
  fs::permissions(root / "old.bin", fs::perms(0666));
  auto appended = support::file::open_private_for_write(root / "old.bin", true);
  ASSERT_TRUE(appended) << appended.error().text;
  ASSERT_EQ(::write(*appended, "+", 1), 1);
  ::close(*appended);
  EXPECT_EQ(mode_of(root / "old.bin"), 0600u);
  std::ifstream in(root / "old.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old+");

  // Without a reader a blocking open would wait; with one, it would write into a pipe.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto lonely = support::file::open_private_for_write(root / "fifo");
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().kind, FileError::Kind::not_regular);
  const int reader = ::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_by_someone = support::file::open_private_for_write(root / "fifo", true);
  ::close(reader);
  ASSERT_FALSE(read_by_someone);
  EXPECT_EQ(read_by_someone.error().kind, FileError::Kind::not_regular);
}

TEST_F(FileTest, NewFoldersAreTheUsersAloneExistingOnesStayAsTheyAre) {
  fs::create_directory(root / "shared");
  fs::permissions(root / "shared", fs::perms(0755));
  ::umask(0);
  ASSERT_TRUE(support::file::create_private_folders(root / "shared" / "a" / "b"));
  EXPECT_EQ(mode_of(root / "shared"), 0755u);
  EXPECT_EQ(mode_of(root / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "shared" / "a" / "b"), 0700u);
  ASSERT_TRUE(support::file::create_private_folders(root / "shared" / "a" / "b"));  // again

  write(root / "file", "x");
  auto blocked = support::file::create_private_folders(root / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FileError::Kind::not_regular);
}

}  // namespace
