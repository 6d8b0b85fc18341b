#include "pacefold/pitgrab/capture_options.hpp"

#include <system_error>

#include "path_text.hpp"

namespace pacefold::pitgrab {
namespace {

constexpr std::string_view kOutputDir = "--output-dir";
constexpr std::string_view kPrefix = "--prefix";
constexpr std::string_view kPollMs = "--poll-ms";
constexpr std::string_view kMaxWaitSecs = "--max-wait-secs";

std::expected<std::uint64_t, std::string> positive_number(std::string_view option,
                                                          const std::string& value) {
  auto parsed = parse_u64(value);
  if (!parsed) {
    return std::unexpected("Invalid " + std::string(option) + " value '" + value +
                           "': " + parsed.error());
  }
  if (*parsed == 0) return std::unexpected(std::string(option) + " must be greater than 0");
  return *parsed;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Digit by digit, so the first fault met decides the reason, as overflow can come before a
  // bad character further right.
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Whole arguments only, left to right: the word after an option is its value whatever it looks
// like, "-h" ends the parse at once, and the first fault met is the one reported. A general
// command-line library would read "--prefix --poll-ms" or "--prefix=" differently, so the
// arguments are matched here.
std::expected<ParsedCommandLine, std::string> parse_capture_options(
    const std::vector<std::string>& args) {
  CaptureOptions options;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("Failed to resolve cwd: " + ec.message());
  options.output_dir = cwd / "temp_debug" / "lmu-captures";

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    const bool takes_value =
        arg == kOutputDir || arg == kPrefix || arg == kPollMs || arg == kMaxWaitSecs;
    if (!takes_value) return std::unexpected("Unknown argument: " + arg);
    if (i + 1 >= args.size()) return std::unexpected("Missing value for " + arg);
    const std::string& value = args[++i];
    if (arg == kOutputDir) {
      options.output_dir = path_from_text(value);  // relative stays relative to the working folder
    } else if (arg == kPrefix) {
      options.prefix = value;
    } else if (arg == kPollMs) {
      auto n = positive_number(kPollMs, value);
      if (!n) return std::unexpected(n.error());
      options.poll_ms = *n;
    } else {
      auto n = positive_number(kMaxWaitSecs, value);
      if (!n) return std::unexpected(n.error());
      options.max_wait_secs = *n;
    }
  }
  return options;
}

std::string usage_text() {
  return "Capture one full clean LMU lap as raw DMTM telemetry.\n"
         "\n"
         "  Usage: pitgrab [options]\n"
         "\n"
         "  Options:\n"
         "  --output-dir <path>     Directory to write the lap and metadata\n"
         "  --prefix <name>         Output filename prefix (default: lmu-clean-lap)\n"
         "  --poll-ms <ms>          Telemetry poll interval in milliseconds (default: 16)\n"
         "  --max-wait-secs <sec>   Stop waiting after N seconds\n"
         "\n";
}

}  // namespace pacefold::pitgrab
