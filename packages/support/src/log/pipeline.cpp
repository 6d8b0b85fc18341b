// The logger registry and the sinks behind every logger: the in-app ring first, then the
// console line, then any test captures. Sinks are called without any registry lock held, so a
// sink's listener may log in turn.
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "support/log.hpp"
#include "support/text.hpp"

namespace support::log {

namespace {

time::SystemTime to_system_time(spdlog::log_clock::time_point t) {
  return std::chrono::time_point_cast<time::Nanos>(t);
}

std::string_view payload_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

std::string_view target_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.logger_name.data(), msg.logger_name.size());
}

// The fields of the log_event call under way on this thread (sinks run on the logging thread).
thread_local const std::initializer_list<EventField>* t_fields = nullptr;
// The facade logger whose record is being handed on under the target "log", and its name.
thread_local const std::string* t_facade_name = nullptr;

// The event of a record: its text as the "message" field, then the call's named fields; a
// record from the facade also carries where it came from.
Event event_of(const spdlog::details::log_msg& msg) {
  Event e;
  e.level = from_spdlog(msg.level);
  e.target = target_of(msg);
  e.fields.push_back(debug_field("message", payload_of(msg)));
  if (t_fields != nullptr) {
    for (const EventField& f : *t_fields) e.fields.push_back(f);
  }
  if (t_facade_name != nullptr) {
    e.target = kFacadeTarget;
    if (!t_facade_name->empty()) e.fields.push_back(str_field("log.target", *t_facade_name));
    if (!msg.source.empty()) {
      if (msg.source.funcname != nullptr && *msg.source.funcname != '\0') {
        e.fields.push_back(str_field("log.module_path", msg.source.funcname));
      }
      e.fields.push_back(str_field("log.file", msg.source.filename));
      e.fields.push_back(field("log.line", static_cast<std::int64_t>(msg.source.line)));
    }
  }
  return e;
}

// Sets a thread-local slot for one scope, also when a sink throws.
template <class T>
class ScopedSlot {
 public:
  ScopedSlot(T*& slot, std::type_identity_t<T>* value) : slot_(slot), outer_(slot) {
    slot_ = value;
  }
  ~ScopedSlot() { slot_ = outer_; }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

 private:
  T*& slot_;
  T* outer_;
};

// The event of the record the sinks are being given on this thread.
thread_local const Event* t_event = nullptr;

const Event& current_event(const spdlog::details::log_msg& msg, std::optional<Event>& own) {
  if (t_event != nullptr) return *t_event;
  own = event_of(msg);
  return *own;
}

// Base for our sinks: they format themselves and ignore spdlog patterns.
class PlainSink : public spdlog::sinks::sink {
 public:
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

class RingSink final : public PlainSink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::optional<Event> own;
    AppLogLayer::on_event(current_event(msg, own));
  }
};

class ConsoleSink final : public PlainSink {
 public:
  explicit ConsoleSink(bool color) : color_(color) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::optional<Event> own;
    const Event& event = current_event(msg, own);
    const Level level = event.level;
    std::string line = time::format_rfc3339_micros_z(to_system_time(msg.time));
    line.push_back(' ');
    const std::string_view name = level_name(level);
    if (color_) line += color_of(level);
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line += name;
    if (color_) line += "\x1b[0m";
    line.push_back(' ');
    line += event.target;
    line += ": ";
    // One event, one line: a message carrying outside text cannot forge a line or steer the
    // terminal.
    line += text::escape_controls(AppLogLayer::message_of(event));
    line.push_back('\n');
    std::lock_guard l(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  static const char* color_of(Level level) {
    switch (level) {
      case Level::Trace:
        return "\x1b[35m";
      case Level::Debug:
        return "\x1b[34m";
      case Level::Info:
        return "\x1b[32m";
      case Level::Warn:
        return "\x1b[33m";
      default:
        return "\x1b[31m";
    }
  }
  bool color_;
  std::mutex m_;
};

using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// The one sink every logger has; it forwards to the current list.
class Fanout final : public PlainSink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_ptr<const SinkList> list;
    {
      std::lock_guard l(m_);
      list = list_;
    }
    // The event is taken once; a sink (the ring's listener) that logs in turn starts afresh.
    const Event event = event_of(msg);
    ScopedSlot fields(t_fields, nullptr);
    ScopedSlot facade(t_facade_name, nullptr);
    ScopedSlot current(t_event, &event);
    for (const auto& s : *list) s->log(msg);
  }
  void add(std::shared_ptr<spdlog::sinks::sink> s) {
    std::lock_guard l(m_);
    auto next = std::make_shared<SinkList>(*list_);
    next->push_back(std::move(s));
    list_ = std::move(next);
  }
  void remove(const spdlog::sinks::sink* s) {
    std::lock_guard l(m_);
    auto next = std::make_shared<SinkList>(*list_);
    std::erase_if(*next, [&](const auto& p) { return p.get() == s; });
    list_ = std::move(next);
  }
  void replace_console(std::shared_ptr<spdlog::sinks::sink> console) {
    std::lock_guard l(m_);
    auto next = std::make_shared<SinkList>(*list_);
    if (console_) std::erase_if(*next, [&](const auto& p) { return p == console_; });
    console_ = std::move(console);
    if (console_) {
      // The console line comes after the ring entry.
      auto at = next->empty() ? next->end() : next->begin() + 1;
      next->insert(at, console_);
    }
    list_ = std::move(next);
  }

 private:
  std::mutex m_;
  std::shared_ptr<const SinkList> list_ =
      std::make_shared<SinkList>(SinkList{std::make_shared<RingSink>()});
  std::shared_ptr<spdlog::sinks::sink> console_;
};

// The sink of a facade logger: its records go on to every sink under the target "log".
class FacadeSink final : public PlainSink {
 public:
  FacadeSink(std::string name, std::shared_ptr<Fanout> fanout)
      : name_(std::move(name)), fanout_(std::move(fanout)) {}
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::details::log_msg relabelled = msg;
    relabelled.logger_name = spdlog::string_view_t(kFacadeTarget.data(), kFacadeTarget.size());
    ScopedSlot facade(t_facade_name, &name_);
    fanout_->log(relabelled);
  }

 private:
  std::string name_;
  std::shared_ptr<Fanout> fanout_;
};

struct Registry {
  std::mutex m;
  Filter filter = Filter::parse(kDefaultFilter);
  std::shared_ptr<Fanout> fanout = std::make_shared<Fanout>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> facades;
};

Registry& registry() {
  // Never destroyed: threads may still log while the process ends.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard l(r.m);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
  logger->set_level(to_spdlog(r.filter.level_for(target)));
  logger->flush_on(spdlog::level::off);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard l(r.m);
  r.filter = filter;
  for (auto& [name, logger] : r.loggers) logger->set_level(to_spdlog(filter.level_for(name)));
  for (auto& [name, logger] : r.facades) {
    logger->set_level(to_spdlog(filter.level_for(kFacadeTarget)));
  }
}

std::shared_ptr<spdlog::logger> facade(std::string_view name) {
  auto& r = registry();
  std::lock_guard l(r.m);
  auto it = r.facades.find(std::string(name));
  if (it != r.facades.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(
      std::string(name), std::make_shared<FacadeSink>(std::string(name), r.fanout));
  logger->set_level(to_spdlog(r.filter.level_for(kFacadeTarget)));
  logger->flush_on(spdlog::level::off);
  r.facades.emplace(std::string(name), logger);
  return logger;
}

void install_facade_bridge() { spdlog::set_default_logger(facade("")); }

void log_event(spdlog::logger& logger, Level level, std::string_view message,
               std::initializer_list<EventField> fields) {
  if (!logger.should_log(to_spdlog(level))) return;
  ScopedSlot slot(t_fields, &fields);
  logger.log(to_spdlog(level), "{}", message);
}

std::vector<Filter::Rejected> init(const Options& options) {
  std::vector<Filter::Rejected> rejected;
  Filter filter = Filter::parse(options.filter, &rejected);
  for (const auto& rj : rejected) std::fprintf(stderr, "%s\n", rj.line().c_str());
  set_filter(filter);
  registry().fanout->replace_console(options.console ? std::make_shared<ConsoleSink>(options.color)
                                                     : nullptr);
  return rejected;
}

std::string filter_from_environment() {
  const char* v = std::getenv(std::string(kFilterEnvVar).c_str());
  if (v == nullptr || !text::is_valid_utf8(v)) return std::string(kDefaultFilter);
  return v;
}

// ---------------------------------------------------------------------------------------------

struct Capture::Impl final : PlainSink {
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard l(m);
    std::optional<Event> own;
    const Event& event = current_event(msg, own);
    records.push_back({event.level, std::string(event.target), AppLogLayer::message_of(event)});
  }
  mutable std::mutex m;
  std::vector<Record> records;
};

Capture::Capture() : impl_(std::make_shared<Impl>()) { registry().fanout->add(impl_); }
Capture::~Capture() { registry().fanout->remove(impl_.get()); }

std::vector<Capture::Record> Capture::records() const {
  std::lock_guard l(impl_->m);
  return impl_->records;
}

bool Capture::contains(Level level, std::string_view target_prefix, std::string_view text) const {
  std::lock_guard l(impl_->m);
  return std::any_of(impl_->records.begin(), impl_->records.end(), [&](const Record& r) {
    return r.level == level && std::string_view(r.target).starts_with(target_prefix) &&
           r.message.find(text) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard l(impl_->m);
  impl_->records.clear();
}

}  // namespace support::log
