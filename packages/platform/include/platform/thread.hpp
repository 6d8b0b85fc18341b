// Threads whose stack the caller sizes, for work nested deeper than a default thread's stack
// allows (and that stack's size differs between systems: 8 MiB on Linux, 1 MiB on Windows).
#pragma once

#include <cstddef>
#include <functional>

#include "platform/error.hpp"

namespace platform {

// Runs `body` on a new thread with a stack of at least `stack_bytes` and waits for it to end.
// `body` must not throw. When no thread can be made, the error's text is the system's message
// alone, for the caller to put in its own words.
Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace platform
