#include "activity_store/plugin/state.hpp"

namespace activity_store {

std::expected<Database, std::string> get_store(const ActivityStorePlugin& state) {
  // Copied under the read lock, used after it: no command holds the slot while it works.
  std::shared_ptr<Database> handle = state.store->get();
  if (!handle) return std::unexpected(std::string(kStoreNotInitialized));
  return *handle;
}

std::string_view display_name(AppKind kind) {
  switch (kind) {
    case AppKind::Lumen:
      return "Lumen";
    case AppKind::Tutor:
      return "Tutor";
    case AppKind::Hangar:
      return "Hangar";
  }
  return "Hangar";
}

}  // namespace activity_store
