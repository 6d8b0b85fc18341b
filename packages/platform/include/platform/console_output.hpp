// Standard output and standard error as a console tool writes them.
#pragma once

namespace platform {

// Makes the two streams pass every byte through unchanged, so a line ends with a line feed alone
// on every system (the Windows C runtime would otherwise turn each one into CR LF). Call before
// anything is written. Nothing to do on POSIX.
void write_standard_streams_unchanged();

}  // namespace platform
