// The open reader of Assetto Corsa's pages: opening them (waiting for the game to leave its menus
// and checking the shared-memory version) and noticing new data by the packet counters.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"

namespace sim_bridge::ac {

struct AcPageNames {
  std::string physics = kPhysicsName;
  std::string graphics = kGraphicsName;
  std::string statics = kStaticName;

  // "Local\<prefix>acpmf_physics" and so on: tests give every game its own names.
  static AcPageNames with_prefix(std::string_view prefix);
};

struct AcClientTiming {
  std::chrono::milliseconds open_retry{250};    // a page that is missing or still too short
  std::chrono::milliseconds status_retry{100};  // the game in its menus
  std::chrono::milliseconds change_poll{2};     // nothing new yet
};

using SteadyTime = std::chrono::steady_clock::time_point;

enum class AcOpenFailure { timed_out, version };
struct AcOpenError {
  AcOpenFailure kind = AcOpenFailure::timed_out;
  std::string text;  // the version message
};

// lost: a page was cut short after it was mapped and can no longer be read.
enum class AcChange { changed, status_off, timed_out, cancelled, lost };

class AcClient {
 public:
  AcClient(AcClient&&) noexcept = default;
  AcClient& operator=(AcClient&&) noexcept = default;

  // Opens graphics, waits for a status of replay, live or pause, then physics and static; checks
  // the version and copies all three. Retries (a missing or short page, the menus) until
  // `give_up_at`; every mapping opened meanwhile is closed on failure.
  static asio::awaitable<std::expected<AcClient, AcOpenError>> open(AcPageNames names,
                                                                    AcClientTiming timing,
                                                                    SteadyTime give_up_at);

  // Off: at once, copying nothing. Otherwise the snapshot once a packet counter moved (each moved
  // page copied once), or timed_out when none moved before `give_up_at`; cancelled as soon as
  // `cancel` (when given) is set.
  asio::awaitable<AcChange> wait_for_change(SteadyTime give_up_at,
                                            const std::atomic<bool>* cancel = nullptr);
  // One look without waiting: changed, status_off, lost, or timed_out meaning "nothing new".
  // Pages are read through their objects, never through the mappings.
  AcChange poll_once();

  AcSnapshot snapshot() const { return {statics_, physics_, graphics_, clock_.elapsed()}; }
  // Nothing when the graphics page can no longer be read.
  std::optional<std::int32_t> raw_status() const;

 private:
  AcClient() = default;

  AcClientTiming timing_;
  std::shared_ptr<const AcStatic> statics_;
  std::shared_ptr<const AcPhysics> physics_;
  std::shared_ptr<const AcGraphics> graphics_;
  AcSessionClock clock_;
  platform::SharedMemory physics_view_;
  platform::SharedMemory graphics_view_;
};

}  // namespace sim_bridge::ac
