// The asynchronous runtime the bridge would run an adapter on: one io_context on its own thread,
// kept alive until destroyed, so tasks an adapter spawns keep running between awaited calls.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>
#include <utility>

namespace test_kit {

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(
        io_,
        [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          promise.set_value(co_await std::move(task));
        },
        asio::detached);
    return result.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

}  // namespace test_kit
