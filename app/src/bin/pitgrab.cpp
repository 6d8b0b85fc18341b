// pitgrab: records one clean Le Mans Ultimate lap into a telemetry file and a metadata file.
#include <iostream>

#include "pacefold/pitgrab/pitgrab_main.hpp"
#include "platform/console_output.hpp"
#include "platform/program_arguments.hpp"

int main(int argc, char** argv) {
  // Its lines end with a line feed alone, also on Windows.
  platform::write_standard_streams_unchanged();
  return pacefold::pitgrab::pitgrab_entry(platform::program_arguments(argc, argv), std::cout,
                                          std::cerr);
}
