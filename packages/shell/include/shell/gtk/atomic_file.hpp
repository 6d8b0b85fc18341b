// The desktop backend's name for the crash-safe file writer, which headless programs share.
#pragma once

#include "shell/xdg/atomic_file.hpp"

namespace shell::gtk {

using xdg::write_file_atomically;

}  // namespace shell::gtk
