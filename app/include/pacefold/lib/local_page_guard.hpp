// Commands are accepted only from the application's own pages. The shell checks plug-in
// commands against the capabilities but lets the application's own table pass for any page; this
// engine wrapper refuses every call from a page that is not local before it reaches the shell.
#pragma once

#include <memory>
#include <shell/engine.hpp>

namespace pacefold {

std::shared_ptr<shell::Engine> guard_local_pages(std::shared_ptr<shell::Engine> engine);

}  // namespace pacefold
