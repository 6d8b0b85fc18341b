// The capture tool's command line: the options of one run, their parsing and the usage text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pacefold::pitgrab {

struct CaptureOptions {
  std::filesystem::path output_dir;  // default: <cwd>/temp_debug/lmu-captures
  std::string prefix = "lmu-clean-lap";
  std::uint64_t poll_ms = 16;
  std::optional<std::uint64_t> max_wait_secs;  // none: wait without limit

  bool operator==(const CaptureOptions&) const = default;
};

// "-h" or "--help" was met before anything wrong.
struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

using ParsedCommandLine = std::variant<CaptureOptions, HelpRequested>;

// The arguments without the program name. Errors are the bare texts ("Unknown argument: --x");
// the caller puts "Argument error: " in front.
std::expected<ParsedCommandLine, std::string> parse_capture_options(
    const std::vector<std::string>& args);

// The text printed for "-h"/"--help", ending with two line feeds.
std::string usage_text();

// An unsigned 64-bit decimal ("+" allowed in front); the error is the reason text of a failed
// parse ("cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type").
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace pacefold::pitgrab
