// Fuzz target for the JSON reader: any bytes must give a value or a clear error, a parsed value
// written back must parse to the same value, and the pull reader must give the parser's tree or
// its error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/json_pull_walk.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

struct Probe {
  std::string id;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  float f = 0;
  std::optional<std::vector<std::uint16_t>> list;
};

const support::json::StructReader<Probe>& probe_reader() {
  static const auto reader = support::json::StructReader<Probe>("Probe")
                                 .required("id", &Probe::id)
                                 .required("small", &Probe::small)
                                 .required("big", &Probe::big)
                                 .required("f", &Probe::f)
                                 .optional("list", &Probe::list);
  return reader;
}

// Trees for decode(), one pass for decode_text().
std::expected<void, support::json::Error> read_json(const support::json::Value& v, Probe& out) {
  return probe_reader().read(v, out);
}
std::expected<void, support::json::Error> read_json(support::json::Reader& r, Probe& out) {
  return probe_reader().read(r, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = support::json::parse(text);
  if (v) {
    const std::string again = support::json::to_json(*v);
    auto reparsed = support::json::parse(again);
    if (!reparsed || !(*reparsed == *v) || support::json::to_json(*reparsed) != again) std::abort();
    if (!support::text::is_valid_utf8(again)) std::abort();
    (void)support::json::decode<Probe>(*v);
  } else if (v.error().message.empty() || !v.error().at) {
    std::abort();
  }
  auto pulled = json_test::pull_parse(text);
  if (pulled.has_value() != v.has_value()) std::abort();
  if (v ? !(*pulled == *v) : pulled.error().text() != v.error().text()) std::abort();
  (void)support::json::decode_text<Probe>(text);
  // The writer must always produce valid JSON from arbitrary bytes.
  const std::string s = support::json::to_json(text);
  auto back = support::json::parse(s);
  if (!back || !back->is_string() || *back->as_string() != support::text::decode_utf8_lossy(text)) {
    std::abort();
  }
  return 0;
}
