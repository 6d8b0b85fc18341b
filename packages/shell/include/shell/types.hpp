// The values that travel between a page and the native side: JSON arguments or raw bytes in,
// a JSON answer or a JSON rejection out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <support/json.hpp>
#include <variant>
#include <vector>

namespace shell {

using Json = support::json::Value;

// A call carries either a JSON argument object or a raw bytes payload.
using Bytes = std::vector<std::uint8_t>;
using InvokeBody = std::variant<Json, Bytes>;

// The answer of a call: the result, or the rejection value (an error text is a JSON string;
// a plug-in may reject with any JSON value, e.g. an object {"type","message"}).
using InvokeResult = std::expected<Json, Json>;
using InvokeCallback = std::function<void(InvokeResult)>;

// A rejection carrying an error text.
InvokeResult reject_text(std::string text);

// The text of a rejection value: the string itself, or the compact JSON of any other value.
std::string rejection_text(const Json& error);

// An empty argument object, for calls without arguments.
InvokeBody no_args();

}  // namespace shell
