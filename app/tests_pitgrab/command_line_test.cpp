/*
 * Checks the command-line side of pitgrab: a list of words goes through parse_capture_options and
 * comes back as options, as a help request or as an error text that must match to the letter. The
 * number rules are then checked directly on parse_u64, whose messages reappear inside the option
 * errors. The last test covers debug_form, which turns each kind of CaptureError into one
 * printable line with quotes and control characters escaped.
 */
#include <gtest/gtest.h>

#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#endif

#include "pacefold/pitgrab/capture_error.hpp"
#include "pacefold/pitgrab/capture_options.hpp"
#include "pitgrab_test_support.hpp"

namespace {

using namespace pacefold::pitgrab;

// A failed parse is recorded as a test failure but does not stop the test, which goes on with
// default options, so later mismatches may only be a consequence. Arguments that ask for help
// would make std::get throw.
CaptureOptions parsed(const std::vector<std::string>& args) {
  auto r = parse_capture_options(args);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::get<CaptureOptions>(*r) : CaptureOptions{};
}

TEST(CaptureOptions, DefaultsAndValues) {
  const CaptureOptions d = parsed({});
  EXPECT_EQ(d.output_dir, std::filesystem::current_path() / "temp_debug" / "lmu-captures");
  EXPECT_EQ(d.prefix, "lmu-clean-lap");
  EXPECT_EQ(d.poll_ms, 16u);
  EXPECT_FALSE(d.max_wait_secs);

  // The second --prefix takes "--poll-ms" as its value, so poll_ms keeps the 20 set before it. The
  // leading plus is accepted, and the wait is the largest 64-bit value.
  const CaptureOptions o =
      parsed({"--output-dir", "rel/out", "--prefix", "a", "--poll-ms", "+20", "--prefix",
              "--poll-ms", "--max-wait-secs", "18446744073709551615"});
  EXPECT_EQ(o.output_dir, std::filesystem::path("rel/out"));  // relative stays relative
  EXPECT_EQ(o.prefix, "--poll-ms");  // the word after an option is its value, the last one wins
  EXPECT_EQ(o.poll_ms, 20u);
  EXPECT_EQ(o.max_wait_secs, UINT64_MAX);
  EXPECT_EQ(parsed({"--prefix", ""}).prefix, "");
}

TEST(CaptureOptions, HelpStopsAtOnceButNotAfterAnError) {
  // In the last two lists the fault stands after the help option and is never reached, though
  // "--poll-ms 0" alone is an error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help", "--bogus"}, {"--poll-ms", "5", "-h", "--poll-ms", "0"}}) {
    auto r = parse_capture_options(args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*r));
  }
  EXPECT_EQ(parse_capture_options({"--bogus", "-h"}).error(), "Unknown argument: --bogus");
  // "-h" as a value is a value.
  EXPECT_EQ(parsed({"--prefix", "-h"}).prefix, "-h");
}

TEST(CaptureOptions, ErrorTexts) {
  // "000" is a valid number and fails only the range check, while 18446744073709551616 is one more
  // than 64 bits can hold. Spaces are not trimmed, and neither "--name=value" nor a shortened name
  // is understood.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--poll-ms", "0"}, "--poll-ms must be greater than 0"},
      {{"--max-wait-secs", "000"}, "--max-wait-secs must be greater than 0"},
      {{"--poll-ms", "-5"}, "Invalid --poll-ms value '-5': invalid digit found in string"},
      {{"--poll-ms", "+"}, "Invalid --poll-ms value '+': invalid digit found in string"},
      {{"--poll-ms", " 5"}, "Invalid --poll-ms value ' 5': invalid digit found in string"},
      {{"--poll-ms", ""}, "Invalid --poll-ms value '': cannot parse integer from empty string"},
      {{"--max-wait-secs", "18446744073709551616"},
       "Invalid --max-wait-secs value '18446744073709551616': number too large to fit in target "
       "type"},
      {{"--poll-ms"}, "Missing value for --poll-ms"},
      {{"--output-dir"}, "Missing value for --output-dir"},
      {{"--prefix"}, "Missing value for --prefix"},
      {{"--max-wait-secs"}, "Missing value for --max-wait-secs"},
      {{"--prefix=x"}, "Unknown argument: --prefix=x"},
      {{"--poll"}, "Unknown argument: --poll"},
      {{"positional"}, "Unknown argument: positional"},
  };
  for (const auto& [args, text] : cases) {
    auto r = parse_capture_options(args);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
}

TEST(ParseU64, FirstFaultFromTheLeftDecides) {
  EXPECT_EQ(parse_u64("007"), 7u);
  EXPECT_EQ(parse_u64("+18446744073709551615"), UINT64_MAX);
  // The digits overflow before the x is reached; in the next check the x comes first, so the
  // overflow behind it goes unreported.
  EXPECT_EQ(parse_u64("99999999999999999999x").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_u64("1x99999999999999999999").error(), "invalid digit found in string");
  EXPECT_EQ(parse_u64("++1").error(), "invalid digit found in string");
}

TEST(DebugForm, EachErrorKind) {
  EXPECT_EQ(debug_form(message_error("a\"b\\c\nd\re\tf")), R"("a\"b\\c\nd\re\tf")");
  // The explicit length of 5 keeps the bytes after the embedded zero, where a plain C string would
  // end.
  EXPECT_EQ(debug_form(message_error(std::string("x\0y\x1b\x7f", 5))), R"("x\0y\u{1b}\u{7f}")");
  // Valid UTF-8 passes through unescaped, while the stray byte 0xff is shown by its value.
  EXPECT_EQ(debug_form(message_error("Lé Mans \xff")), "\"Lé Mans \\u{ff}\"");
  EXPECT_EQ(debug_form(CaptureError(sim_bridge::BridgeError::not_connected("LMU not connected"))),
            R"(NotConnected("LMU not connected"))");
  EXPECT_EQ(debug_form(CaptureError(sim_bridge::BridgeError::parse_error("bad \"x\""))),
            R"(ParseError("bad \"x\""))");
  EXPECT_EQ(debug_form(CaptureError(activity_store::StoreError::invalid_data("Failed"))),
            R"(InvalidData("Failed"))");
  EXPECT_EQ(debug_form(CaptureError(activity_store::StoreError::not_initialized())),
            "NotInitialized");
#ifdef _WIN32
  EXPECT_EQ(debug_form(CaptureError(IoError{ERROR_ACCESS_DENIED})),
            "Os { code: 5, kind: PermissionDenied, message: " +
                quote_message(pitgrab_test::windows_error_text(ERROR_ACCESS_DENIED)) + " }");
#else
  EXPECT_EQ(debug_form(CaptureError(IoError{EACCES})),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
#endif
}

}  // namespace
