// What Assetto Corsa and Assetto Corsa EVO's games in this process share: three shared-memory
// pages (physics, graphics, static) written from a scripted session's image every frame, by a
// thread at the script's rate or by hand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/error.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/ticker.hpp"

namespace test_kit {

template <class Script, class Session, class Image, class Names>
class ThreePageGame {
 public:
  ThreePageGame(const ThreePageGame&) = delete;
  ThreePageGame& operator=(const ThreePageGame&) = delete;
  ~ThreePageGame() { stop(); }

  void start() {
    if (ticker_) return;
    ticker_ = std::make_unique<Ticker>(Ticker::hz(rate()),
                                       [this](std::uint64_t, std::chrono::duration<double>) {
                                         step();
                                         return true;
                                       });
  }
  // Updates end, the pages stay: their packet counters stand still (menus, a hang).
  void stop() {
    if (ticker_) ticker_->stop();
    ticker_.reset();
  }
  // Stops and removes the pages (a game that exits).
  void quit() {
    stop();
    std::lock_guard lock(mutex_);
    publisher_.shut_down();
  }
  // One frame by hand.
  void step() {
    std::lock_guard lock(mutex_);
    session_.step(1.0 / rate());
    session_.write(image_);
    if (hook_) hook_(image_);
    publish();
    ++frames_;
  }

  // Runs `hook` on the image after the session wrote it, every frame.
  void set_image_hook(std::function<void(Image&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::uint64_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::int32_t completed_laps() const {
    std::lock_guard lock(mutex_);
    return session_.completed_laps();
  }
  auto completed() const {
    std::lock_guard lock(mutex_);
    return session_.completed();
  }
  const Names& names() const { return names_; }

 protected:
  explicit ThreePageGame(const Script& script)
      : names_(script.names),
        session_(script),
        image_(script.physics_size, script.graphics_size, script.static_size) {}

  // Creates the pages and writes the first frame.
  platform::Result<void> open_pages(const Script& script) {
    for (auto [name, size] : {std::pair{script.names.physics, script.physics_size},
                              std::pair{script.names.graphics, script.graphics_size},
                              std::pair{script.names.statics, script.static_size}}) {
      auto added = publisher_.add_mapping(name, size);
      if (!added) return std::unexpected(added.error());
    }
    std::lock_guard lock(mutex_);
    session_.write(image_);
    publish();
    return {};
  }

  // The body first and the packet counter last, as the game completes a page before bumping it.
  void publish() {
    using Page = typename Image::Page;
    for (auto [name, page] :
         {std::pair{&names_.statics, Page::statics}, std::pair{&names_.physics, Page::physics},
          std::pair{&names_.graphics, Page::graphics}}) {
      auto target = publisher_.mapping(*name);
      const auto& bytes = image_.page(page);
      const std::size_t n = std::min(target.size(), bytes.size());
      if (n > 4) std::memcpy(target.data() + 4, bytes.data() + 4, n - 4);
      std::atomic_thread_fence(std::memory_order_release);
      if (n >= 4) std::memcpy(target.data(), bytes.data(), 4);
    }
  }

  Names names_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  Session session_;
  Image image_;
  std::function<void(Image&)> hook_;
  std::uint64_t frames_ = 0;
  std::unique_ptr<Ticker> ticker_;

 private:
  double rate() const { return session_.script().rate_hz > 0 ? session_.script().rate_hz : 120.0; }
};

}  // namespace test_kit
