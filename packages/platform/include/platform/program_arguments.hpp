// The command line a program was started with.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments after the program's name, as UTF-8 text. POSIX: argv as it is. Windows: the
// process's UTF-16 command line split by CommandLineToArgvW, since the `argv` of `main` holds the
// ANSI code page's rendering, which loses every character outside that code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace platform
