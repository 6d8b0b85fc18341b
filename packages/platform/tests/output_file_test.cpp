// Folders and output files on both systems, with the system's own error codes.
#include "platform/output_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <test_kit/temp_dir.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Binary mode keeps Windows from turning \r\n into \n, which would hide changed bytes. A file that
// cannot be opened reads as empty.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32
constexpr int kMissingFolder = ERROR_PATH_NOT_FOUND;
constexpr int kFileInTheWay = ERROR_ALREADY_EXISTS;  // the file where a folder must go
#else
constexpr int kMissingFolder = ENOENT;
constexpr int kFileInTheWay = ENOTDIR;  // the file where a folder must be passed through
#endif

TEST(CreateFolders, MakesParentsAcceptsAnExistingFolderAndReportsTheSystemsCode) {
  test_kit::TempDir tmp;
  const auto deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_folders(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(platform::create_folders(deep));
  // The path leaves "a" and enters it again, so ".." must be accepted in the middle of a path that
  // exists.
  EXPECT_TRUE(platform::create_folders(tmp.path() / "a" / ".." / "a" / "b"));

  std::ofstream(tmp.path() / "file") << "x";
  // The obstacle is two levels above the requested folder, so the error has to come through from a
  // parent.
  auto blocked = platform::create_folders(tmp.path() / "file" / "sub" / "more");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_code, kFileInTheWay) << blocked.error().text;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "file" / "sub"));
  EXPECT_EQ(contents(tmp.path() / "file"), "x");
}

TEST(OutputFile, ReplacesWritesAndReportsAMissingFolder) {
  test_kit::TempDir tmp;
  const auto path = tmp.path() / "out.bin";
  // The temporary stream closes at the end of this statement, so all 1000 bytes are on disk before
  // create must drop them.
  std::ofstream(path) << std::string(1000, 'x');
  auto file = platform::OutputFile::create(path);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(contents(path), "") << "truncated when opened";
  // The explicit length keeps the zero byte: a, \n, b, \0, c, \r, \n make 7, while a plain C
  // string would stop after 3. The line breaks show up any text-mode translation.
  const std::string bytes("a\nb\0c\r\n", 7);
  ASSERT_TRUE(file->write(bytes));
  ASSERT_TRUE(file->write(std::string(100000, 'z')));
  ASSERT_TRUE(file->close());
  EXPECT_TRUE(file->close()) << "a second close does nothing";
  EXPECT_EQ(contents(path), bytes + std::string(100000, 'z')) << "bytes pass unchanged";
  // Writing after close must fail rather than lose the bytes silently.
  EXPECT_FALSE(file->write(bytes));

  auto missing = platform::OutputFile::create(tmp.path() / "none" / "x.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, kMissingFolder) << missing.error().text;
#ifndef _WIN32
  EXPECT_EQ(platform::os_error_text(ENOENT), std::strerror(ENOENT));
#endif
  const std::string text = platform::os_error_text(kMissingFolder);
  ASSERT_FALSE(text.empty());
  // Windows ends its messages with a line break, which must be trimmed.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
}

}  // namespace
