// Events from the native side to the windows, and the in-process listeners that also see them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/types.hpp"

namespace shell {

struct Event {
  std::string name{};
  Json payload{};
  // The window label the event was sent to; empty when it went to every window.
  std::optional<std::string> target{};
};

using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Event names are what pages subscribe to: letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace shell
