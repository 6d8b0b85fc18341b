// The kit programs' command lines: every program reads its options through this parser, so what
// it accepts and how it refuses bad input is pinned here.
#include "test_kit/arguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "test_kit/fake_process.hpp"
#include "test_kit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// One program's options, with the defaults a program would start from.
struct SimOptions {
  std::int32_t port = 5300;
  std::string mode = "event";
  std::string name = "Local\\default";
  std::int64_t offset = 0;
  std::size_t size = 16;
  double rate = 60.0;
  std::vector<double> laps = {60.0};
  bool keep = false;
};

// Ties each option to a field of `values`: parsing writes straight into the struct, and a field
// whose option is absent keeps its default. The parser is given the addresses of this object's own
// fields, so a SimLine should stay where it was built.
struct SimLine {
  SimOptions values;
  test_kit::Arguments arguments{"sim"};
  SimLine() {
    // Both limits are inclusive: the good lines below use 1 and 65535, the bad ones 0 and 65536.
    arguments.option("--port", &values.port).required().range(1, 65535);
    arguments.option("--mode", &values.mode).one_of({"event", "free"});
    arguments.option("--name", &values.name);
    arguments.option("--offset", &values.offset);
    arguments.option("--size", &values.size);
    arguments.option("--rate", &values.rate).positive();
    arguments.option("--lap-seconds", &values.laps).positive();
    arguments.flag("--keep", values.keep);
  }
};

// Each case lists the values of all the fields after parsing, so it also proves that options left
// out kept their defaults. The lines cover both spellings (`--port 80` and `--port=1`), an empty
// value (`--name=`), a repeated flag and a negative number taken as a value (`--offset -5`).
TEST(Arguments, ReadsGoodLines) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t port;
    std::string mode;
    std::string name;
    std::int64_t offset;
    std::size_t size;
    double rate;
    std::vector<double> laps;
    bool keep;
  };
  const Case cases[] = {
      {{"--port", "80"}, 80, "event", "Local\\default", 0, 16, 60.0, {60.0}, false},
      {{"--port=1", "--mode=free", "--rate=2.5", "--name="},
       1,
       "free",
       "",
       0,
       16,
       2.5,
       {60.0},
       false},
      {{"--name", "Local\\x y", "--port", "65535", "--keep"},
       65535,
       "event",
       "Local\\x y",
       0,
       16,
       60.0,
       {60.0},
       true},
      // A list collects every occurrence and replaces its default; one occurrence may hold several.
      {{"--lap-seconds", "90", "--port", "2", "--lap-seconds", "91.5"},
       2,
       "event",
       "Local\\default",
       0,
       16,
       60.0,
       {90.0, 91.5},
       false},
      {{"--port", "3", "--lap-seconds", "80", "81", "--keep", "--keep"},
       3,
       "event",
       "Local\\default",
       0,
       16,
       60.0,
       {80.0, 81.0},
       true},
      {{"--lap-seconds=75", "--port", "4", "--offset", "-5", "--size", "4096"},
       4,
       "event",
       "Local\\default",
       -5,
       4096,
       60.0,
       {75.0},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new parser and new defaults for each case; values left from the case before would hide a
    // default that went missing.
    SimLine line;
    auto run = line.arguments.parse(c.args);
    ASSERT_TRUE(run) << run.error().text;
    // True tells the program to go on; a request for help gives false instead.
    EXPECT_TRUE(*run);
    EXPECT_EQ(line.values.port, c.port);
    EXPECT_EQ(line.values.mode, c.mode);
    EXPECT_EQ(line.values.name, c.name);
    EXPECT_EQ(line.values.offset, c.offset);
    EXPECT_EQ(line.values.size, c.size);
    // Exact comparison works because the rates used, 2.5 and 60, have exact binary forms.
    EXPECT_EQ(line.values.rate, c.rate);
    EXPECT_EQ(line.values.laps, c.laps);
    EXPECT_EQ(line.values.keep, c.keep);
  }
}

// Messages are compared word for word, since they are what the user gets to read. Text that cannot
// be read as the wanted type is quoted ('eighty'), while a number that was read but is out of
// range is shown bare (65536).
TEST(Arguments, RefusesBadInputNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some cases fix an order or a boundary. `--bogus=1` alone reports the unknown option, not the
  // missing --port, so required options are checked after the words are read. `--port --keep`
  // shows that an option name is not swallowed as a value, yet -3 after --lap-seconds is.
  // 99999999999 does not fit the 32-bit port, so it fails as a number before the range is looked
  // at.
  const Case cases[] = {
      {{}, "--port is required"},
      {{"--keep"}, "--port is required"},
      {{"--port", "1", "--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-p", "1"}, "unknown option -p"},
      {{"--"}, "unknown option --"},
      {{"--port", "1", "stray"}, "unexpected argument 'stray'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "--keep"}, "--port needs a value"},
      {{"--port", "1", "--lap-seconds"}, "--lap-seconds needs a value"},
      {{"--port", "0"}, "--port must be from 1 to 65535, not 0"},
      {{"--port=65536"}, "--port must be from 1 to 65535, not 65536"},
      {{"--port", "eighty"}, "--port needs a whole number, not 'eighty'"},
      {{"--port", "8.5"}, "--port needs a whole number, not '8.5'"},
      {{"--port", "99999999999"}, "--port needs a whole number, not '99999999999'"},
      {{"--port", "1", "--size", "-1"}, "--size needs a whole number, not '-1'"},
      {{"--port", "1", "--rate", "0"}, "--rate must be greater than 0, not 0"},
      {{"--port", "1", "--rate", "fast"}, "--rate needs a number, not 'fast'"},
      {{"--port", "1", "--rate="}, "--rate needs a number, not ''"},
      {{"--port", "1", "--lap-seconds", "90", "-3"},
       "--lap-seconds must be greater than 0, not -3"},
      {{"--port", "1", "--mode", "drift"}, "--mode must be one of event, free, not 'drift'"},
      {{"--port", "1", "--keep=yes"}, "--keep takes no value"},
      {{"--port", "1", "--port", "2"}, "--port given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SimLine line;
    auto run = line.arguments.parse(c.args);
    // This has to be an ASSERT: the error may be read only when parsing failed.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, c.error);
    EXPECT_EQ(run.error().kind, platform::ErrorKind::invalid_argument);
  }
}

// The command comes first, and from then on only its own options are known: --mapping is refused
// after `idle` and also ahead of `publish`. A second command name counts as a stray argument.
TEST(Arguments, ChoosesOneSubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the line is good
    std::string command;
    std::string usage;  // after --help
  };
  // Help ends parsing where it stands: `publish -h --bogus` complains neither about --bogus nor
  // about the missing --mapping.
  const Case cases[] = {
      {{"idle"}, "", "idle", ""},
      {{"publish", "--size", "8", "--mapping=m"}, "", "publish", ""},
      {{}, "a command is needed (one of idle, publish)", "", ""},
      {{"race"}, "unknown command race (one of idle, publish)", "", ""},
      {{"publish"}, "--mapping is required", "", ""},
      {{"publish", "--mapping", "m", "--size", "0"},
       "--size must be greater than 0, not 0",
       "",
       ""},
      {{"idle", "--mapping", "m"}, "unknown option --mapping", "", ""},
      {{"--mapping", "m", "publish"}, "unknown option --mapping", "", ""},
      {{"idle", "publish"}, "unexpected argument 'publish'", "", ""},
      {{"--help"}, "", "", "usage: sim {idle|publish} [options]"},
      {{"publish", "-h", "--bogus"},
       "",
       "publish",
       "usage: sim publish --mapping TEXT --size N [--keep]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Declared ahead of the parser that is given their addresses, so they outlive it.
    std::string mapping;
    std::size_t size = 0;
    bool keep = false;
    test_kit::Arguments sim("sim");
    sim.command("idle");
    // Kept by reference, because options added to a copy would not reach `sim`.
    auto& publish = sim.command("publish");
    publish.option("--mapping", &mapping).required();
    publish.option("--size", &size).required().positive();
    publish.flag("--keep", keep);
    auto run = sim.parse(c.args);
    // A refused line has no command or usage to compare, so the case ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(*run, c.usage.empty());  // false: help was asked for
    // With --help alone no command was chosen and the name is empty.
    EXPECT_EQ(sim.command_given(), c.command);
    if (!c.usage.empty()) {
      // Once a command was given, the top parser's usage describes that command; before that it
      // lists the commands.
      EXPECT_EQ(sim.usage(), c.usage);
    }
  }
}

// Options appear in the order they were added. Brackets mark those that may be left out and `...`
// one that may repeat; the placeholder shows the type: N for a whole number, X for a decimal one,
// TEXT for free text, or the allowed choices.
TEST(Arguments, UsageShowsEveryOption) {
  SimLine line;
  EXPECT_EQ(line.arguments.usage(),
            "usage: sim --port N [--mode event|free] [--name TEXT] [--offset N] [--size N] "
            "[--rate X] [--lap-seconds X]... [--keep]");
}

// The programs print one line naming the option and end with status 2; help ends with 0.
TEST(Arguments, KitProgramRefusesABadLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // stdout, then stderr
  };
  const Case cases[] = {
      {{"udp", "--port", "0"}, 2, "test-sim: --port must be from 1 to 65535, not 0\n"},
      {{"publish", "--size", "8"}, 2, "test-sim: --mapping is required\n"},
      {{"jump"},
       2,
       "test-sim: unknown command jump (one of idle, publish, hold-lock, signal, udp, "
       "hold-file-lock)\n"},
      {{"signal", "--help"},
       0,
       "usage: test-sim signal --event TEXT [--count N] [--interval-ms N]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A folder per case, so one run's error text cannot be read as another's.
    test_kit::TempDir dir("pf-args");
    platform::SpawnOptions options;
    options.program = test_kit::test_sim_program();
    options.args = c.args;
    // Standard error goes to this file while standard output comes back in `run->output`; the two
    // are joined for the comparison below.
    options.output_file = dir.path() / "output.txt";
    auto run = platform::run_and_capture(options, 60s);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->exit_status, c.status);
    // Opened in text mode, so CR LF already reads back as a plain newline on Windows.
    std::ifstream in(*options.output_file);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = run->output;
#ifdef _WIN32
    // Standard output is a text stream on Windows: every line ends in CR LF there.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), std::count(out.begin(), out.end(), '\n'));
    // Removed only after the count above, so one expected text serves every system.
    std::erase(out, '\r');
#endif
    EXPECT_EQ(out + text.str(), c.output);
  }
}

}  // namespace
