// The desktop services of the GTK backend: given a backend whose engine is the GTK engine, fills
// in the AppIndicator tray, launch at login and the "pacefold" scheme registration (XDG desktop
// entries), the desktop plug-ins and the windows' permissions on them.
#pragma once

#include "pacefold/lib/backend.hpp"

namespace pacefold {

#if defined(PF_HAVE_SHELL_GTK)
void equip_gtk_backend(Backend& backend, const BackendRequest& request);
#endif

}  // namespace pacefold
