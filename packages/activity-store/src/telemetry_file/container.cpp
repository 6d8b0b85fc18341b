#include "activity_store/telemetry_file/container.hpp"

#include <pthread.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "activity_store/telemetry_file/layout.hpp"
#include "byte_order.hpp"
#include "container_io.hpp"
#include "file_io.hpp"
#include "sha256.hpp"
#include "support/file.hpp"
#include "support/text.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

namespace {

// The largest stored payload that can still decompress within the limit (a frame of raw blocks
// is slightly larger than its content), plus the trailer.
const std::uint64_t kMaxStoredRest = ZSTD_compressBound(kMaxDecompressedSize) + kDigestSize;

// Reads reuse two buffers per thread (the file as stored and the decoded payload): a lap read
// then touches no fresh memory, which on a virtual machine costs more than the decoding.
struct ReadBuffers {
  Bytes file;
  Bytes plain;
};
constexpr std::size_t kKeptBuffer = 8u << 20;

// Grows without ever shrinking its size, so regrowth does not clear memory again.
std::uint8_t* at_least(Bytes& b, std::size_t n) {
  if (b.size() < n) b.resize(n);
  return b.data();
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::optional<std::uint8_t> version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Lap files are the only kind whose magic and version are checked.
std::expected<void, StoreError> check_lap_header(const TelemetryFileHeader& h) {
  if (h.magic == kFileMagic && h.version <= kFileVersion) return {};
  return std::unexpected(StoreError::invalid_data(
      "Invalid telemetry file: magic=[" + std::to_string(h.magic[0]) + ", " +
      std::to_string(h.magic[1]) + ", " + std::to_string(h.magic[2]) + ", " +
      std::to_string(h.magic[3]) + "], version=" + std::to_string(h.version)));
}

// A thread's read state: its buffers, and one decoder kept between reads so that its window
// buffers are not allocated and faulted in again for every file; a frame that made it large lets
// it go.
struct ThreadReads {
  ReadBuffers buffers;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
};
constexpr std::size_t kKeptDecoder = 4u << 20;

// The state is reached through a plain thread_local pointer and freed by a thread-specific key's
// destructor, which is handed the pointer itself. A thread_local with a destructor of its own is
// not safe on Windows: MinGW's emulated TLS can free its storage before that destructor runs at
// thread exit, which then frees whatever the reused memory holds.
pthread_key_t reads_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, [](void* p) { delete static_cast<ThreadReads*>(p); });
    return k;
  }();
  return key;
}
thread_local ThreadReads* t_reads = nullptr;

ThreadReads& thread_reads() {
  if (t_reads == nullptr) {
    t_reads = new ThreadReads();
    pthread_setspecific(reads_key(), t_reads);
  }
  return *t_reads;
}

ZSTD_DCtx* thread_decoder() {
  auto& dctx = thread_reads().dctx;
  if (dctx) {
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  } else {
    dctx.reset(ZSTD_createDCtx());
  }
  return dctx.get();
}

void release_large_decoder() {
  auto& dctx = thread_reads().dctx;
  if (dctx && ZSTD_sizeof_DCtx(dctx.get()) > kKeptDecoder) dctx.reset();
}

// Decodes a sample sequence from its bytes as they arrive, keeping the samples only while the
// count is within the bound. Past the bound the bytes are still counted, so that a short or
// oversized payload fails exactly as it would if it were decoded whole.
class SampleSink {
 public:
  explicit SampleSink(std::uint64_t max_samples) : max_samples_(max_samples) {}

  void take(std::span<const std::uint8_t> bytes) {
    total_ += bytes.size();
    if (count_filled_ < kCountSize) {
      const std::size_t n = std::min(bytes.size(), kCountSize - count_filled_);
      std::copy_n(bytes.begin(), n, count_bytes_.begin() + count_filled_);
      count_filled_ += n;
      bytes = bytes.subspan(n);
      if (count_filled_ < kCountSize) return;
      count_ = bin::get<std::uint64_t>(count_bytes_.data());
      keep_ = count_ <= max_samples_;
      // A file this system wrote declares exactly its records' size; anything else grows as
      // records really arrive.
      if (keep_) samples_.reserve(static_cast<std::size_t>(std::min(count_, reserve_hint_)));
    }
    if (taken_ == count_ || bytes.empty()) return;
    if (carry_filled_ > 0) {
      const std::size_t n = std::min(bytes.size(), kSampleRecordSize - carry_filled_);
      std::copy_n(bytes.begin(), n, carry_.begin() + carry_filled_);
      carry_filled_ += n;
      bytes = bytes.subspan(n);
      if (carry_filled_ < kSampleRecordSize) return;
      record(carry_.data());
      carry_filled_ = 0;
    }
    while (taken_ < count_ && bytes.size() >= kSampleRecordSize) {
      record(bytes.data());
      bytes = bytes.subspan(kSampleRecordSize);
    }
    if (taken_ < count_ && !bytes.empty()) {
      std::copy(bytes.begin(), bytes.end(), carry_.begin());
      carry_filled_ = bytes.size();
    }
  }

  void reserve_hint(std::uint64_t decoded_bytes) {
    reserve_hint_ =
        decoded_bytes > kCountSize ? (decoded_bytes - kCountSize) / kSampleRecordSize : 0;
  }

  // The texts of decode_samples for a payload that ends too soon.
  std::expected<BoundedSamples, std::string> finish() {
    if (total_ < kCountSize) {
      return std::unexpected("unexpected end of input: " + std::to_string(total_) +
                             " bytes, the sample count needs 8");
    }
    if (taken_ < count_) {
      return std::unexpected("unexpected end of input: " + std::to_string(count_) +
                             " samples need " + std::to_string(count_ * kSampleRecordSize) +
                             " bytes, " + std::to_string(total_ - kCountSize) + " present");
    }
    BoundedSamples out;
    out.count = count_;
    if (keep_) out.samples = std::move(samples_);
    return out;
  }

 private:
  static constexpr std::size_t kCountSize = 8;

  void record(const std::uint8_t* p) {
    if (keep_) {
      samples_.push_back(decode_sample_record(
          std::span<const std::uint8_t, kSampleRecordSize>(p, kSampleRecordSize)));
    }
    ++taken_;
  }

  std::uint64_t max_samples_;
  std::uint64_t reserve_hint_ = 1024;
  std::uint64_t total_ = 0;
  std::array<std::uint8_t, kCountSize> count_bytes_{};
  std::size_t count_filled_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t taken_ = 0;
  bool keep_ = false;
  std::array<std::uint8_t, kSampleRecordSize> carry_{};
  std::size_t carry_filled_ = 0;
  std::vector<TelemetrySample> samples_;
};

// The size a frame declares (ZSTD_CONTENTSIZE_UNKNOWN when it declares none), refused when it is
// unreadable or above `limit`.
std::expected<unsigned long long, std::string> declared_size(std::span<const std::uint8_t> frame,
                                                             std::size_t limit) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    return std::unexpected(std::string("Unknown frame descriptor"));
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) {
    return std::unexpected("Decompressed size " + std::to_string(declared) +
                           " exceeds the limit of " + std::to_string(limit) + " bytes");
  }
  return declared;
}

// Decompresses a payload into `sink` a block at a time, never holding more than a block of
// output: the bound on the decoded size is checked on the bytes as they come, whatever the frame
// declares. The error texts are those of decompress_payload.
std::expected<void, std::string> inflate_into(std::span<const std::uint8_t> frame,
                                              std::size_t limit, SampleSink& sink) {
  if (frame.empty()) return {};
  const auto checked = declared_size(frame, limit);
  if (!checked) return std::unexpected(checked.error());
  const unsigned long long declared = *checked;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) sink.reserve_hint(declared);
  ZSTD_DCtx* ctx = thread_decoder();
  if (ctx == nullptr) return std::unexpected(std::string("Allocation error"));
  struct Release {
    ~Release() { release_large_decoder(); }
  } release;
  std::array<std::uint8_t, 32 * 1024> block;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer o{block.data(), block.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    if (o.pos > limit - produced) {
      return std::unexpected("Decompressed size exceeds the limit of " + std::to_string(limit) +
                             " bytes");
    }
    produced += o.pos;
    sink.take({block.data(), o.pos});
    if (ret == 0 && in.pos == in.size) return {};  // every frame complete, input consumed
    if (o.pos < o.size && in.pos == in.size) {
      return std::unexpected(std::string("Truncated frame: input ended inside a frame"));
    }
  }
}

}  // namespace

std::array<std::uint8_t, 4> parse_writer_version(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (text.data() == nullptr) break;
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    out[i] = version_piece(piece).value_or(0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

TelemetryFileHeader build_file_header(std::uint32_t sample_count, std::uint8_t sample_rate) {
  TelemetryFileHeader h;
  h.sample_rate = sample_rate;
  h.sample_count = sample_count;
  h.writer_version = parse_writer_version(kWriterVersion);
  return h;
}

HeaderBytes encode_file_header(const TelemetryFileHeader& h) {
  Bytes out;
  out.reserve(kFileHeaderSize);
  out.insert(out.end(), h.magic.begin(), h.magic.end());
  out.push_back(h.version);
  out.push_back(h.flags);
  out.push_back(h.sample_rate);
  out.push_back(h.reserved);
  bin::put(out, h.sample_count);
  out.insert(out.end(), h.writer_version.begin(), h.writer_version.end());
  HeaderBytes bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

TelemetryFileHeader decode_file_header(std::span<const std::uint8_t, kFileHeaderSize> b) {
  TelemetryFileHeader h;
  std::copy(b.begin(), b.begin() + 4, h.magic.begin());
  h.version = b[4];
  h.flags = b[5];
  h.sample_rate = b[6];
  h.reserved = b[7];
  h.sample_count = bin::get<std::uint32_t>(b.data() + 8);
  std::copy(b.begin() + 12, b.end(), h.writer_version.begin());
  return h;
}

Digest file_digest(std::span<const std::uint8_t> header_bytes,
                   std::span<const std::uint8_t> payload) {
  const auto* prefix = reinterpret_cast<const std::uint8_t*>(SIGNATURE_PREFIX.data());
  return detail::sha256({{prefix, SIGNATURE_PREFIX.size()}, header_bytes, payload});
}

std::expected<Bytes, std::string> compress_payload(std::span<const std::uint8_t> data) {
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n =
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), kCompressionLevel);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<Bytes, std::string> decompress_payload(std::span<const std::uint8_t> frame,
                                                     std::size_t limit) {
  // The declared size is only a hint: it sizes the first allocation when it is within the
  // limit, and the output is bounded by the limit whatever the frame claims.
  if (frame.empty()) return Bytes{};  // no frame, nothing to decode
  const auto checked = declared_size(frame, limit);
  if (!checked) return std::unexpected(checked.error());
  const unsigned long long declared = *checked;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(std::string("Allocation error"));
  const std::size_t plausible = frame.size() * 64 + 65536;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= plausible) {
    // The common case, a file this system wrote: one pass straight into a buffer of the
    // declared size.
    Bytes out(static_cast<std::size_t>(declared));
    const std::size_t n =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }
  Bytes out;
  // A frame header can claim far more than its few bytes will ever give: start from what a
  // plausible ratio allows and grow as output really arrives.
  std::size_t capacity = declared != ZSTD_CONTENTSIZE_UNKNOWN
                             ? std::min<std::size_t>(static_cast<std::size_t>(declared), plausible)
                             : std::min<std::size_t>(limit, plausible);
  out.resize(std::max<std::size_t>(capacity, 1));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    produced = o.pos;
    if (ret == 0 && in.pos == in.size) break;  // every frame complete, input consumed
    if (o.pos < o.size) {
      if (in.pos == in.size) {
        // The decoder wants more input than there is.
        return std::unexpected(std::string("Truncated frame: input ended inside a frame"));
      }
      continue;
    }
    // Output full: grow within the limit.
    if (out.size() >= limit) {
      // Only a frame that has more to give gets here; peek whether it really has.
      std::uint8_t probe = 0;
      ZSTD_outBuffer p{&probe, 1, 0};
      const std::size_t r = ZSTD_decompressStream(ctx.get(), &p, &in);
      if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
      if (p.pos == 0 && r == 0 && in.pos == in.size) break;
      return std::unexpected("Decompressed size exceeds the limit of " + std::to_string(limit) +
                             " bytes");
    }
    out.resize(std::min(limit, out.size() * 2));
  }
  out.resize(produced);
  return out;
}

std::expected<std::vector<TelemetrySample>, std::string> decode_samples(
    std::span<const std::uint8_t> bytes) {
  bin::Reader r(bytes);
  auto count = bin::read_record_count(r, kSampleRecordSize, "samples");
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<TelemetrySample> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto rec = r.take(kSampleRecordSize);
    out.push_back(decode_sample_record(std::span<const std::uint8_t, kSampleRecordSize>(*rec)));
  }
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  return support::text::debug_quoted(path.string());
}

namespace container {

std::expected<void, StoreError> write_file(const std::filesystem::path& path,
                                           const TelemetryFileHeader& header,
                                           std::span<const std::uint8_t> payload) {
  // Written under a temporary name and renamed once whole: a full disk or a crash never leaves a
  // short or empty file under the real name, nor spoils the one already there.
  std::filesystem::path temp = path;
  temp += ".tmp";
  auto written = [&]() -> std::expected<void, StoreError> {
    auto file = fileio::open(temp, "wb");
    if (!file) return std::unexpected(std::move(file.error()));
    TelemetryFileHeader h = header;
    h.flags |= FLAG_COMPRESSED | FLAG_SIGNED;
    const HeaderBytes header_bytes = encode_file_header(h);
    const Digest digest = file_digest(header_bytes, payload);
    if (auto r = fileio::write_all(file->get(), header_bytes); !r) return r;
    if (auto r = fileio::write_all(file->get(), payload); !r) return r;
    if (auto r = fileio::write_all(file->get(), digest); !r) return r;
    return fileio::close(std::move(*file));
  }();
  std::error_code ec;
  if (written) {
    auto moved = support::file::rename_over(temp, path);
    if (moved) return {};
    written = std::unexpected(
        fileio::io_error(std::error_code(moved.error().os_code, std::generic_category())));
  }
  std::filesystem::remove(temp, ec);
  return written;
}

std::expected<Stored, StoreError> read_file(const std::filesystem::path& path,
                                            std::uint64_t file_size, const ReadTexts& texts,
                                            HeaderCheck check_header) {
  auto file = fileio::open(path, "rb");
  if (!file) return std::unexpected(std::move(file.error()));
  Stored stored;
  if (auto r = fileio::read_exact(file->get(), stored.header_bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  stored.header = decode_file_header(stored.header_bytes);
  if (check_header != nullptr) {
    if (auto r = check_header(stored.header); !r) return std::unexpected(std::move(r.error()));
  }
  const std::uint64_t rest_size = file_size > kFileHeaderSize ? file_size - kFileHeaderSize : 0;
  if (rest_size > kMaxStoredRest) {
    const bool compressed = (stored.header.flags & FLAG_COMPRESSED) != 0;
    return std::unexpected(StoreError::invalid_data(
        std::string(compressed ? texts.decompress : texts.deserialize) + "stored payload of " +
        std::to_string(rest_size) + " bytes exceeds the limit of " +
        std::to_string(kMaxDecompressedSize) + " bytes"));
  }
  // Read one byte more than expected to see whether the file grew since it was measured.
  Bytes& buf = thread_reads().buffers.file;
  std::size_t capacity = static_cast<std::size_t>(rest_size) + 1;
  std::size_t filled = 0;
  errno = 0;
  for (;;) {
    std::uint8_t* p = at_least(buf, capacity);
    filled += std::fread(p + filled, 1, capacity - filled, file->get());
    if (filled < capacity || filled > kMaxStoredRest) break;
    capacity += fileio::kBufferSize;
  }
  if (std::ferror(file->get())) return std::unexpected(fileio::last_io_error());
  if (filled > kMaxStoredRest) {
    return std::unexpected(StoreError::invalid_data(std::string(texts.decompress) +
                                                    "stored payload exceeds the limit"));
  }
  std::span<const std::uint8_t> rest(buf.data(), filled);
  if ((stored.header.flags & FLAG_SIGNED) != 0 && rest.size() > kDigestSize) {
    const std::size_t payload_size = rest.size() - kDigestSize;
    const Digest digest = file_digest(stored.header_bytes, rest.first(payload_size));
    stored.digest_mismatch = !std::equal(digest.begin(), digest.end(), rest.begin() + payload_size);
    rest = rest.first(payload_size);
  }
  stored.payload = rest;
  return stored;
}

std::expected<std::span<const std::uint8_t>, StoreError> decoded_payload(const Stored& stored,
                                                                         const ReadTexts& texts,
                                                                         std::size_t limit) {
  limit = std::min(limit, kMaxDecompressedSize);
  if ((stored.header.flags & FLAG_COMPRESSED) == 0) return stored.payload;
  const auto& frame = stored.payload;
  if (!frame.empty()) {
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    const std::size_t plausible = frame.size() * 64 + 65536;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared <= limit && declared <= plausible) {
      std::uint8_t* out =
          at_least(thread_reads().buffers.plain, static_cast<std::size_t>(declared));
      const std::size_t n =
          ZSTD_decompress(out, static_cast<std::size_t>(declared), frame.data(), frame.size());
      if (ZSTD_isError(n)) {
        return std::unexpected(
            StoreError::invalid_data(std::string(texts.decompress) + ZSTD_getErrorName(n)));
      }
      return std::span<const std::uint8_t>(out, n);
    }
  }
  auto out = decompress_payload(frame, limit);
  if (!out) {
    return std::unexpected(StoreError::invalid_data(std::string(texts.decompress) + out.error()));
  }
  Bytes& plain = thread_reads().buffers.plain;
  plain = std::move(*out);
  return std::span<const std::uint8_t>(plain);
}

std::expected<std::optional<SessionFile>, StoreError> find_session_file(
    const std::filesystem::path& root, std::string_view session_id, std::string_view file_name) {
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  SessionFile file{*folder / file_name, 0};
  std::error_code ec;
  const auto status = std::filesystem::status(file.path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (status.type() == std::filesystem::file_type::regular) {
    file.size = std::filesystem::file_size(file.path, ec);
    if (ec) file.size = 0;
  }
  return file;
}

std::expected<std::optional<std::span<const std::uint8_t>>, StoreError> read_session_file(
    const std::filesystem::path& root, std::string_view session_id, std::string_view file_name,
    const ReadTexts& texts, std::size_t limit) {
  using Payload = std::optional<std::span<const std::uint8_t>>;
  auto file = find_session_file(root, session_id, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return Payload();
  auto stored = read_file((*file)->path, (*file)->size, texts);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->digest_mismatch) {
    tlog::warn("Signature mismatch in " + std::string(file_name) + " for session " +
               std::string(session_id) + " \xE2\x80\x94 file may have been modified");
  }
  auto payload = decoded_payload(*stored, texts, limit);
  if (!payload) {
    trim_buffers();
    return std::unexpected(std::move(payload.error()));
  }
  return Payload(*payload);
}

// The stored file read a chunk at a time and inflated through the reader's own decoder.
struct PayloadSource::State {
  std::filesystem::path path;
  ReadTexts texts;
  std::size_t limit = 0;
  bool compressed = false;
  std::uint64_t payload_size = 0;  // stored bytes between header and trailer
  fileio::File file;
  std::uint64_t read = 0;  // stored payload bytes read in this pass
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx;
  std::vector<std::uint8_t> in;
  ZSTD_inBuffer in_buf{nullptr, 0, 0};
  std::vector<std::uint8_t> out;
  std::size_t produced = 0;
  bool frame_done = false;
  bool ended = false;

  StoreError decompress_error(std::string text) const {
    return StoreError::invalid_data(std::string(texts.decompress) + text);
  }

  std::expected<void, StoreError> fill() {
    const std::uint64_t left = payload_size - read;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    errno = 0;
    const std::size_t n = std::fread(in.data(), 1, want, file.get());
    if (n < want) {
      if (std::ferror(file.get())) return std::unexpected(fileio::last_io_error());
      // The file shrank since it was measured: what is missing is a truncated payload.
      payload_size = read + n;
    }
    read += n;
    in_buf = {in.data(), n, 0};
    return {};
  }
};

PayloadSource::PayloadSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
PayloadSource::PayloadSource(PayloadSource&&) noexcept = default;
PayloadSource& PayloadSource::operator=(PayloadSource&&) noexcept = default;
PayloadSource::~PayloadSource() = default;

std::expected<PayloadSource, StoreError> PayloadSource::open(const std::filesystem::path& path,
                                                             std::uint64_t file_size,
                                                             const ReadTexts& texts,
                                                             std::size_t limit) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->texts = texts;
  s->limit = std::min(limit, kMaxDecompressedSize);
  auto file = fileio::open(path, "rb");
  if (!file) return std::unexpected(std::move(file.error()));
  HeaderBytes header_bytes{};
  if (auto r = fileio::read_exact(file->get(), header_bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const TelemetryFileHeader header = decode_file_header(header_bytes);
  s->compressed = (header.flags & FLAG_COMPRESSED) != 0;
  const std::uint64_t rest = file_size > kFileHeaderSize ? file_size - kFileHeaderSize : 0;
  if (rest > kMaxStoredRest) {
    return std::unexpected(StoreError::invalid_data(
        std::string(s->compressed ? texts.decompress : texts.deserialize) + "stored payload of " +
        std::to_string(rest) + " bytes exceeds the limit of " +
        std::to_string(kMaxDecompressedSize) + " bytes"));
  }
  s->payload_size =
      (header.flags & FLAG_SIGNED) != 0 && rest > kDigestSize ? rest - kDigestSize : rest;
  s->file = std::move(*file);
  s->in.resize(64 * 1024);
  s->out.resize(32 * 1024);
  if (s->compressed) {
    s->ctx.reset(ZSTD_createDCtx());
    if (!s->ctx) return std::unexpected(s->decompress_error("Allocation error"));
    // This system's frames need a window of at most 2 MiB; a frame asking for more than 8 MiB
    // would make every concurrent reader hold that much.
    ZSTD_DCtx_setParameter(s->ctx.get(), ZSTD_d_windowLogMax, 23);
  }
  PayloadSource source(std::move(s));
  if (auto r = source.rewind(); !r) return std::unexpected(std::move(r.error()));
  State& st = *source.s_;
  if (!st.compressed) {
    source.declared_ = st.payload_size;
  } else if (st.in_buf.size > 0) {
    const unsigned long long d = ZSTD_getFrameContentSize(st.in_buf.src, st.in_buf.size);
    if (d != ZSTD_CONTENTSIZE_UNKNOWN && d != ZSTD_CONTENTSIZE_ERROR) source.declared_ = d;
  } else {
    source.declared_ = 0;
  }
  if (source.declared_ && *source.declared_ > st.limit && st.compressed) {
    return std::unexpected(
        st.decompress_error("Decompressed size " + std::to_string(*source.declared_) +
                            " exceeds the limit of " + std::to_string(st.limit) + " bytes"));
  }
  return source;
}

std::expected<void, StoreError> PayloadSource::rewind() {
  State& s = *s_;
  if (std::fseek(s.file.get(), static_cast<long>(kFileHeaderSize), SEEK_SET) != 0) {
    return std::unexpected(fileio::last_io_error());
  }
  s.read = 0;
  s.produced = 0;
  s.frame_done = false;
  s.ended = false;
  if (s.ctx) ZSTD_DCtx_reset(s.ctx.get(), ZSTD_reset_session_only);
  return s.fill();
}

std::expected<std::span<const std::uint8_t>, StoreError> PayloadSource::next() {
  State& s = *s_;
  if (s.ended) return std::span<const std::uint8_t>();
  if (!s.compressed) {
    if (s.in_buf.pos == s.in_buf.size) {
      if (s.read == s.payload_size) {
        s.ended = true;
        return std::span<const std::uint8_t>();
      }
      if (auto r = s.fill(); !r) return std::unexpected(std::move(r.error()));
    }
    std::span<const std::uint8_t> piece(s.in.data() + s.in_buf.pos, s.in_buf.size - s.in_buf.pos);
    s.in_buf.pos = s.in_buf.size;
    if (piece.empty()) s.ended = true;
    return piece;
  }
  if (s.payload_size == 0) {
    s.ended = true;
    return std::span<const std::uint8_t>();
  }
  for (;;) {
    if (s.in_buf.pos == s.in_buf.size && s.read < s.payload_size) {
      if (auto r = s.fill(); !r) return std::unexpected(std::move(r.error()));
    }
    const bool input_done = s.in_buf.pos == s.in_buf.size && s.read == s.payload_size;
    if (input_done && s.frame_done) {
      s.ended = true;
      return std::span<const std::uint8_t>();
    }
    ZSTD_outBuffer o{s.out.data(), s.out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(s.ctx.get(), &o, &s.in_buf);
    if (ZSTD_isError(ret)) return std::unexpected(s.decompress_error(ZSTD_getErrorName(ret)));
    if (o.pos > s.limit - s.produced) {
      return std::unexpected(s.decompress_error("Decompressed size exceeds the limit of " +
                                                std::to_string(s.limit) + " bytes"));
    }
    s.produced += o.pos;
    s.frame_done = ret == 0;
    const bool drained = s.in_buf.pos == s.in_buf.size && s.read == s.payload_size;
    if (o.pos == 0 && drained && !s.frame_done) {
      return std::unexpected(s.decompress_error("Truncated frame: input ended inside a frame"));
    }
    if (o.pos > 0) return std::span<const std::uint8_t>(s.out.data(), o.pos);
  }
}

void trim_buffers() {
  if (t_reads == nullptr) return;
  auto& b = t_reads->buffers;
  if (b.file.size() > kKeptBuffer) Bytes().swap(b.file);
  if (b.plain.size() > kKeptBuffer) Bytes().swap(b.plain);
}

}  // namespace container

std::expected<void, StoreError> write_telemetry_file(const std::filesystem::path& path,
                                                     std::span<const TelemetrySample> samples,
                                                     std::uint8_t sample_rate) {
  const Bytes encoded = encode_sample_sequence(samples);
  auto payload = compress_payload(encoded);
  if (!payload) {
    return std::unexpected(
        StoreError::invalid_data("Failed to compress samples: " + payload.error()));
  }
  const auto header = build_file_header(static_cast<std::uint32_t>(samples.size()), sample_rate);
  return container::write_file(path, header, *payload);
}

std::expected<BoundedSamples, StoreError> read_telemetry_file(const std::filesystem::path& path,
                                                              std::uint64_t max_samples) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(StoreError::not_found("Telemetry file not found: " + quoted_path(path)));
  }
  // A folder or other non-file cannot be read; its size is unknown, so it is read as empty and
  // the open or the header read reports it.
  std::uint64_t size = 0;
  if (status.type() == std::filesystem::file_type::regular) {
    size = std::filesystem::file_size(path, ec);
    if (ec) size = 0;
  }
  static constexpr container::ReadTexts kTexts{"Failed to decompress samples: ",
                                               "Failed to deserialize samples: "};
  auto stored = container::read_file(path, size, kTexts, &check_lap_header);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->digest_mismatch) {
    tlog::warn("Signature mismatch in " + quoted_path(path) +
               " \xE2\x80\x94 file may have been modified");
  }
  // Decoded as it inflates: a small file that claims millions of samples costs the samples kept,
  // never the whole inflated payload.
  SampleSink sink(max_samples);
  if ((stored->header.flags & FLAG_COMPRESSED) != 0) {
    auto inflated = inflate_into(stored->payload, kMaxDecompressedSize, sink);
    if (!inflated) {
      container::trim_buffers();
      return std::unexpected(
          StoreError::invalid_data(std::string(kTexts.decompress) + inflated.error()));
    }
  } else {
    sink.take(stored->payload);
  }
  container::trim_buffers();
  auto samples = sink.finish();
  if (!samples) {
    return std::unexpected(
        StoreError::invalid_data(std::string(kTexts.deserialize) + samples.error()));
  }
  return std::move(*samples);
}

std::expected<std::vector<TelemetrySample>, StoreError> read_telemetry_file(
    const std::filesystem::path& path) {
  auto read = read_telemetry_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->samples);
}

}  // namespace activity_store

namespace activity_store {

StoreError over_bound_error(std::string_view what, std::uint64_t count, std::uint64_t bound,
                            std::string_view reason) {
  return StoreError::invalid_data(std::string(what) + " holds " + std::to_string(count) +
                                  ", more than the " + std::to_string(bound) + " " +
                                  std::string(reason));
}

std::expected<std::vector<TelemetrySample>, StoreError> read_lap_file(
    const std::filesystem::path& path) {
  auto read = read_telemetry_file(path, kMaxLapFileSamples);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->count > kMaxLapFileSamples) {
    return std::unexpected(over_bound_error("Lap file " + quoted_path(path), read->count,
                                            kMaxLapFileSamples, "samples of two hours at 60 Hz"));
  }
  return std::move(read->samples);
}

}  // namespace activity_store
