/*
 * Sets stdout and stderr to binary, so "\n" is not written as "\r\n".
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console_output.hpp"

namespace platform {

void write_standard_streams_unchanged() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace platform
