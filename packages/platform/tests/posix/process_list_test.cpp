/*
 * Checks how running processes are turned into pairs of image name and pid. The first tests feed
 * fixed text to the parsers: command lines, bytes that are not UTF-8, and CSV as tasklist prints
 * it. The later ones start real processes and look for them in the live list, polling where a
 * child needs time to replace its forked copy or to end. The last one stands in for the live list
 * with a fixed result, to show that a failed listing differs from an empty one.
 */
#include "platform/process_list.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process.hpp"
#include "test_kit/fake_process.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// One input pair and the expected name. cmdline holds the arguments with a zero byte after each,
// and comm is the kernel's short name, which may end in a newline.
struct CmdlineCase {
  std::string cmdline;
  std::string comm;
  std::string image;
};

// GoogleTest finds this by argument type and prints the image name in place of the raw bytes of
// the case.
void PrintTo(const CmdlineCase& c, std::ostream* os) { *os << c.image; }

class ImageName : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(ImageName, IsTheLastComponentOfArgv0) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::image_name_from_cmdline(c.cmdline, c.comm), c.image);
}

using namespace std::string_literals;
// The s suffix keeps what follows an embedded zero byte; a plain literal would end at the first
// one. In the bash case only the text before the first zero counts, so the slash in x/y does not
// matter and the result is bash. Where argv[0] and comm disagree, as with acs.exe and wine64,
// argv[0] wins.
INSTANTIATE_TEST_SUITE_P(
    Cmdlines, ImageName,
    ::testing::Values(
        CmdlineCase{"C:\\Games\\Le Mans Ultimate\\LMU.exe\0--fullscreen\0"s, "LMU.exe", "LMU.exe"},
        CmdlineCase{"Z:\\home\\u\\AssettoCorsaEVO.exe\0"s, "AssettoCorsaEV", "AssettoCorsaEVO.exe"},
        CmdlineCase{"/usr/bin/bash\0-c\0x/y\0"s, "bash\n", "bash"},
        CmdlineCase{"acs.exe\0"s, "wine64", "acs.exe"},
        CmdlineCase{"C:/mixed\\sep/rFactor2.exe\0"s, "", "rFactor2.exe"},
        CmdlineCase{"", "kworker/0:1\n", "kworker/0:1"},  // kernel thread
        CmdlineCase{"/opt/trailing/\0"s, "trailing\n", "trailing"}));

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(platform::utf8_lossy("plain"), "plain");
  // Well-formed sequences of two, three and four bytes pass through unchanged.
  EXPECT_EQ(platform::utf8_lossy("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x81"),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x81");
  // The literal is split because b is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(platform::utf8_lossy("a\xFF"
                                 "b"),
            "a" + fffd + "b");
  // C0 cannot start a sequence and 80 cannot stand alone, so each byte gets its own replacement.
  EXPECT_EQ(platform::utf8_lossy("\xC0\x80"), fffd + fffd);                        // overlong
  // After ED only 80 to 9F may follow. A0 does not fit, so all three bytes are replaced one by
  // one.
  EXPECT_EQ(platform::utf8_lossy("\xED\xA0\x80"), fffd + fffd + fffd);             // surrogate
  // E2 82 is a correct beginning that lacks its last byte, so the two bytes together become one
  // replacement.
  EXPECT_EQ(platform::utf8_lossy("x\xE2\x82"), "x" + fffd);                        // cut at the end
  EXPECT_EQ(platform::utf8_lossy("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd);  // > U+10FFFF
}

TEST(Tasklist, ParsesCsvRowsAsWindowsPrintsThem) {
  // Covers CRLF, a bare LF and a last row without any line end. The blank line yields no row, so
  // six line ends or tails give five rows.
  const std::string output =
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"LMU.exe\",\"4242\",\"Console\",\"1\",\"1,234,567 K\"\r\n"
      "\r\n"
      "\"Odd, \"\"quoted\"\" name.exe\",\"77\",\"Console\",\"1\",\"10 K\"\r\n"
      "\"Caf\xE9.exe\",\"78\",\"Console\",\"1\",\"10 K\"\n"
      "\"tail.exe\",\"79\"";
  auto rows = platform::parse_tasklist_csv(output);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].fields,
            (std::vector<std::string>{"System Idle Process", "0", "Services", "0", "8 K"}));
  EXPECT_EQ(rows[1].fields[4], "1,234,567 K");  // a comma inside quotes stays in the field
  EXPECT_EQ(rows[2].fields[0], "Odd, \"quoted\" name.exe");
  EXPECT_EQ(rows[3].fields[0], "Caf\xEF\xBF\xBD.exe");  // Latin-1 byte replaced, row kept
  EXPECT_EQ(rows[4].fields, (std::vector<std::string>{"tail.exe", "79"}));

  auto entries = platform::tasklist_entries(output);
  // The first field becomes the image name and the second the pid; the short last row has both, so
  // it counts too.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].image_name, "LMU.exe");
  EXPECT_EQ(entries[1].pid, 4242u);
}

TEST(Tasklist, InformationalLineIsNoProcess) {
  const std::string none = "INFO: No tasks are running which match the specified criteria.\r\n";
  // The parser still returns the sentence as a row; it is the step to entries that drops it, for
  // want of a numeric second field.
  EXPECT_EQ(platform::parse_tasklist_csv(none).size(), 1u);
  EXPECT_TRUE(platform::tasklist_entries(none).empty());
  EXPECT_TRUE(platform::tasklist_entries("").empty());
  // A pid has to be digits throughout: 12a is not read as 12, and -1 does not wrap to a large
  // number.
  EXPECT_TRUE(platform::tasklist_entries("\"x.exe\",\"12a\"\r\n\"y.exe\",\"-1\"\r\n").empty());
}

// Matches name and pid together, since an unrelated process may carry the same name. A failed
// listing is recorded as a test failure and then returns before the list is touched.
bool listed(const std::string& image, std::uint32_t pid) {
  auto list = platform::list_processes();
  EXPECT_TRUE(list) << list.error().text;
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const platform::ProcessEntry& e) {
    return e.image_name == image && e.pid == pid;
  });
}

// For polling: a failed listing just counts as not found yet and records nothing.
bool listed_name(const std::string& image) {
  auto list = platform::list_processes();
  return list && std::any_of(list->begin(), list->end(), [&](const platform::ProcessEntry& e) {
           return e.image_name == image;
         });
}

TEST(ProcessList, ShowsThisProcess) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(listed(exe->filename().string(), platform::current_pid()));
}

// The real list finds a started game under its image name and loses it after it stops.
TEST(ProcessList, FindsAStartedGameAndLosesItWhenItStops) {
  // The last name has 19 characters, more than the 15 the kernel keeps, so it can only be found in
  // full through the command line.
  for (const char* image : {"LMU.exe", "acs.exe", "AssettoCorsaEVO.exe"}) {
    auto game = test_kit::FakeProcess::start(image);
    ASSERT_TRUE(game) << game.error().text;
    // Taken before the stop, because the check afterwards needs to look for this exact process.
    const auto pid = game->pid();
    EXPECT_TRUE(listed(image, pid)) << image;
    ASSERT_TRUE(game->stop());
    EXPECT_FALSE(listed(image, pid)) << image;
  }
}

// Under Wine the program is the loader, but argv[0] carries the Windows path of the game.
TEST(ProcessList, FindsAGameByItsWindowsArgv0) {
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.argv0 = "C:\\Program Files\\Le Mans Ultimate\\Le Mans Ultimate.exe";
  options.args = {"idle"};
  options.end_with_parent = true;
  auto game = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(game) << game.error().text;
  // The new program replaces the forked copy; wait until its command line shows.
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  // Polls by name alone; the pid is checked once after the loop. If the deadline passes, that
  // check fails the test.
  while (!listed_name("Le Mans Ultimate.exe") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(listed("Le Mans Ultimate.exe", game->pid()));
  ASSERT_TRUE(game->stop());
}

// Without an argv[0] the kernel's name for the process is shown, which is taken from the program's
// file name and may hold parentheses and spaces like the stat line around it.
TEST(ProcessList, NamesAProcessWithoutArgv0AsTheKernelDoes) {
  test_kit::TempDir folder("pf-proclist");
  // In the stat file this reads as (a) b (c), so a parser that stopped at the first closing
  // parenthesis would report just a.
  const auto link = folder.path() / "a) b (c";
  std::error_code ec;
  std::filesystem::create_symlink(test_kit::test_sim_program(), link, ec);
  ASSERT_FALSE(ec) << ec.message();
  platform::SpawnOptions options;
  options.program = link;
  options.argv0 = "";
  options.args = {"idle"};
  options.end_with_parent = true;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  while (!listed_name("a) b (c") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(listed("a) b (c", child->pid()));
  ASSERT_TRUE(child->stop());
}

// A process that has ended but not yet been collected is not running.
TEST(ProcessList, LeavesOutZombies) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and output buffers copied from the test program.
  if (child == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + test_kit::kPatience;
  // Waits for the child to end without collecting it. It stays a zombie until the waitpid at the
  // end, so the list below is taken while its entry still exists.
  while (platform::process_alive(static_cast<std::uint32_t>(child)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto list = platform::list_processes();
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::none_of(list->begin(), list->end(), [&](const platform::ProcessEntry& e) {
    return e.pid == static_cast<std::uint32_t>(child);
  }));
  ::waitpid(child, nullptr, 0);
}

// Detection code takes a lister, so it can be tested with a table of names.
class TableLister final : public platform::ProcessLister {
 public:
  explicit TableLister(platform::Result<std::vector<platform::ProcessEntry>> r)
      : result_(std::move(r)) {}
  // Returns a copy of the stored result, list or error, so it can be called repeatedly.
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    return result_;
  }

 private:
  platform::Result<std::vector<platform::ProcessEntry>> result_;
};

TEST(ProcessList, CouldNotListIsDistinctFromNothingRunning) {
  TableLister empty(std::vector<platform::ProcessEntry>{});
  TableLister broken(
      std::unexpected(platform::Error{platform::ErrorKind::io, "could not list", 0}));
  // Used through the base class, as detection code would receive it.
  const platform::ProcessLister& a = empty;
  const platform::ProcessLister& b = broken;
  // An empty list is a success; only the stored error makes a snapshot without a value.
  EXPECT_TRUE(a.snapshot().has_value());
  EXPECT_FALSE(b.snapshot().has_value());
}

}  // namespace
