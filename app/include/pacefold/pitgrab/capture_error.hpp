// The one error of a capture run and the debug form in which the tool prints it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "activity_store/store/store_error.hpp"
#include "platform/error.hpp"
#include "sim_bridge/types/error.hpp"

namespace pacefold::pitgrab {

// A plain message of the tool itself (time-outs, argument errors, the metadata file).
struct MessageError {
  std::string text;
};

// An operating-system I/O failure (creating the output folder): the system's own code, errno on
// POSIX and a GetLastError code on Windows.
struct IoError {
  int os_code = 0;
};

using CaptureError =
    std::variant<MessageError, sim_bridge::BridgeError, activity_store::StoreError, IoError>;

inline CaptureError message_error(std::string text) { return MessageError{std::move(text)}; }

// The text in double quotes with backslash escapes: \" \\ \n \r \t \0, other control characters
// as \u{hex}; everything else (non-ASCII included) as it is.
std::string quote_message(std::string_view text);

// The system's message and its code, "No such file or directory (os error 2)", for a failure of a
// system call; other failures give their own text.
std::string os_error_message(const platform::Error& error);

// NotConnected("LMU not connected"), Io("..."), Os { code: 2, kind: NotFound, message: "..." },
// or the quoted message.
std::string debug_form(const CaptureError& error);
std::string debug_form(const sim_bridge::BridgeError& error);
std::string debug_form(const activity_store::StoreError& error);
std::string debug_form(const IoError& error);

}  // namespace pacefold::pitgrab
