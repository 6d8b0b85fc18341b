// How the kit's game programs end when a test stops them: cleanly, removing what they published.
#pragma once

#include <atomic>

namespace test_kit {

// From now on a quit request (SIGTERM and SIGINT on POSIX; on Windows a console control event or
// platform::request_quit) sets `flag` instead of ending the program; the program's loop watches
// it. One flag per program: a later call replaces the earlier one.
void stop_on_termination_signals(std::atomic<bool>& flag);

}  // namespace test_kit
