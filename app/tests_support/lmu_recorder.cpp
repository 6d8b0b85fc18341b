// The recorder of the killed-recorder tests as a program of its own, which they start, end by
// force and start again: the next application start over a data folder, recording the kit's Le
// Mans Ultimate game until its session ends. It appends one line to the report file once it
// records and one once its first frame is stored; its exit code says how it ended.
// Usage: lmu-recorder <data folder> <game objects' prefix> <game process id> <report file>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <platform/program_arguments.hpp>
#include <string>
#include <support/log.hpp>
#include <vector>

#include "recorder/lmu_recorder_run.hpp"

namespace {

std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  std::uint32_t pid = 0;
  const auto parsed = args.size() == 4
                          ? std::from_chars(args[2].data(), args[2].data() + args[2].size(), pid)
                          : std::from_chars_result{nullptr, std::errc::invalid_argument};
  if (parsed.ec != std::errc{} || parsed.ptr != args[2].data() + args[2].size()) {
    std::fprintf(stderr,
                 "usage: lmu-recorder <data folder> <game objects' prefix> <game process id> "
                 "<report file>\n");
    return 2;
  }
  // Its log lines go to standard output, which the tests keep and show for a failed case.
  support::log::init(support::log::Options{support::log::filter_from_environment(), true, false});
  const std::filesystem::path reports = utf8_path(args[3]);
  const rough_test::FastClock clock(rough_test::kFastClockFactor);
  return rough_test::record_as_next_start(utf8_path(args[0]), args[1], pid, clock, [&reports] {
    std::ofstream out(reports, std::ios::app);
    out << "report\n";
  });
}
