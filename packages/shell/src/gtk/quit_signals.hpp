// WebKit's libraries start threads while they are loaded, before main() can block SIGINT and
// SIGTERM, so those threads take the signals with their default action and end the process
// before a program's own signal reader (signalfd, sigwait) sees them. The routing installed here
// hands such a signal back to the process with the stray thread blocking it from then on, when
// the main thread blocks it (someone reads it); otherwise the default action stands.
#pragma once

namespace shell::gtk {

// Idempotent; leaves a signal alone whose disposition is not the default.
void install_quit_signal_routing();

}  // namespace shell::gtk
