#include "shell/coro.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <support/log.hpp>

#include "runtime_gate.hpp"

namespace shell {

namespace {

void log_failure(std::exception_ptr error) {
  auto log = support::log::get("shell::runtime");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log->error("coroutine failed: {}", e.what());
  } catch (...) {
    log->error("coroutine failed with an unknown exception");
  }
}

// Keeps the callable (and its captures) in this frame for the whole run.
asio::awaitable<void> run_held(std::function<asio::awaitable<void>()> make) { co_await make(); }

}  // namespace

bool detail::co_spawn_fn(Runtime& runtime, std::function<asio::awaitable<void>()> make) {
  auto gate = detail::RuntimeAccess::gate(runtime);
  std::shared_lock lock(gate->m);
  if (!gate->accepting || gate->io == nullptr) return false;
  asio::co_spawn(*gate->io, run_held(std::move(make)), [](std::exception_ptr error) {
    if (error) log_failure(error);
  });
  return true;
}

asio::awaitable<void> sleep_for(Runtime& runtime, Clock::duration delay) {
  auto ex = co_await asio::this_coro::executor;
  auto* manual = dynamic_cast<ManualClock*>(&runtime.clock());
  if (manual == nullptr) {
    asio::steady_timer timer(ex, delay);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // A manual clock: wait "forever" and let the clock cancel the wait when it reaches the
  // deadline. The clock only holds a weak reference, so a destroyed coroutine leaves nothing.
  // The waiter is registered only once the wait is pending: a clock advanced in between would
  // otherwise cancel a timer that nothing waits on yet, and the wait would never end.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto gate = detail::RuntimeAccess::gate(runtime);
  std::weak_ptr<asio::steady_timer> weak = timer;
  const auto deadline = manual->now() + delay;
  // The wake may run (and this coroutine resume and end on another thread) before wait_until
  // returns, so its id goes to a slot of its own, not into this frame.
  auto id = std::make_shared<std::atomic<ManualClock::WaiterId>>(0);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&](auto handler) {
        auto slot = id;
        auto* clock = manual;
        auto* owner = &runtime;
        const auto until = deadline;
        auto wake = [gate, weak] {
          gate->post([weak] {
            if (auto t = weak.lock()) t->cancel();
          });
        };
        timer->async_wait(std::move(handler));
        // Nothing of the frame is touched from here on.
        slot->store(clock->wait_until(until, std::move(wake), owner));
      },
      token);
  manual->cancel(id->load());
}

void respond_with(Runtime& runtime, Responder responder, std::string command,
                  std::function<asio::awaitable<InvokeResult>()> body) {
  auto shared = std::make_shared<Responder>(std::move(responder));
  auto started = co_spawn(runtime, [shared, command, body]() -> asio::awaitable<void> {
    InvokeResult result = reject_text(command_failed_text(command, "no result"));
    try {
      result = co_await body();
    } catch (const std::exception& e) {
      result = reject_text(command_failed_text(command, e.what()));
    } catch (...) {
      result = reject_text(command_failed_text(command, "unknown exception"));
    }
    shared->respond(std::move(result));
  });
  if (!started) shared->reject_text("the application is shutting down");
}

}  // namespace shell
