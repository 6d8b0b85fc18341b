/*
 * Keeps the plugin's shared-memory buffers open and turns their changes into snapshots. open
 * retries until each mapping is there or the deadline passes, then reads them all once; after that
 * wait_for_change polls the counters and copies the buffers that moved. Each slot holds the state
 * of one buffer: its view, its scratch space, the version last decoded and the counters of a write
 * that did not settle. A read error is final for the client, since nothing here clears lost_.
 */
#include "sim_bridge/adapters/rfactor2/rf2_client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/log.hpp"

namespace sim_bridge::rf2 {

// With no prefix or suffix, the telemetry buffer gives $rFactor2SMMP_Telemetry$.
std::string rf2_mapping_name(Rf2Buffer buffer, const Rf2ClientOptions& options) {
  std::string name = options.prefix;
  name += "$rFactor2SMMP_";
  name += buffer_name(buffer);
  name += '$';
  name += options.suffix;
  return name;
}

Rf2Client::Rf2Client(Rf2ClientOptions options) : options_(std::move(options)) {
  for (Rf2Buffer b : kAllBuffers) slots_[index(b)].scratch.resize(copied_size(b));
}

bool Rf2Client::open_missing() {
  bool all = true;
  for (Rf2Buffer b : kAllBuffers) {
    Slot& slot = slots_[index(b)];
    // Mappings opened on an earlier try are kept, so repeated calls only go after the rest.
    if (slot.state == Rf2OpenState::opened) continue;
    const std::string name = rf2_mapping_name(b, options_);
    auto view = platform::open_readonly(name, mapped_size(b));
    if (view) {
      slot.view = std::move(*view);
      slot.state = Rf2OpenState::opened;
      continue;
    }
    all = false;
    if (view.error().kind == platform::ErrorKind::too_small) {
      slot.state = Rf2OpenState::too_short;
      // open calls this again at each retry, so the warning is given once per buffer.
      if (!slot.warned_short) {
        slot.warned_short = true;
        support::log::get(kRf2LogTarget)
            ->warn("rF2 buffer {} is shorter than the {} bytes the plugin maps; waiting for it",
                   name, mapped_size(b));
      }
    } else {
      slot.state = Rf2OpenState::missing;
    }
  }
  return all;
}

void Rf2Client::read_all() {
  for (Rf2Buffer b : kAllBuffers) read(b);
}

// Replaces a part of the snapshot only after a complete copy, so a failed read leaves the previous
// part standing. Returns true just when new data was decoded.
bool Rf2Client::read(Rf2Buffer b) {
  Slot& slot = slots_[index(b)];
  if (slot.state != Rf2OpenState::opened || lost_) return false;
  auto complete = rf2_copy_complete(slot.view, slot.scratch, options_.hooks);
  if (!complete) return lose(complete.error());
  if (!*complete) {
    const Rf2Counters c = rf2_counters(slot.scratch);
    auto stuck = rf2_live_counters(slot.view);
    if (!stuck) return lose(stuck.error());
    // A write that settled since the last attempt is copied at the next poll: remembered as
    // stuck, it would wait for a next write that a paused game never makes, and its frame be lost.
    if (stuck->begin == stuck->end) return false;
    slot.stuck = *stuck;
    support::log::get(kRf2LogTarget)
        ->warn(
            "rF2 buffer {} stayed in the middle of a write over {} copies (begin {}, end {}); "
            "keeping its previous copy",
            buffer_name(b), kCopyAttempts, c.begin, c.end);
    return false;
  }
  slot.stuck.reset();
  const std::span<const std::byte> copy = slot.scratch;
  // A new object is made each time and the old one left untouched, because snapshots already
  // handed out still point to it.
  switch (b) {
    case Rf2Buffer::Telemetry:
      snapshot_.telemetry = std::make_shared<const Rf2TelemetryCopy>(rf2_decode_telemetry(copy));
      break;
    case Rf2Buffer::Scoring:
      snapshot_.scoring = std::make_shared<const Rf2ScoringCopy>(rf2_decode_scoring(copy));
      break;
    case Rf2Buffer::Rules:
      snapshot_.rules = std::make_shared<const Rf2VersionCopy>(rf2_decode_version(copy));
      break;
    case Rf2Buffer::MultiRules:
      snapshot_.multi_rules = std::make_shared<const Rf2VersionCopy>(rf2_decode_version(copy));
      break;
    case Rf2Buffer::ForceFeedback:
      snapshot_.force_feedback =
          std::make_shared<const Rf2ForceFeedbackCopy>(rf2_decode_force_feedback(copy));
      break;
    case Rf2Buffer::PitInfo:
      snapshot_.pit_info = std::make_shared<const Rf2VersionCopy>(rf2_decode_version(copy));
      break;
    case Rf2Buffer::Weather:
      snapshot_.weather = std::make_shared<const Rf2VersionCopy>(rf2_decode_version(copy));
      break;
    case Rf2Buffer::Extended:
      snapshot_.extended = std::make_shared<const Rf2ExtendedCopy>(rf2_decode_extended(copy));
      break;
  }
  slot.held = rf2_counters(copy).begin;
  return true;
}

// Returns false so that read and poll_changes can record the loss and leave in one statement.
bool Rf2Client::lose(const platform::Error& error) {
  lost_ = error.text;
  return false;
}

bool Rf2Client::poll_changes() {
  bool changed = false;
  for (Rf2Buffer b : kAllBuffers) {
    if (lost_) return false;
    if (b == Rf2Buffer::ForceFeedback) continue;  // no version of its own: read with any change
    Slot& slot = slots_[index(b)];
    if (slot.state != Rf2OpenState::opened) continue;
    auto live = rf2_live_counters(slot.view);
    if (!live) return lose(live.error());
    const Rf2Counters now = *live;
    // A write that never settled is not copied again until its counters move.
    if (slot.stuck && *slot.stuck == now) continue;
    // Skips a settled buffer that was already decoded, such as held 12 with live 12 and 12. Live
    // 13 and 12 is a write under way, which read then gives time to finish through its retries.
    if (now.begin == now.end && slot.held && *slot.held == now.begin) continue;
    if (read(b)) changed = true;
  }
  // Read after the others so that it goes with their change; a change in force feedback alone
  // wakes nobody.
  if (changed) read(Rf2Buffer::ForceFeedback);
  // The mapping can also be lost in the force feedback read, and then the changes are not
  // reported.
  return changed && !lost_;
}

asio::awaitable<std::optional<Rf2Snapshot>> Rf2Client::wait_for_change(
    std::function<bool()> keep_going, std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (keep_going() && !lost_) {
    // Polls before the first wait, so a change that came since the last call is returned at once.
    if (poll_changes()) co_return snapshot_;
    if (lost_) break;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<Rf2Client>> Rf2Client::open(
    Rf2ClientOptions options, std::chrono::steady_clock::time_point deadline) {
  const auto retry = options.retry_interval;
  auto client = std::make_shared<Rf2Client>(std::move(options));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!client->open_missing()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return nullptr;
    // The wait is cut at the deadline and followed by one more try: with 200 ms left and a retry
    // interval of 500 ms, it sleeps 200 ms, tries again and then gives up.
    timer.expires_at(std::min(now + retry, deadline));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Sets held for the buffers copied here, so later polls report only a different version of them.
  client->read_all();
  co_return client;
}

}  // namespace sim_bridge::rf2
