/*
 * Does nothing, because POSIX standard streams pass bytes through untranslated.
 */
#include "platform/console_output.hpp"

namespace platform {

void write_standard_streams_unchanged() {}

}  // namespace platform
