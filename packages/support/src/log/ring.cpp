/*
 * Keeps the latest log entries in a fixed-size circular buffer and hands each new one to an
 * optional listener. push stamps an entry, stores it under m_, then calls the listener with a
 * copy; entries returns the contents oldest slot first. The buffer and the listener have separate
 * locks, which are not held together.
 */
#include "support/log.hpp"

namespace support::log {

void write_json(json::Writer& w, const Entry& e) {
  w.begin_object()
      .field("id", e.id)
      .field("timestamp", e.timestamp)
      .field("level", e.level)
      .field("target", e.target)
      .field("source", e.source)
      .field("message", e.message)
      .end_object();
}

std::string compose_message(std::optional<std::string_view> message,
                            std::initializer_list<Field> fields) {
  std::string joined;
  for (const Field& f : fields) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(f.name).push_back('=');
    joined.append(f.value);
  }
  // The field count is tested rather than joined, and yields "event" when there is neither message
  // nor field.
  if (!message) return fields.size() == 0 ? std::string("event") : joined;
  if (fields.size() == 0) return std::string(*message);
  return std::string(*message).append(" | ").append(joined);
}

Ring::Ring(std::size_t capacity, const time::SystemClock* clock)
    : capacity_(capacity == 0 ? 1 : capacity),
      clock_(clock != nullptr ? clock : &time::real_system_clock()) {
  buf_.reserve(capacity_);
}

Entry Ring::push(Level level, std::string_view target, std::string_view message) {
  Entry e;
  // The id is taken before the lock, so entries of concurrent threads may stand out of order.
  e.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  e.timestamp = time::format_rfc3339(clock_->now());
  e.level = std::string(level_name(level));
  e.target = std::string(target);
  e.message = std::string(message);
  {
    std::lock_guard l(m_);
    if (buf_.size() < capacity_) {
      buf_.push_back(e);
    } else {
      // Once full, head_ marks the oldest slot. With capacity 3, a fourth push leaves 4, 2, 3 and
      // head_ at 1, so entries reads 2, 3, 4.
      buf_[head_] = e;
      head_ = (head_ + 1) % capacity_;
    }
  }
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard l(listener_m_);
    // Copying the pointer keeps the listener alive during the call, even if set_listener replaces
    // it meanwhile; the old one may thus still run once more.
    listener = listener_;
  }
  // Outside both locks: a listener that logs must not deadlock.
  if (listener && *listener) (*listener)(e);
  return e;
}

std::vector<Entry> Ring::entries() const {
  std::lock_guard l(m_);
  std::vector<Entry> out;
  out.reserve(buf_.size());
  for (std::size_t k = 0; k < buf_.size(); ++k) out.push_back(buf_[(head_ + k) % buf_.size()]);
  return out;
}

void Ring::clear() {
  std::lock_guard l(m_);
  buf_.clear();
  // Refilling starts with push_back from slot 0, so the oldest index must return there too. Ids
  // carry on and are not reused.
  head_ = 0;
}

void Ring::set_listener(Listener listener) {
  auto p = std::make_shared<Listener>(std::move(listener));
  std::lock_guard l(listener_m_);
  listener_ = std::move(p);
}

Ring& ring() {
  // Never destroyed: threads may still log while the process ends.
  static Ring* r = new Ring(1000);
  return *r;
}

}  // namespace support::log
