/*
 * Registers options, parses arguments into them and prints the usage text. String and Bool add a
 * Flag and return a pointer to its value; Parse then runs ParseOne repeatedly, which writes
 * through to those values until an argument ends the options. Errors in the input go through Fail,
 * which either returns them or ends the process, depending on the handling chosen. CommandLine
 * takes its name from the stored process arguments, so these must be set before its first call.
 */
#include "platform/base/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/base/file.h"
#include "platform/base/parse_int.h"

namespace vorlap::flags {

const Error& ErrHelp = *new Error("flag: help requested");

// One registered option. is_bool decides which of the two values is in use; default_text is kept
// only for the usage text.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string default_text;
  bool is_bool = false;
  std::string text_value;
  bool bool_value = false;
};

namespace {

void WriteStderr(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, text);  // nowhere left to report a failure
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(WriteStderr) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

FlagSet::Flag& FlagSet::Add(std::string name, std::string usage, std::string default_text) {
  // Checked before name is moved from, since the message still needs it.
  if (Find(name) != nullptr) {
    WriteStderr(fmt::format("{} flag redefined: {}\n", name_, name));
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  flag->default_text = std::move(default_text);
  // Each Flag has its own allocation, so growing the vector moves only the owning pointers and the
  // value addresses already handed out stay valid.
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  // Add receives a copy of the default, so Usage can still show it after parsing has changed the
  // value.
  Flag& f = Add(std::move(name), std::move(usage), default_value);
  f.text_value = std::move(default_value);
  return &f.text_value;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f = Add(std::move(name), std::move(usage), default_value ? "true" : "false");
  f.is_bool = true;
  f.bool_value = default_value;
  return &f.bool_value;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string entry = fmt::format("  -{}", f->name);
    if (!f->is_bool) entry.append(" string");
    // A one-letter boolean keeps its description on the same line.
    entry.append(entry.size() <= 4 ? "\t" : "\n    \t");
    // A line break inside the description is followed by the same indent, which keeps later lines
    // aligned.
    for (const char c : f->usage) {
      entry.push_back(c);
      if (c == '\n') entry.append("    \t");
    }
    if (f->is_bool) {
      if (f->default_text != "false") entry.append(fmt::format(" (default {})", f->default_text));
    } else if (!f->default_text.empty()) {
      entry.append(fmt::format(" (default {:?})", f->default_text));
    }
    out.append(entry).push_back('\n');
  }
  return out;
}

// Returns the error under kContinue; otherwise prints it with the usage and does not return.
Error FlagSet::Fail(std::string message) {
  Error err(std::move(message));
  if (handling_ == ErrorHandling::kContinue) return err;
  out_(err.message() + "\n");
  out_(Usage());
  // _Exit does not flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  std::_Exit(2);
}

Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++i;
      done = true;
      return Error();
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fmt::format("bad flag syntax: {}", s));
  // From here i points past the option, at its possible value; s and name still refer to the
  // option's own argument.
  ++i;

  bool has_value = false;
  std::string_view value;
  // Only the first "=" separates, so "--config=x=y" gives the name "config" and the value "x=y".
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    has_value = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = Find(name);
  if (flag == nullptr) {
    // Reached only when the lookup failed, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      if (handling_ == ErrorHandling::kContinue) return ErrHelp;
      out_(Usage());
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  if (flag->is_bool) {
    if (!has_value) {
      flag->bool_value = true;
      return Error();
    }
    Result<bool> b = ParseBool(value);
    if (!b) return Fail(fmt::format("invalid boolean value {:?} for -{}: {}", value, name, b.error().message()));
    flag->bool_value = *b;
    return Error();
  }
  if (!has_value) {
    if (i >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
    // Taken as it is, even if it looks like an option, and i moves on so that it is not parsed
    // again.
    value = args[i++];
  }
  flag->text_value.assign(value);
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Set before any work, so Parsed is true even after a failed parse.
  parsed_ = true;
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    // Options handled before the error keep their new values, while rest_ stays empty.
    if (Error err = ParseOne(args, i, done)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

namespace {
std::vector<std::string>& ArgsStorage() {
  static auto* args = new std::vector<std::string>();
  return *args;
}
}  // namespace

void SetProcessArgs(int argc, const char* const* argv) { ArgsStorage().assign(argv, argv + argc); }

const std::vector<std::string>& ProcessArgs() { return ArgsStorage(); }

FlagSet& CommandLine() {
  // The name is fixed on the first call; arguments set later do not change it.
  static auto* set = new FlagSet(ProcessArgs().empty() ? "vorlap" : ProcessArgs()[0], ErrorHandling::kExit);
  return *set;
}

}  // namespace vorlap::flags
