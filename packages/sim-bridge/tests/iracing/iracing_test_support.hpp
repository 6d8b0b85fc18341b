// Snapshots built straight from a kit image (no shared memory) for the translation tables, and
// the paths of the real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sim_bridge/adapters/iracing/iracing_reader.hpp>
#include <sim_bridge/adapters/iracing/iracing_translate.hpp>
#include <string>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/realdata.hpp>
#include <vector>

namespace iracing_test {

namespace ir = sim_bridge::iracing;
namespace kit = test_kit::iracing;

inline std::filesystem::path real_dump() {
  return test_kit::realdata_path("iracing/live-memory-map.bin", PF_REALDATA_DIR, PF_SOURCE_DIR);
}
inline std::filesystem::path real_ibt() {
  return test_kit::realdata_path("iracing/valid_test_file.ibt", PF_REALDATA_DIR, PF_SOURCE_DIR);
}

// A file that cannot be opened gives an empty vector and no error, so callers check first that the
// file exists. The extra parentheses keep the line that fills `raw` from being parsed as a
// function declaration.
inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const std::byte*>(raw.data());
  return {p, p + raw.size()};
}

// Variables and a session text, set by name, made into one snapshot.
class SnapshotBuilder {
 public:
  // One buffer and 4096 bytes for the session text. `buffer_` is made from `image_`, so the order
  // in which the members are declared has to stay.
  explicit SnapshotBuilder(std::vector<kit::VarSpec> vars = kit::iracing_scripted_vars())
      : image_(kit::IRacingImage::build(vars, 4096, 1)), buffer_(image_) {}

  // A name or index the buffer does not accept fails the test but does not stop it, and the chain
  // goes on.
  template <class T>
  SnapshotBuilder& set(std::string_view name, T value, std::int32_t index = 0) {
    EXPECT_TRUE(buffer_.set(name, value, index)) << name;
    return *this;
  }
  SnapshotBuilder& yaml(std::string text) {
    yaml_ = std::move(text);
    return *this;
  }

  // Builds the state with the reader's own parsing functions, so the translation tests see the
  // same structures as the real path. Each call makes a new state.
  ir::SimStateRef build() const {
    auto s = std::make_shared<ir::IRacingSimState>();
    const auto& bytes = image_.bytes();
    s->header = ir::IRacingHeader::copy_from(bytes.data());
    const auto table = std::span<const std::byte>(bytes).subspan(
        static_cast<std::size_t>(s->header.var_header_offset()),
        static_cast<std::size_t>(s->header.num_vars()) * ir::kVarHeaderSize);
    s->var_headers = std::make_shared<const ir::VarMap>(
        ir::build_var_map(table, s->header.num_vars(), s->header.buf_len()));
    auto doc = ir::parse_session_yaml(yaml_);
    // A text that does not parse leaves the session document null without failing, which lets
    // tests build a snapshot without one.
    if (doc) s->session_info = std::make_shared<const ir::YamlNode>(std::move(*doc));
    s->data = buffer_.data();
    return s;
  }

  // Passes the snapshot through take(), the step the translation functions rely on, and does not
  // fill the live state by hand.
  ir::IRacingLiveState state() const {
    ir::IRacingLiveState live;
    live.take(build());
    return live;
  }

 private:
  kit::IRacingImage image_;
  kit::VarBuffer buffer_;
  std::string yaml_ = "---\nWeekendInfo:\n TrackName: x\n";
};

}  // namespace iracing_test
