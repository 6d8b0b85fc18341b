/*
 * Publishes a simulated session as named shared memory, one image per frame, and signals an event
 * after the bytes are in place. create puts out a first image, so a reader finds data before start
 * runs; from then on step moves the session on and publish_locked copies the result out. mutex_
 * guards the session, the image and the callbacks, while frozen_ holds frames back without taking
 * it.
 */
#include "test_kit/lmu/lmu_game.hpp"

#include <algorithm>

namespace test_kit::lmu {

platform::Result<std::unique_ptr<LmuGame>> LmuGame::create(LmuScript script) {
  // Read here because the next line moves the script away.
  const std::size_t size = script.mapping_size.value_or(kImageSize);
  std::unique_ptr<LmuGame> game(new LmuGame(std::move(script)));
  const LmuObjectNames& n = game->names_;
  if (auto r = game->publisher_.add_mapping(n.data, size); !r) return std::unexpected(r.error());
  if (auto r = game->publisher_.add_event(n.data_event); !r) return std::unexpected(r.error());
  if (auto r = game->publisher_.add_lock(n.lock_data, n.lock_event); !r) {
    return std::unexpected(r.error());
  }
  {
    std::lock_guard lock(game->mutex_);
    game->session_.write(game->image_);
    game->publish_locked();
  }
  return game;
}

LmuGame::~LmuGame() { stop(); }

void LmuGame::publish_locked() {
  if (hook_) hook_(image_);
  if (observer_) observer_(session_);
  auto mapping = publisher_.mapping(names_.data);
  if (mapping.empty()) return;
  // A script may ask for a mapping smaller than the image; then just the leading bytes that fit
  // are copied.
  const std::size_t n = std::min(mapping.size(), image_.bytes().size());
  publisher_.write(names_.data, 0, image_.bytes().first(n));
  (void)publisher_.signal(names_.data_event);
}

void LmuGame::step() {
  if (frozen_.load()) return;
  std::lock_guard lock(mutex_);
  // Checked again because hold_lock may have set the flag while this call waited for the mutex.
  if (frozen_.load()) return;
  session_.step(image_);
  publish_locked();
}

void LmuGame::start() {
  if (thread_.joinable()) return;
  const double rate = session_.script().rate_hz;
  thread_ = std::jthread([this, rate](std::stop_token stop) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      // Deadlines add up from the start time, so one slow step doesn't shift later frames.
      next += period;
      step();
      std::this_thread::sleep_until(next);
    }
  });
}

void LmuGame::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void LmuGame::quit() {
  stop();
  std::lock_guard lock(mutex_);
  publisher_.shut_down();
}

void LmuGame::hold_lock() {
  // Set first so that no new frame begins; taking the mutex then waits out one already running.
  frozen_.store(true);
  std::lock_guard lock(mutex_);
  if (GameLock* game_lock = publisher_.lock()) {
    while (!game_lock->acquire(std::chrono::milliseconds(1000))) {
    }
  }
}

void LmuGame::release_lock() {
  {
    std::lock_guard lock(mutex_);
    if (GameLock* game_lock = publisher_.lock()) game_lock->release();
  }
  // Cleared last, so frames resume after the game lock is free.
  frozen_.store(false);
}

void LmuGame::control(const std::function<void(LmuSession&)>& change) {
  std::lock_guard lock(mutex_);
  change(session_);
}

void LmuGame::set_image_hook(std::function<void(LmuImage&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void LmuGame::set_frame_observer(std::function<void(const LmuSession&)> seen) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(seen);
}

std::uint64_t LmuGame::frames() const {
  std::lock_guard lock(mutex_);
  return session_.frames();
}

std::int32_t LmuGame::player_lap_number() const {
  std::lock_guard lock(mutex_);
  return session_.player_lap_number();
}

double LmuGame::session_time() const {
  std::lock_guard lock(mutex_);
  return session_.session_time();
}

}  // namespace test_kit::lmu
