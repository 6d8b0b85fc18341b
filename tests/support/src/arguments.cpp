/*
 * Parses a command line against declared options and subcommands, writing values straight into the
 * variables the caller bound to them. Callers declare first, then parse walks the arguments: it
 * finds the option, and accept converts the text by the type of the bound variable and applies the
 * limits. A subcommand is an Arguments of its own and parses the rest of the line. Values are
 * stored as they are met, so an error late in the line leaves earlier variables already changed.
 * parse_command_line turns the outcome into messages and an exit code.
 */
#include "test_kit/arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <variant>

namespace test_kit {
namespace {

platform::Error bad_argument(std::string text) {
  return platform::Error{platform::ErrorKind::invalid_argument, std::move(text), 0};
}

// The whole text must be the number: "12x", " 12", "+12" and the empty text fail, as does a value
// too large for T. On failure out keeps its old value.
template <class T>
bool from_whole(std::string_view text, T& out) {
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || p != end) return false;
  out = value;
  return true;
}

template <class T>
platform::Result<void> store_whole(std::string_view name, std::string_view value, T& out) {
  if (!from_whole(value, out)) {
    return std::unexpected(bad_argument(std::string(name) + " needs a whole number, not '" +
                                        std::string(value) + "'"));
  }
  return {};
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The separator is added only once text is non-empty, so {"a", "b"} with "|" gives "a|b" and an
// empty list gives an empty string.
template <class Range, class Name>
std::string join(const Range& items, std::string_view separator, Name name) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += name(item);
  }
  return text;
}

const std::string& itself(const std::string& s) { return s; }

}  // namespace

bool parse_number(std::string_view text, std::int32_t& out) { return from_whole(text, out); }
bool parse_number(std::string_view text, std::int64_t& out) { return from_whole(text, out); }
bool parse_number(std::string_view text, std::size_t& out) { return from_whole(text, out); }
bool parse_number(std::string_view text, double& out) { return from_whole(text, out); }

// This is checked at the end of parse, once the whole line has been read. The setters return the
// option so that they can be chained.
Arguments::Option& Arguments::Option::required() {
  required_ = true;
  return *this;
}

// Both ends are allowed. Calling this after positive() replaces the open lower limit.
Arguments::Option& Arguments::Option::range(double low, double high) {
  low_ = low;
  high_ = high;
  low_open_ = false;
  return *this;
}

// Only the lower limit changes; an upper limit set earlier by range stays.
Arguments::Option& Arguments::Option::positive() {
  low_ = 0.0;
  low_open_ = true;
  return *this;
}

// The list is consulted for text targets alone; numeric options ignore it.
Arguments::Option& Arguments::Option::one_of(std::vector<std::string> values) {
  members_ = std::move(values);
  return *this;
}

// The number decides and the original text serves just for the message. NaN fails every comparison
// and is therefore refused.
platform::Result<void> Arguments::Option::check(double number, std::string_view value) const {
  const bool above = low_open_ ? number > low_ : number >= low_;
  if (above && number <= high_) return {};
  if (low_open_ && std::isinf(high_)) {
    return std::unexpected(
        bad_argument(name_ + " must be greater than 0, not " + std::string(value)));
  }
  char bounds[96];
  // %g prints six significant digits, so 65535 appears in full but 1234567 as 1.23457e+06.
  std::snprintf(bounds, sizeof bounds, " must be from %g to %g, not ", low_, high_);
  return std::unexpected(bad_argument(name_ + bounds + std::string(value)));
}

// Conversion follows the type held in target_: text first, then real numbers and lists, then whole
// numbers. The bound variable is touched only after every check has passed.
platform::Result<void> Arguments::Option::accept(std::string_view value) {
  if (auto* text = std::get_if<std::string*>(&target_)) {
    if (!members_.empty() && std::ranges::find(members_, value) == members_.end()) {
      return std::unexpected(bad_argument(name_ + " must be one of " +
                                          join(members_, ", ", itself) + ", not '" +
                                          std::string(value) + "'"));
    }
    **text = value;
    return {};
  }
  auto* list = std::get_if<std::vector<double>*>(&target_);
  auto* real = std::get_if<double*>(&target_);
  if (list || real) {
    double number = 0.0;
    if (!from_whole(value, number)) {
      return std::unexpected(
          bad_argument(name_ + " needs a number, not '" + std::string(value) + "'"));
    }
    if (auto ok = check(number, value); !ok) return ok;
    if (list)
      (*list)->push_back(number);
    else
      **real = number;
    return {};
  }
  // The whole-number targets: converted into a copy so a value out of range leaves the default.
  return std::visit(
      [&](auto* target) -> platform::Result<void> {
        using T = std::remove_pointer_t<decltype(target)>;
        // bool counts as an integral type in C++, so it is excluded by name; otherwise a flag
        // would accept a number.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          T number{};
          if (auto ok = store_whole(name_, value, number); !ok) return ok;
          if (auto ok = check(static_cast<double>(number), value); !ok) return ok;
          *target = number;
          return {};
        } else {
          return std::unexpected(bad_argument(name_ + " takes no value"));
        }
      },
      target_);
}

// For the usage line: text shows TEXT or its permitted values as "a|b", real numbers and lists
// show X, and whole numbers show N.
std::string Arguments::Option::placeholder() const {
  if (std::holds_alternative<std::string*>(target_)) {
    return members_.empty() ? "TEXT" : join(members_, "|", itself);
  }
  if (std::holds_alternative<double*>(target_) || is_list()) return "X";
  return "N";
}

Arguments::Arguments(std::string program) : program_(std::move(program)) {}

Arguments::Option& Arguments::option(std::string name, Target target) {
  // Options live on the heap, so the returned reference stays valid when later declarations make
  // the vector grow. The bound variable must outlive parsing.
  options_.push_back(std::unique_ptr<Option>(new Option(std::move(name), target)));
  return *options_.back();
}

Arguments& Arguments::command(std::string name) {
  // The child's program name includes the parent's, as in "test-sim udp", so its usage line reads
  // as typed. It is built before name is moved from.
  auto command = std::make_unique<Arguments>(program_ + " " + name);
  commands_.emplace_back(std::move(name), std::move(command));
  return *commands_.back().second;
}

Arguments::Option* Arguments::find(std::string_view name) {
  for (auto& o : options_) {
    if (o->name_ == name) return o.get();
  }
  return nullptr;
}

Arguments* Arguments::find_command(std::string_view name) {
  for (auto& [command_name, command] : commands_) {
    if (command_name == name) return command.get();
  }
  return nullptr;
}

std::string Arguments::command_names(std::string_view separator) const {
  return join(commands_, separator, [](const auto& c) -> const std::string& { return c.first; });
}

// Returns true when the line is complete, false when help was asked for, and an error otherwise.
// The record of what was seen is reset so that parse can run again, but the bound variables are
// not.
platform::Result<bool> Arguments::parse(std::span<const std::string> args) {
  given_.clear();
  for (auto& o : options_) o->seen_ = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help ends parsing at once, before the check for required options, so it works on an
    // incomplete line.
    if (is_help(arg)) return false;
    if (arg.starts_with("--") && arg.size() > 2) {
      const auto equals = arg.find('=');
      // Without '=' the position is npos and substr gives the whole argument. Only the first '='
      // splits, so "--path=a=b" has the value "a=b".
      const std::string_view name = arg.substr(0, equals);
      Option* o = find(name);
      if (o == nullptr) return std::unexpected(bad_argument("unknown option " + std::string(name)));
      // A flag is handled before the repeat check, so giving it twice is harmless.
      if (o->is_flag()) {
        if (equals != std::string_view::npos) {
          return std::unexpected(bad_argument(std::string(name) + " takes no value"));
        }
        *std::get<bool*>(o->target_) = true;
        continue;
      }
      if (o->seen_ && !o->is_list()) {
        return std::unexpected(bad_argument(std::string(name) + " given more than once"));
      }
      // A list given again adds to what it collected; given at all, it replaces the default.
      if (!o->seen_ && o->is_list()) std::get<std::vector<double>*>(o->target_)->clear();
      o->seen_ = true;
      if (equals != std::string_view::npos) {
        if (auto ok = o->accept(arg.substr(equals + 1)); !ok) return std::unexpected(ok.error());
        continue;
      }
      // The value is the next argument unless that is an option; a list takes every value up to
      // the next option or subcommand.
      const auto is_value = [&](std::size_t at) {
        // Only a double dash marks an option here, so "-5" can be a value. A value that itself
        // begins with "--" has to be given in the '=' form.
        return at < args.size() && !args[at].starts_with("--") && !is_help(args[at]) &&
               !(o->is_list() && find_command(args[at]) != nullptr);
      };
      if (!is_value(i + 1)) {
        return std::unexpected(bad_argument(std::string(name) + " needs a value"));
      }
      // i ends on the last value taken, and the outer loop then steps past it. For "--lap-seconds
      // 90 88 --rate 30", i goes from 0 to 2 and the next round begins at "--rate".
      do {
        if (auto ok = o->accept(args[++i]); !ok) return std::unexpected(ok.error());
      } while (o->is_list() && is_value(i + 1));
      continue;
    }
    if (!arg.starts_with("-") && given_.empty() && !commands_.empty()) {
      Arguments* command = find_command(arg);
      if (command == nullptr) {
        return std::unexpected(bad_argument("unknown command " + std::string(arg) + " (one of " +
                                            command_names(", ") + ")"));
      }
      // This is set before the subcommand parses, so that usage() can describe the subcommand if
      // help is asked for there.
      given_ = arg;
      // Everything after the name belongs to the subcommand, so options of the parent must come
      // before it. After a success the loop ends, but the parent's own required options are still
      // checked below.
      auto run = command->parse(args.subspan(i + 1));
      if (!run || !*run) return run;
      break;
    }
    // A lone "--" or a single-dash word such as "-x" ends here, while a bare "-" counts as an
    // unexpected argument.
    if (arg.starts_with("-") && arg.size() > 1) {
      return std::unexpected(bad_argument("unknown option " + std::string(arg)));
    }
    return std::unexpected(bad_argument("unexpected argument '" + std::string(arg) + "'"));
  }
  for (const auto& o : options_) {
    if (o->required_ && !o->seen_) return std::unexpected(bad_argument(o->name_ + " is required"));
  }
  if (!commands_.empty() && given_.empty()) {
    return std::unexpected(
        bad_argument("a command is needed (one of " + command_names(", ") + ")"));
  }
  return true;
}

std::string Arguments::usage() const {
  // Once a subcommand has been named, its usage replaces the parent's.
  for (const auto& [name, command] : commands_) {
    if (name == given_) return command->usage();
  }
  std::string line = "usage: " + program_;
  if (!commands_.empty()) line += " {" + command_names("|") + "}";
  for (const auto& o : options_) {
    std::string part = o->name_;
    if (!o->is_flag()) part += " " + o->placeholder();
    // Optional parts are bracketed and lists get dots, as in "usage: test-sim udp [--host TEXT]
    // --port N".
    line += " " + (o->required_ ? part : "[" + part + "]") + (o->is_list() ? "..." : "");
  }
  if (!commands_.empty()) line += " [options]";
  return line;
}

// An empty result tells main to carry on; otherwise it holds the exit code, 2 after an error on
// stderr or 0 after help on stdout. argc must be at least 1, because argv[0] is skipped.
std::optional<int> parse_command_line(Arguments& arguments, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto run = arguments.parse(args);
  if (!run) {
    std::fprintf(stderr, "%s: %s\n", arguments.program().c_str(), run.error().text.c_str());
    return 2;
  }
  if (!*run) {
    std::fprintf(stdout, "%s\n", arguments.usage().c_str());
    return 0;
  }
  return std::nullopt;
}

}  // namespace test_kit
