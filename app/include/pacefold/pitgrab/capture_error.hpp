// The one error of a capture run and the debug form in which the tool prints it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "activity_store/store/store_error.hpp"
#include "sim_bridge/types/error.hpp"

namespace pacefold::pitgrab {

// A plain message of the tool itself (time-outs, argument errors, the metadata file).
struct MessageError {
  std::string text;
};

// An operating-system I/O failure (creating the output folder).
struct IoError {
  std::error_code code;
};

using CaptureError =
    std::variant<MessageError, sim_bridge::BridgeError, activity_store::StoreError, IoError>;

inline CaptureError message_error(std::string text) { return MessageError{std::move(text)}; }

// The text in double quotes with backslash escapes: \" \\ \n \r \t \0, other control characters
// as \u{hex}; everything else (non-ASCII included) as it is.
std::string quote_message(std::string_view text);

// NotConnected("LMU not connected"), Io("..."), Os { code: 2, kind: NotFound, message: "..." },
// or the quoted message.
std::string debug_form(const CaptureError& error);
std::string debug_form(const sim_bridge::BridgeError& error);
std::string debug_form(const activity_store::StoreError& error);
std::string debug_form(const IoError& error);

}  // namespace pacefold::pitgrab
