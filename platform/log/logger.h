// The process-wide levelled, structured logger.
//
// One logger per process. An entry (level, message, time, fields, caller) is
// built by the VLOG_* macros; when its level is above the overall level the
// macro skips the whole statement, so neither the message nor the fields are
// formatted. An entry that passes is handed, in this order, to every attached
// output whose level set takes it (an output that fails reports
// "Failed to fire hook: <error>" on standard error, and the outputs after it
// miss the entry), then formatted with the main formatter and written to the
// main output. A fatal entry ends the process with status 1 once written.
//
// Defaults, before any configuration: overall level info, main output standard
// error, the text layout with whole-second timestamps (the coloured terminal
// layout when standard error is a terminal), caller reporting off.
//
// Thread-safe: entries may be logged from any thread. Configuration calls
// (SetFormatter, SetMainOutput, AddOutput) are meant for start-up but are
// also safe at any time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

#if defined(__clang__) && __clang_major__ < 15
// clang 14 (used for the fuzz builds) lacks the builtin that libstdc++'s
// std::source_location needs; this stand-in uses the older builtins. Its
// function name is the bare name rather than the full signature.
namespace vorlap::logger {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line, const char* function)
      : file_(file), line_(line), function_(function) {}
  const char* file_;
  unsigned line_;
  const char* function_;
};
}  // namespace vorlap::logger
#else
#include <source_location>
namespace vorlap::logger {
using SourceLocation = std::source_location;
}  // namespace vorlap::logger
#endif

namespace vorlap::logger {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Parses a level name in any letter case ("warn" and "warning" both give
// kWarning). Error: `not a valid log level: "<text>"`.
Result<Level> ParseLevel(std::string_view text);

// A set of levels, as a bit mask.
class LevelSet {
 public:
  constexpr LevelSet() = default;
  // Every level from panic up to and including `most_verbose`.
  static constexpr LevelSet UpTo(Level most_verbose) {
    LevelSet s;
    s.bits_ = static_cast<uint32_t>((1u << (static_cast<int>(most_verbose) + 1)) - 1);
    return s;
  }
  static constexpr LevelSet All() { return UpTo(Level::kTrace); }
  constexpr bool Has(Level l) const { return (bits_ >> static_cast<int>(l)) & 1u; }

 private:
  uint32_t bits_ = 0;
};

// A structured field's value. Errors are stored as their message (kError
// marks them, so layouts can tell).
struct FieldValue {
  enum class Kind { kString, kError, kInt, kUint, kDouble, kBool };
  Kind kind = Kind::kString;
  std::string text;  // kString, kError
  int64_t i = 0;     // kInt, kBool (0/1)
  uint64_t u = 0;    // kUint
  double d = 0;      // kDouble
};

struct Field {
  std::string name;
  FieldValue value;
};

struct Entry {
  Level level = Level::kInfo;
  std::string message;
  Time time;
  std::vector<Field> fields;  // in the order they were added
  // Caller; empty when caller reporting is off.
  std::string_view function;  // the fully qualified function name
  std::string_view file;      // source path
  uint32_t line = 0;
  bool has_caller = false;
};

// Turns an entry into one line (ending in "\n").
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(const Entry& entry) const = 0;
};

// Receives the entries of its level set.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Fire(const Entry& entry) = 0;
};

// Where the main output writes formatted lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view line) = 0;
};

// --- Process-wide configuration --------------------------------------------

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);

void SetReportCaller(bool on);
bool ReportCaller();

// The main formatter (also used by outputs that write "with the logger's
// formatter", such as standard output).
void SetFormatter(std::shared_ptr<const Formatter> formatter);
std::shared_ptr<const Formatter> GetFormatter();

// The main output; nullptr discards everything.
void SetMainOutput(std::shared_ptr<Writer> writer);

// Attaches an output after the existing ones.
void AddOutput(LevelSet levels, std::shared_ptr<Output> output);

// Puts the logger back to its start-up state. Tests only: the service
// configures the logger once and never undoes it; tests go through
// testing::ScopedLogCapture where they can. A hook, not a seam: the logger
// is one per process, so there is no instance a test could make instead.
void ResetForTesting();

// Writers for the standard streams: one write(2) per line.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();
// A Writer that writes to a file descriptor it does not own.
std::shared_ptr<Writer> FdWriter(int fd);

// --- Layouts ------------------------------------------------------------------

enum class TimestampPrecision { kSeconds, kMillis };

// The text layout: time=... level=... msg=... func=... file=... then fields
// sorted by name, values bare or quoted. With `colour`, the coloured
// terminal layout instead.
std::shared_ptr<const Formatter> NewTextFormatter(TimestampPrecision precision, bool colour = false);

// Appends `value` as the text layout writes it: bare when every byte is an
// ASCII letter or digit or one of "-._/@^+" (or it is empty), else quoted.
void AppendTextValue(std::string& out, std::string_view value);

// The caller's fully qualified function name from a compiler signature
// ("int ns::C::f(int)" -> "ns::C::f").
std::string_view TrimFunctionName(std::string_view signature);

// Text of a field value in its default form (numbers in decimal, errors as
// their message, booleans true/false).
std::string FieldText(const FieldValue& v);

// The structured fields of `e` as a layout writes them: a field whose name is
// one of the layout's `fixed` names is renamed "fields.<name>"; sorted by the
// written name in byte order; of repeated names the last value is kept. The
// pointers refer into `e`.
std::vector<std::pair<std::string, const FieldValue*>> LayoutFields(const Entry& e,
                                                                    std::initializer_list<std::string_view> fixed);

// --- Logging --------------------------------------------------------------------

// Dispatches a finished entry (normally through EntryBuilder).
void Log(Entry&& entry);

// Builds one entry; the entry is logged by Msg/Msgf. Only created by the
// VLOG macros after the level check passed.
class EntryBuilder {
 public:
  EntryBuilder(Level level, const SourceLocation& loc) : loc_(loc) { entry_.level = level; }
  EntryBuilder(const EntryBuilder&) = delete;
  EntryBuilder& operator=(const EntryBuilder&) = delete;

  EntryBuilder& Field(std::string name, std::string_view value);
  EntryBuilder& Field(std::string name, const char* value) { return Field(std::move(name), std::string_view(value)); }
  EntryBuilder& Field(std::string name, const std::string& value) {
    return Field(std::move(name), std::string_view(value));
  }
  EntryBuilder& Field(std::string name, int64_t value);
  EntryBuilder& Field(std::string name, int value) { return Field(std::move(name), static_cast<int64_t>(value)); }
  EntryBuilder& Field(std::string name, uint64_t value);
  EntryBuilder& Field(std::string name, double value);
  EntryBuilder& Field(std::string name, bool value);
  EntryBuilder& Field(std::string name, const Error& value);
  // The field "error" with the error's message.
  EntryBuilder& Err(const Error& err) { return Field("error", err); }

  // Logs the entry with this message.
  void Msg(std::string_view message);
  // Logs the entry with a fmt-formatted message.
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Entry entry_;
  SourceLocation loc_;
};

namespace detail {
extern std::atomic<int> g_level;
}  // namespace detail

inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::g_level.load(std::memory_order_relaxed);
}

}  // namespace vorlap::logger

// VLOG(level).Field("file", name).Err(err).Msgf("text {}", x);
// The whole statement is skipped when the level is disabled.
#define VLOG(level)                                         \
  if (!::vorlap::logger::Enabled(level)) {                  \
  } else                                                    \
    ::vorlap::logger::EntryBuilder(level, ::vorlap::logger::SourceLocation::current())

#define VLOG_PANIC() VLOG(::vorlap::logger::Level::kPanic)
// Fatal entries always end the process, whatever the overall level.
#define VLOG_FATAL() \
  ::vorlap::logger::EntryBuilder(::vorlap::logger::Level::kFatal, ::vorlap::logger::SourceLocation::current())
#define VLOG_ERROR() VLOG(::vorlap::logger::Level::kError)
#define VLOG_WARN() VLOG(::vorlap::logger::Level::kWarning)
#define VLOG_INFO() VLOG(::vorlap::logger::Level::kInfo)
#define VLOG_DEBUG() VLOG(::vorlap::logger::Level::kDebug)
#define VLOG_TRACE() VLOG(::vorlap::logger::Level::kTrace)
