// The values that travel between a page and the native side: JSON arguments or raw bytes in,
// a JSON answer or a JSON rejection out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <support/json.hpp>
#include <utility>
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

// A reply that also takes a successful answer already written as JSON text, for a caller that
// passes the text on as it stands (a page): large answers then skip the value tree both ways.
// It goes wherever an InvokeCallback goes; a Responder recognises it. Every other reply gets
// such an answer parsed into a value.
struct TextReply {
  std::function<void(std::string json)> text;
  InvokeCallback value;
  void operator()(InvokeResult result) const {
    if (value) value(std::move(result));
  }
};

// A rejection carrying an error text.
InvokeResult reject_text(std::string text);

// The text of a rejection value: the string itself, or the compact JSON of any other value.
std::string rejection_text(const Json& error);

// An empty argument object, for calls without arguments.
InvokeBody no_args();

}  // namespace shell
