// Running one coroutine to its end from plain test code.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <utility>

namespace test_kit {

// Runs `task` on an io_context of its own until it ends and returns its result.
template <class T>
T await(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(task));
      },
      asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace test_kit
