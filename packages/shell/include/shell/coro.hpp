// C++20 coroutines on the shell's runtime (Asio awaitables). Include only from .cpp files: it
// brings in Asio.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "shell/invoke.hpp"
#include "shell/runtime.hpp"

namespace shell {

namespace detail {
bool co_spawn_fn(Runtime& runtime, std::function<asio::awaitable<void>()> make);
}  // namespace detail

// Starts a coroutine on the runtime, detached: `make` is a callable returning
// asio::awaitable<void>; it (and so its captures) stays alive until the coroutine ends. An
// exception that ends the coroutine is caught and logged. False once the runtime has stopped.
// At stop, a suspended coroutine is destroyed without resuming.
template <class F>
bool co_spawn(Runtime& runtime, F&& make) {
  auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(make));
  return detail::co_spawn_fn(runtime, [holder]() { return (*holder)(); });
}

// Suspends for `delay` of the runtime's clock (a ManualClock moves only when advanced). Must be
// awaited on the runtime's own threads.
asio::awaitable<void> sleep_for(Runtime& runtime, Clock::duration delay);

// Runs the coroutine body on the runtime and answers the call with its result; an exception
// becomes a rejection with command_failed_text. When the runtime has stopped the call is
// rejected at once.
void respond_with(Runtime& runtime, Responder responder, std::string command,
                  std::function<asio::awaitable<InvokeResult>()> body);

}  // namespace shell
