// The desktop backend's names for the XDG autostart entry, which headless programs share.
#pragma once

#include "shell/gtk/atomic_file.hpp"
#include "shell/xdg/autostart.hpp"

namespace shell::gtk {

using xdg::autostart_enabled;
using xdg::autostart_file;
using xdg::AutostartEntry;
using xdg::desktop_exec_quote;
using xdg::disable_autostart;
using xdg::enable_autostart;
using xdg::this_program;

}  // namespace shell::gtk
