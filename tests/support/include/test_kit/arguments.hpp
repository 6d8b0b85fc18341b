// The command-line parser of the kit's programs: long options ("--name value" or "--name=value"),
// flags, options that collect every occurrence into a list, required options, range and member
// checks, and subcommands. Errors come back as values whose text names the option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace test_kit {

// The whole of text as a decimal number; false (out untouched) for anything else.
bool parse_number(std::string_view text, std::int32_t& out);
bool parse_number(std::string_view text, std::int64_t& out);
bool parse_number(std::string_view text, std::size_t& out);
bool parse_number(std::string_view text, double& out);

class Arguments {
 public:
  // Where an option's value goes. A bool is a flag (no value); a list collects every occurrence.
  using Target = std::variant<std::string*, std::int32_t*, std::int64_t*, std::size_t*, double*,
                              std::vector<double>*, bool*>;

  class Option {
   public:
    Option& required();
    Option& range(double low, double high);  // numbers: low <= value <= high
    Option& positive();                      // numbers: value > 0
    Option& one_of(std::vector<std::string> values);

   private:
    friend class Arguments;
    Option(std::string name, Target target) : name_(std::move(name)), target_(target) {}
    bool is_flag() const { return std::holds_alternative<bool*>(target_); }
    bool is_list() const { return std::holds_alternative<std::vector<double>*>(target_); }
    // Converts, checks and stores one value.
    platform::Result<void> accept(std::string_view value);
    platform::Result<void> check(double number, std::string_view value) const;
    std::string placeholder() const;

    std::string name_;
    Target target_;
    bool required_ = false;
    double low_ = -std::numeric_limits<double>::infinity();
    double high_ = std::numeric_limits<double>::infinity();
    bool low_open_ = false;
    std::vector<std::string> members_;
    bool seen_ = false;
  };

  explicit Arguments(std::string program);

  Option& option(std::string name, Target target);
  void flag(std::string name, bool& target) { option(std::move(name), &target); }
  // A subcommand with options of its own; once a program has one, one must be given.
  Arguments& command(std::string name);

  // Reads args (without the program name); false when help was asked for.
  platform::Result<bool> parse(std::span<const std::string> args);
  // After parse: the subcommand given, empty when there was none.
  const std::string& command_given() const { return given_; }
  // One line: the program (and the subcommand given) with its options.
  std::string usage() const;
  const std::string& program() const { return program_; }

 private:
  Option* find(std::string_view name);
  Arguments* find_command(std::string_view name);
  std::string command_names(std::string_view separator) const;

  std::string program_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::pair<std::string, std::unique_ptr<Arguments>>> commands_;
  std::string given_;
};

// For main(): parses argv; after --help prints the usage to stdout and gives 0, on bad input
// prints "<program>: <error>" to stderr and gives 2; nullopt when the program goes on.
std::optional<int> parse_command_line(Arguments& arguments, int argc, char** argv);

}  // namespace test_kit
