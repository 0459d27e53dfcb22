// Command-line options: a small option set with the usual single/double-dash
// rules, and the process-wide set the service registers on.
//
// Rules of Parse, applied to the arguments after the program name:
//  - "-name" and "--name" are the same option; a value follows after "=" in
//    the same argument or, for a non-boolean option, as the next argument
//    (even when it starts with a dash). A boolean option takes no next
//    argument: "-v" sets it, "-v=false" clears it.
//  - Parsing stops at the first argument that is not an option ("-" alone
//    counts as such) or after "--"; the rest is available from Args().
//  - "-h"/"-help" (unless defined) ask for help: Parse returns ErrHelp.
//  - An undefined option, a missing value or a bad value is an error whose
//    text names the option with one dash ("flag provided but not defined:
//    -bogus", "flag needs an argument: -config").
// With ErrorHandling::kExit, Parse ends the process itself: help writes the
// usage to the output and exits 0; an error writes its line and the usage and
// exits 2.
//
// A FlagSet owns the values it registers; the pointers it hands out stay valid
// for its life. Not thread-safe: register and parse on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorlap::flags {

// Returned by Parse for "-h" / "-help".
extern const Error& ErrHelp;

enum class ErrorHandling { kContinue, kExit };

class FlagSet {
 public:
  // `name` is used in the usage header "Usage of <name>:".
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Registers a text option. Registering a name twice is a programming error:
  // it writes "flag redefined: <name>" and aborts.
  std::string* String(std::string name, std::string default_value, std::string usage);
  // Registers a boolean option (value syntax as ParseBool).
  bool* Bool(std::string name, bool default_value, std::string usage);

  // Parses `args` (without the program name). See the rules above.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" then one entry per option, sorted by name:
  //   "  -config string\n    \tpath to the file (default \"/x\")\n"
  std::string Usage() const;

  // Where kExit writes its messages; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Flag;
  Flag* Find(std::string_view name);
  Flag& Add(std::string name, std::string usage, std::string default_text);
  // Parses one option at the front of `args` from index `i`; sets `done` when
  // parsing stops.
  Error ParseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  Error Fail(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
};

// The process's arguments, program name first; set once by main before any
// option is parsed. Empty until set.
void SetProcessArgs(int argc, const char* const* argv);
const std::vector<std::string>& ProcessArgs();

// The process-wide option set: named after the program as invoked, exits on
// bad input.
FlagSet& CommandLine();

}  // namespace vorlap::flags
