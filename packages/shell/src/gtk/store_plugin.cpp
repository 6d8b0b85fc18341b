// "plugin:store|...": named stores (one JSON file each in the application's folder) opened on
// first use and shared by every window. Every command names its store with `path`.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <shell/commands.hpp>
#include <shell/gtk/key_value_store.hpp>
#include <shell/gtk/plugins.hpp>
#include <shell/shell_permissions.hpp>

namespace shell::gtk {

namespace {

// Hands out one shared KeyValueStore for each name. Two objects on the same file would each keep
// their own copy of the data, and a write from one would drop the changes of the other.
class Stores {
 public:
  explicit Stores(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<std::shared_ptr<KeyValueStore>, std::string> get(std::string_view name) {
    // Checked before the name is joined to folder_, so that a name from the page cannot lead out
    // of that folder.
    if (!valid_store_name(name))
      return std::unexpected(fmt::format("invalid store name `{}`", name));
    // Held while the file is opened as well, so two first requests for the same name cannot create
    // two stores.
    std::lock_guard lock(m_);
    auto found = open_.find(name);
    if (found != open_.end()) return found->second;
    auto store = KeyValueStore::open(folder_ / std::string(name));
    // A failed open is not remembered; the next request for the name tries the file again.
    if (!store) return std::unexpected(store.error());
    // The move happens before the store is in the map, while no other thread can reach it, as the
    // move constructor requires.
    auto shared = std::make_shared<KeyValueStore>(std::move(*store));
    open_.emplace(std::string(name), shared);
    return shared;
  }

 private:
  std::filesystem::path folder_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

using Body = std::function<InvokeResult(Invoke&, KeyValueStore&)>;

// Wraps a command body with the steps they all share: read `path`, find or open the store, then
// run the body on it. Each wrapper holds a reference to the Stores object, which keeps it alive
// after store_plugin() returns.
CommandTable::SyncBody with_store(std::shared_ptr<Stores> stores, Body body) {
  return [stores, body = std::move(body)](Invoke& call) -> InvokeResult {
    auto name = call.args().required<std::string>("path");
    if (!name) return reject_text(name.error());
    auto store = stores->get(*name);
    if (!store) return reject_text(store.error());
    return body(call, **store);
  };
}

// Turns success without a value into a JSON null and a failure into a rejection carrying its text.
InvokeResult done(std::expected<void, std::string> result) {
  if (!result) return reject_text(result.error());
  return Json(nullptr);
}

}  // namespace

Plugin store_plugin(std::filesystem::path folder) {
  auto stores = std::make_shared<Stores>(std::move(folder));
  CommandTable table;
  // Opening is done by with_store, so the body for `load` and `get_store` only has to answer with
  // the file's path.
  auto path_of = [](Invoke&, KeyValueStore& s) -> InvokeResult { return Json(s.file().string()); };
  table.async("load", with_store(stores, path_of));
  table.async("get_store", with_store(stores, path_of));
  table.async("get", with_store(stores, [](Invoke& call, KeyValueStore& s) -> InvokeResult {
                auto key = call.args().required<std::string>("key");
                if (!key) return reject_text(key.error());
                // An absent key and a stored null both answer null; `has` tells them apart.
                return s.get(*key).value_or(Json(nullptr));
              }));
  table.async("has", with_store(stores, [](Invoke& call, KeyValueStore& s) -> InvokeResult {
                auto key = call.args().required<std::string>("key");
                if (!key) return reject_text(key.error());
                return Json(s.has(*key));
              }));
  table.async("set", with_store(stores, [](Invoke& call, KeyValueStore& s) -> InvokeResult {
                auto key = call.args().required<std::string>("key");
                if (!key) return reject_text(key.error());
                // Passed on as JSON without conversion to a C++ type, so the command sets no type
                // for the value.
                auto value = call.args().lookup("value");
                if (!value) return reject_text(value.error());
                return done(s.set(*key, **value));
              }));
  table.async("delete", with_store(stores, [](Invoke& call, KeyValueStore& s) -> InvokeResult {
                auto key = call.args().required<std::string>("key");
                if (!key) return reject_text(key.error());
                auto erased = s.erase(*key);
                if (!erased) return reject_text(erased.error());
                // False means the key was not there, which is not a rejection; only a failed write
                // is.
                return Json(*erased);
              }));
  auto clear = [](Invoke&, KeyValueStore& s) -> InvokeResult { return done(s.clear()); };
  table.async("clear", with_store(stores, clear));
  // No defaults are configured, so a reset empties the store.
  table.async("reset", with_store(stores, clear));
  table.async("keys", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                Json::Array out;
                for (auto& k : s.keys()) out.emplace_back(std::move(k));
                return Json(std::move(out));
              }));
  table.async("values", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                return Json(Json::Array(s.values()));
              }));
  table.async("entries", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                // Each member becomes a two-element array: {"a":1,"b":2} is answered as
                // [["a",1],["b",2]]. Moving the values out is fine because entries() returned
                // copies.
                Json::Array out;
                for (auto& [k, v] : s.entries()) {
                  Json::Array pair;
                  pair.emplace_back(k);
                  pair.push_back(std::move(v));
                  out.emplace_back(std::move(pair));
                }
                return Json(std::move(out));
              }));
  table.async("length", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                return Json(static_cast<std::uint64_t>(s.size()));
              }));
  // Replaces the content in memory with the file's. Changes are written as they are made, so this
  // matters when something else has edited the file.
  table.async("reload", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                return done(s.reload());
              }));
  // Changes are already on disk by then; this writes the current content once more, for instance
  // after the file was deleted.
  table.async("save", with_store(stores, [](Invoke&, KeyValueStore& s) -> InvokeResult {
                return done(s.save());
              }));
  Plugin plugin{.name = "store", .invoke = table.handler()};
  plugin.permissions = shell_plugin_permissions("store");
  return plugin;
}

}  // namespace shell::gtk
