/*
 * Owns the shared mappings, events and optional lock through which a simulated game publishes its
 * data. The add methods create or open an object and note its name only if it was not there
 * before. write() copies bytes into a mapping, under the lock when there is one. shut_down()
 * closes everything and removes just the noted names, so objects made by someone else stay.
 */
#include <cstring>

#include "test_kit/shared_memory_publisher.hpp"

namespace test_kit {

Publisher::~Publisher() { shut_down(); }

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    shut_down();  // the objects this publisher made go, as when a game quits
    mappings_ = std::move(other.mappings_);
    events_ = std::move(other.events_);
    lock_ = std::move(other.lock_);
    // A moved-from optional still holds a value, so it is emptied by hand.
    other.lock_.reset();
    created_mappings_ = std::move(other.created_mappings_);
    created_events_ = std::move(other.created_events_);
  }
  return *this;
}

void Publisher::shut_down() {
  // The handles close before the names go, and clearing both lists makes a second call harmless.
  lock_.reset();
  mappings_.clear();
  events_.clear();
  for (const auto& name : created_mappings_) (void)platform::remove_shared_memory(name);
  for (const auto& name : created_events_) (void)platform::remove_named_event(name);
  created_mappings_.clear();
  created_events_.clear();
}

platform::Result<std::span<std::byte>> Publisher::add_mapping(std::string_view name,
                                                              std::size_t size) {
  auto created = platform::create_or_open(name, size);
  if (!created) return std::unexpected(created.error());
  if (!created->existed) created_mappings_.emplace_back(name);
  // Taken before the view is moved into the map on the next line.
  auto bytes = created->view.writable_bytes();
  mappings_.insert_or_assign(std::string(name),
                             OwnedMapping{std::move(created->view), !created->existed});
  return bytes;
}

platform::Result<void> Publisher::add_event(std::string_view name) {
  // Whether the event file was there before is not reported by `create`, so look first.
  const bool existed = platform::NamedEvent::open(name).has_value();
  auto event = platform::NamedEvent::create(name);
  if (!event) return std::unexpected(event.error());
  if (!existed) created_events_.emplace_back(name);
  events_.insert_or_assign(std::string(name), std::move(*event));
  return {};
}

platform::Result<void> Publisher::add_lock(std::string_view mapping_name,
                                           std::string_view event_name) {
  // Asked before the lock is opened, since opening may create the event.
  const bool event_existed = platform::NamedEvent::open(event_name).has_value();
  auto lock = GameLock::open(mapping_name, event_name);
  if (!lock) return std::unexpected(lock.error());
  if (lock->created()) created_mappings_.emplace_back(mapping_name);
  if (!event_existed) created_events_.emplace_back(event_name);
  lock_ = std::move(*lock);
  return {};
}

std::span<std::byte> Publisher::mapping(std::string_view name) {
  auto it = mappings_.find(name);
  // An unknown name gives an empty span, which write() then refuses for any bytes.
  return it == mappings_.end() ? std::span<std::byte>{} : it->second.view.writable_bytes();
}

platform::NamedEvent* Publisher::event(std::string_view name) {
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : &it->second;
}

bool Publisher::write(std::string_view mapping_name, std::size_t offset,
                      std::span<const std::byte> bytes) {
  auto target = mapping(mapping_name);
  // Written as a subtraction so that a huge offset cannot overflow. For 16 bytes at offset 90 of
  // 100, 10 are left and the write is refused.
  if (offset > target.size() || target.size() - offset < bytes.size()) return false;
  const bool locked = lock_ && lock_->acquire();
  // With a lock present, nothing is written unless it was acquired.
  if (lock_ && !locked) return false;
  if (!bytes.empty()) std::memcpy(target.data() + offset, bytes.data(), bytes.size());
  if (locked) lock_->release();
  return true;
}

platform::Result<void> Publisher::signal(std::string_view event_name) {
  auto* e = event(event_name);
  if (e == nullptr) {
    return std::unexpected(
        platform::Error{platform::ErrorKind::not_found,
                        "publisher has no event \"" + std::string(event_name) + "\"", 0});
  }
  return e->set();
}

}  // namespace test_kit
