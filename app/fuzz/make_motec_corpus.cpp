// Writes the seed corpus of the MoTeC fuzz target from real logs: each .ld made small (header and
// event block kept, every descriptor kept in chain order, eight elements of each channel), each
// .ldx as it is. Run by hand when the readers learn a new field:
//   make_motec_corpus <corpus-dir> <file.ld|file.ldx>...
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

constexpr std::size_t kHeader = 1762;
constexpr std::size_t kEvent = 128;
constexpr std::size_t kDescriptor = 124;
constexpr std::size_t kElements = 8;
constexpr std::size_t kElementBytes = 8;  // the widest element kind

Bytes small_ld(const Bytes& in) {
  std::vector<std::size_t> chain;
  for (std::size_t cur = u32(in, 8); cur != 0 && cur + kDescriptor <= in.size();) {
    chain.push_back(cur);
    const std::size_t next = u32(in, cur + 4);
    if (next == cur || chain.size() > 4096) break;
    cur = next;
  }
  Bytes out(in.begin(), in.begin() + kHeader);
  const std::size_t event = u32(in, 0x24);
  put32(out, 0x24, 0);
  if (event != 0 && event + kEvent <= in.size()) {
    put32(out, 0x24, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), in.begin() + event, in.begin() + event + kEvent);
  }
  const std::size_t first = out.size();
  const std::size_t data = first + chain.size() * kDescriptor;
  put32(out, 8, chain.empty() ? 0 : static_cast<std::uint32_t>(first));
  out.resize(data + chain.size() * kElements * kElementBytes, 0);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::size_t d = first + i * kDescriptor;
    std::copy_n(in.begin() + chain[i], kDescriptor, out.begin() + d);
    put32(out, d + 0, i == 0 ? 0 : static_cast<std::uint32_t>(d - kDescriptor));
    put32(out, d + 4, i + 1 == chain.size() ? 0 : static_cast<std::uint32_t>(d + kDescriptor));
    const std::size_t from = u32(in, chain[i] + 8);
    const std::size_t to = data + i * kElements * kElementBytes;
    const std::size_t n =
        from < in.size() ? std::min(kElements * kElementBytes, in.size() - from) : 0;
    std::copy_n(in.begin() + from, n, out.begin() + to);
    put32(out, d + 8, static_cast<std::uint32_t>(to));
    put32(out, d + 12, std::min<std::uint32_t>(u32(in, chain[i] + 12), kElements));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  for (int i = 2; i < argc; ++i) {
    const fs::path source = argv[i];
    std::ifstream in(source, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool ld = source.extension() == ".ld";
    if (ld && bytes.size() < kHeader) return 1;
    const Bytes seed = ld ? small_ld(bytes) : bytes;
    // The first byte picks the reader: 0 the .ld reader, 1 the .ldx reader.
    std::ofstream out(dir / source.filename(), std::ios::binary | std::ios::trunc);
    out.put(ld ? 0 : 1);
    out.write(reinterpret_cast<const char*>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}
