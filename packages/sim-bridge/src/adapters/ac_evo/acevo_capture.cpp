/*
 * Background capture for AC EVO: a loop that turns shared memory pages into cached samples and
 * published frames, plus the check for whether the game still runs. Each pass takes a stable
 * snapshot and decodes it, but acts only when the packet id has changed. The loop ends when told
 * to stop, when a page is lost, or when the game process is gone after an idle spell, and then
 * marks the connection closed and releases the pages.
 */
#include "acevo_capture.hpp"

#include <algorithm>
#include <thread>

#include "sim_bridge/adapters/ac_evo/acevo_layout.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_translate.hpp"
#include "sim_bridge/adapters/common/frame_gaps.hpp"
#include "sim_bridge/types/standings.hpp"
#include "support/log.hpp"

namespace sim_bridge::acevo {
namespace {

bool is_game_image(std::string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  constexpr std::string_view kGame = "assettocorsaevo.exe";
  // Passing both end iterators also rejects names of different length. "AssettoCorsaEVO.exe"
  // matches with or without surrounding quotes, but a name with a directory in front does not.
  return std::equal(name.begin(), name.end(), kGame.begin(), kGame.end(), [](char a, char b) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(a) == lower(b);
  });
}

}  // namespace

AcEvoPageViews AcEvoPages::views() const {
  return {AcEvoPage(physics, kPhysicsSize), AcEvoPage(graphics, kGraphicsSize),
          AcEvoPage(statics, kStaticSize)};
}

void AcEvoPages::release() {
  physics.reset();
  graphics.reset();
  statics.reset();
}

bool acevo_game_running(const platform::ProcessLister& lister) {
  auto list = lister.snapshot();
  // A failed process listing counts as running, so a passing error does not end a live capture.
  if (!list) return true;
  return std::any_of(list->begin(), list->end(),
                     [](const platform::ProcessEntry& e) { return is_game_image(e.image_name); });
}

std::uint64_t wall_clock_ms() { return unix_millis(std::chrono::system_clock::now()); }

void acevo_capture_loop(AcEvoPages pages, std::shared_ptr<AcEvoShared> shared,
                        AcEvoCaptureSettings settings) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto last_new = start;
  auto last_check = start;
  // Starts at the lowest value so that a first packet with id 0 still counts as new.
  std::int32_t last_id = std::numeric_limits<std::int32_t>::min();
  // Built once for the whole loop, so the pages must stay untouched until release() after the last
  // pass.
  const AcEvoPageViews views = pages.views();
  FrameGaps gaps("AC EVO", kAcEvoLogTarget);

  while (!shared->stop.load()) {
    auto snapshot = acevo_stable_snapshot(views, settings.hooks);
    if (!snapshot && snapshot.error() == AcEvoCopyFailure::page_lost) {
      support::log::get(kAcEvoLogTarget)
          ->error("AC EVO shared memory was cut short while connected; ending capture");
      break;
    }
    std::optional<AcEvoSample> sample;
    // A snapshot that failed for another reason leaves sample empty; the cache keeps its last
    // value and the next pass tries again.
    if (snapshot)
      sample = acevo_decode_sample(snapshot->physics, snapshot->graphics, snapshot->statics);
    if (sample && sample->physics_packet_id != last_id) {
      last_new = clock::now();
      // Seconds since the loop began, on a clock that wall-time changes do not move: a packet seen
      // 2.5 s in gets 2.5.
      sample->timestamp = std::chrono::duration<double>(last_new - start).count();
      last_id = sample->physics_packet_id;
      auto shared_sample = std::make_shared<const AcEvoSample>(std::move(*sample));
      if (auto cache = shared->latest.write()) **cache = shared_sample;
      if (shared->stream.has_receivers()) {
        TelemetryUpdate update;
        update.frame = acevo_build_frame(*shared_sample, wall_clock_ms());
        update.published_at_ms = wall_clock_ms();
        update.simulator = Simulator::AssettoCorsaEvo;
        // The pages carry no game clock: the frame is placed by when its packet was seen.
        update.pace_time = shared_sample->timestamp;
        update.frames_missed = gaps.step(static_cast<std::uint32_t>(last_id));
        shared->stream.publish(std::move(update));
      } else {
        // Packets that pass while nobody listens are not frames missed by a later receiver.
        gaps.reset();
      }
    }

    const auto now = clock::now();
    // A paused game may also stop sending packets, so silence alone does not end the capture; it
    // only prompts a look at the process list. With an idle time of 5 s and an interval of 2 s, a
    // loop that sees no packets looks at about 5, 7 and 9 s.
    if (now - last_new >= settings.idle_before_check &&
        now - last_check >= settings.check_interval) {
      last_check = now;
      if (settings.lister && !acevo_game_running(*settings.lister)) {
        support::log::get(kAcEvoLogTarget)->info("AC EVO process stopped; ending capture");
        break;
      }
    }

    // While somebody reads the frames the page is looked at often enough to see every packet
    // of a game at a few hundred frames per second.
    std::this_thread::sleep_for(
        shared->stream.has_receivers()
            ? std::min(settings.pass_interval, settings.stream_pass_interval)
            : settings.pass_interval);
  }
  // Reached from each way out of the loop. The cached sample stays until stop_capture clears it.
  shared->connected.store(false);
  pages.release();
}

}  // namespace sim_bridge::acevo
