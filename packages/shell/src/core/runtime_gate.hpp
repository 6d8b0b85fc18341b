// The runtime's entrance: posting work is allowed only while the io_context exists and the
// runtime runs. Shared with clock waiters so that a timer firing after stop() is harmless.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "shell/runtime.hpp"

namespace shell::detail {

struct RuntimeGate {
  std::shared_mutex m;
  asio::io_context* io = nullptr;  // null once stopped
  bool accepting = false;

  bool post(std::function<void()> fn) {
    std::shared_lock lock(m);
    if (!accepting || io == nullptr) return false;
    asio::post(*io, std::move(fn));
    return true;
  }
  bool open() {
    std::shared_lock lock(m);
    return accepting && io != nullptr;
  }
};

struct RuntimeAccess {
  static std::shared_ptr<RuntimeGate> gate(Runtime& runtime);
};

}  // namespace shell::detail
