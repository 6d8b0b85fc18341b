// pitgrab: records one clean Le Mans Ultimate lap into a telemetry file and a metadata file.
#include <iostream>
#include <string>
#include <vector>

#include "pacefold/pitgrab/pitgrab_main.hpp"
#include "platform/console_output.hpp"

int main(int argc, char** argv) {
  // Its lines end with a line feed alone, also on Windows.
  platform::write_standard_streams_unchanged();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return pacefold::pitgrab::pitgrab_entry(args, std::cout, std::cerr);
}
