/*
 * Turns log entries into lines and delivers them. EntryBuilder collects fields, and Msg stamps the
 * time and, if asked, the caller before handing the entry to Log. Log fires the attached outputs
 * under the shared lock, copies the pointers to the formatter and main writer, and then formats
 * and writes outside that lock. The setters swap these objects under the exclusive lock, while the
 * level and the caller switch are separate atomics. Log does not compare an entry with the current
 * level itself, and it ends the process after a fatal or panic entry.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/errno_text.h"
#include "platform/base/file.h"
#include "platform/base/format.h"
#include "platform/base/mutex.h"
#include "platform/base/shared_mutex.h"
#include "platform/base/quote.h"

namespace vorlap::logger {

namespace detail {
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
}  // namespace detail

namespace {

// Indexed by the numeric value of Level: LevelName and ParseLevel both rely on this order and on 6
// being the last index.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Start of the process, for the terminal layout's elapsed seconds.
const auto kProcessStart = SystemClocks().Monotonic();

// Borrows the descriptor and does not close it, so fd must stay open for as long as the writer is
// in use.
class FdWriterImpl final : public Writer {
 public:
  explicit FdWriterImpl(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override {
    if (Error err = WriteAll(fd_, line)) return Error(fmt::format("write: {}", err.message()));
    return Error();
  }

 private:
  int fd_;
};

struct AttachedOutput {
  LevelSet levels;
  std::shared_ptr<Output> output;
};

struct State {
  SharedMutex mu;  // shared while an entry is written
  // Shared ownership lets a Log call finish with the formatter it copied after SetFormatter has
  // replaced it.
  std::shared_ptr<const Formatter> formatter VORLAP_GUARDED_BY(mu);
  std::shared_ptr<Writer> main_output VORLAP_GUARDED_BY(mu);
  std::vector<AttachedOutput> outputs VORLAP_GUARDED_BY(mu);
  // Serialises writes to the main output (a copy of the pointer is written
  // to outside `mu`, so the analysis cannot tie the two together).
  Mutex write_mu;
};

std::atomic<bool> g_report_caller{false};

std::shared_ptr<const Formatter> DefaultFormatter() {
  // Colour depends on stderr being a terminal, since stderr is also the default main output.
  return NewTextFormatter(TimestampPrecision::kSeconds, isatty(STDERR_FILENO) == 1);
}

State& GetState() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: logging may happen during exit
    // No other thread can reach the new state yet; the lock meets the guard declared on its
    // members.
    WriterMutexLock lock(s->mu);
    s->formatter = DefaultFormatter();
    s->main_output = StderrWriter();
    return s;
  }();
  return *state;
}

// --- text layout -----------------------------------------------------------

bool IsBareByte(unsigned char c) {
  // Space, '=', quotes, control bytes and all bytes from 0x80 up fall outside this set, so a value
  // containing one of them is quoted.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

class TextFormatter final : public Formatter {
 public:
  TextFormatter(TimestampPrecision precision, bool colour) : precision_(precision), colour_(colour) {}

  Result<std::string> Format(const Entry& e) const override {
    return colour_ ? FormatColour(e) : FormatPlain(e);
  }

 private:
  std::string FormatPlain(const Entry& e) const {
    std::string out;
    out.reserve(128 + e.message.size());
    out.append("time=\"");
    AppendRFC3339(out, e.time, TextZone::kLocal,
                  precision_ == TimestampPrecision::kMillis ? SubSecond::kMillis : SubSecond::kNone);
    out.append("\" level=");
    out.append(LevelName(e.level));
    // An empty message leaves out "msg=" altogether, whereas the JSON layout keeps an empty
    // member.
    if (!e.message.empty()) {
      out.append(" msg=");
      AppendTextValue(out, e.message);
    }
    if (e.has_caller) {
      out.append(" func=");
      AppendTextValue(out, e.function);
      out.append(" file=");
      AppendTextValue(out, fmt::format("{}:{}", e.file, e.line));
    }
    for (const auto& [name, value] : LayoutFields(e, {"time", "level", "msg", "func", "file"})) {
      out.push_back(' ');
      out.append(name);
      out.push_back('=');
      AppendTextValue(out, FieldText(*value));
    }
    out.push_back('\n');
    return out;
  }

  // The terminal layout shows seconds since the process started instead of the entry's time, so
  // precision_ has no effect here.
  std::string FormatColour(const Entry& e) const {
    int colour = 36;
    switch (e.level) {
      case Level::kPanic:
      case Level::kFatal:
      case Level::kError: colour = 31; break;
      case Level::kWarning: colour = 33; break;
      case Level::kInfo: colour = 36; break;
      default: colour = 37;
    }
    std::string level = AsciiStrToUpper(LevelName(e.level));
    // Four letters keep the level column even: "WARNING" becomes "WARN" and "ERROR" becomes
    // "ERRO".
    level.resize(std::min<size_t>(level.size(), 4));
    std::string caller;
    if (e.has_caller) caller = fmt::format("{}:{} {}()", e.file, e.line, e.function);
    std::string_view msg = e.message;
    // The line gets its own newline after the fields; one left at the end of the message would
    // push the fields onto a second line.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(SystemClocks().Monotonic() - kProcessStart).count();
    // At 7 seconds the time prints as "[0007]". The message is padded to 44 columns so that the
    // fields of short messages line up; a longer one is not cut.
    std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04d}]{} {:<44} ", colour, level, elapsed, caller, msg);
    for (const auto& [name, value] : LayoutFields(e, {"time", "level", "msg", "func", "file"})) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", colour, name);
      AppendTextValue(out, FieldText(*value));
    }
    out.push_back('\n');
    return out;
  }

  TimestampPrecision precision_;
  bool colour_;
};

}  // namespace

std::string_view LevelName(Level level) {
  const int i = static_cast<int>(level);
  // Guards the table against a Level cast from an arbitrary integer.
  if (i < 0 || i > 6) return "unknown";
  return kLevelNames[i];
}

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = AsciiStrToLower(text);
  // The table holds only "warning", so the short form needs its own case. Matching ignores letter
  // case because the text was lowered first.
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i <= 6; ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Error(fmt::format("not a valid log level: \"{}\"", text));
}

void SetLevel(Level level) { detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }

void SetReportCaller(bool on) { g_report_caller.store(on, std::memory_order_relaxed); }
bool ReportCaller() { return g_report_caller.load(std::memory_order_relaxed); }

void SetFormatter(std::shared_ptr<const Formatter> formatter) {
  State& s = GetState();
  WriterMutexLock lock(s.mu);
  s.formatter = std::move(formatter);
}

std::shared_ptr<const Formatter> GetFormatter() {
  State& s = GetState();
  ReaderMutexLock lock(s.mu);
  return s.formatter;
}

// A null writer switches the main output off: Log then skips formatting and writing, but still
// fires the attached outputs.
void SetMainOutput(std::shared_ptr<Writer> writer) {
  State& s = GetState();
  WriterMutexLock lock(s.mu);
  s.main_output = std::move(writer);
}

// Outputs fire in the order they were added, and adding the same one twice makes it fire twice.
void AddOutput(LevelSet levels, std::shared_ptr<Output> output) {
  State& s = GetState();
  WriterMutexLock lock(s.mu);
  s.outputs.push_back(AttachedOutput{levels, std::move(output)});
}

// Must cover every global setting in this logger, or a choice made in one test carries over into
// the next.
void ResetForTesting() {
  State& s = GetState();
  {
    WriterMutexLock lock(s.mu);
    s.formatter = DefaultFormatter();
    s.main_output = StderrWriter();
    s.outputs.clear();
  }
  SetLevel(Level::kInfo);
  SetReportCaller(false);
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<FdWriterImpl>(fd); }
std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FdWriterImpl>(STDERR_FILENO);
  return w;
}
std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<FdWriterImpl>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<const Formatter> NewTextFormatter(TimestampPrecision precision, bool colour) {
  return std::make_shared<TextFormatter>(precision, colour);
}

void AppendTextValue(std::string& out, std::string_view value) {
  // all_of is true for an empty value, so that is written as nothing after the '=' rather than as
  // a pair of quotes.
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBareByte(static_cast<unsigned char>(c)); })) {
    out.append(value);
  } else {
    AppendQuotedUtf8(out, value);
  }
}

std::string_view TrimFunctionName(std::string_view sig) {
  // Cut the parameter list: the first '(' that does not belong to a
  // "(anonymous namespace)" or "{lambda(" part.
  size_t depth_start = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] != '(') continue;
    if (sig.substr(i).starts_with("(anonymous namespace)")) {
      // The part is 21 characters long: 20 are skipped here and the loop's ++i steps over the
      // last.
      i += 20;
      continue;
    }
    // In "{lambda(int)#1}" this parenthesis belongs to the lambda's name. The test for 'a' is a
    // cheap filter before the full comparison.
    if (i > 0 && (sig[i - 1] == 'a' && sig.substr(0, i).ends_with("lambda"))) continue;
    depth_start = i;
    break;
  }
  std::string_view head = sig.substr(0, depth_start);
  // Drop the return type: the text up to the last space outside template
  // brackets.
  int angle = 0;
  size_t cut = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++angle;
    if (head[i] == '>') --angle;
    // For "std::map<int, Foo> ns::Bar::run" the space after the comma is at depth 1 and ignored;
    // the one after '>' sets cut, leaving "ns::Bar::run". A constructor has no return type, so cut
    // stays 0 and the whole head is kept.
    if (head[i] == ' ' && angle == 0) cut = i + 1;
  }
  return head.substr(cut);
}

std::string FieldText(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kString:
    case FieldValue::Kind::kError: return v.text;
    case FieldValue::Kind::kInt: return fmt::format("{}", v.i);
    case FieldValue::Kind::kUint: return fmt::format("{}", v.u);
    case FieldValue::Kind::kDouble: {
      // fmt would print "nan" and "inf"; these spellings match those of the JSON layout.
      if (std::isnan(v.d)) return "NaN";
      if (std::isinf(v.d)) return v.d > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", v.d);
    }
    case FieldValue::Kind::kBool: return v.i ? "true" : "false";
  }
  return {};
}

// The returned pointers refer into e.fields, so the entry must outlive the result and its fields
// must not change meanwhile.
std::vector<std::pair<std::string, const FieldValue*>> LayoutFields(const Entry& e,
                                                                    std::initializer_list<std::string_view> fixed) {
  std::vector<std::pair<std::string, const FieldValue*>> out;
  out.reserve(e.fields.size());
  for (const Field& f : e.fields) {
    std::string name = f.name;
    // Renaming comes before sorting so that the new name is sorted and checked for duplicates like
    // any other, for instance against a field already called "fields.file".
    if (std::find(fixed.begin(), fixed.end(), std::string_view(name)) != fixed.end()) name = "fields." + name;
    out.emplace_back(std::move(name), &f.value);
  }
  // The sort must be stable: equal names keep the order in which they were added, which is how the
  // loop below knows the last one. Adding a=1 and then a=2 leaves a single "a" with 2.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of equal names.
  std::vector<std::pair<std::string, const FieldValue*>> unique;
  unique.reserve(out.size());
  for (auto& p : out) {
    if (!unique.empty() && unique.back().first == p.first) {
      unique.back().second = p.second;
    } else {
      unique.push_back(std::move(p));
    }
  }
  return unique;
}

void Log(Entry&& entry) {
  State& s = GetState();
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<Writer> main_output;
  {
    // Fire runs with this lock held, so an output must not call a setter such as SetFormatter,
    // which would wait for the lock its own thread holds.
    ReaderMutexLock lock(s.mu);
    for (const AttachedOutput& o : s.outputs) {
      if (!o.levels.Has(entry.level)) continue;
      if (Error err = o.output->Fire(entry)) {
        // Failures go straight to stderr; reporting them through Log could fail again in the same
        // way and recurse.
        std::string line = fmt::format("Failed to fire hook: {}\n", err.message());
        (void)StderrWriter()->Write(line);
        // The first failure skips the remaining outputs for this entry, but the main output below
        // still gets it.
        break;
      }
    }
    // Copying the pointers keeps both objects alive after the lock is released, so a slow write
    // does not hold up the setters.
    formatter = s.formatter;
    main_output = s.main_output;
  }
  if (main_output) {
    Result<std::string> line = formatter->Format(entry);
    if (!line.ok()) {
      (void)StderrWriter()->Write(fmt::format("Failed to obtain reader, {}\n", line.error().message()));
    } else {
      // Only the write is serialised, so lines from different threads do not mix while formatting
      // can still run in parallel.
      MutexLock lock(s.write_mu);
      if (Error err = main_output->Write(*line)) {
        (void)StderrWriter()->Write(fmt::format("Failed to write to log, {}\n", err.message()));
      }
    }
  }
  // Checked last so that the outputs and the main writer have the entry before the process ends.
  // _Exit does not flush stdio buffers, hence the fflush first.
  if (entry.level == Level::kFatal) {
    // End at once: other threads may still run, so no static destructors.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (entry.level == Level::kPanic) {
    std::fflush(nullptr);
    std::abort();
  }
}

EntryBuilder& EntryBuilder::Field(std::string name, std::string_view value) {
  FieldValue v;
  // Copies the text, so the caller's buffer may go away before Msg is called. The kind keeps
  // FieldValue's default, while the other overloads set it.
  v.text.assign(value);
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}
EntryBuilder& EntryBuilder::Field(std::string name, int64_t value) {
  FieldValue v;
  v.kind = FieldValue::Kind::kInt;
  v.i = value;
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}
EntryBuilder& EntryBuilder::Field(std::string name, uint64_t value) {
  FieldValue v;
  v.kind = FieldValue::Kind::kUint;
  v.u = value;
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}
EntryBuilder& EntryBuilder::Field(std::string name, double value) {
  FieldValue v;
  v.kind = FieldValue::Kind::kDouble;
  v.d = value;
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}
EntryBuilder& EntryBuilder::Field(std::string name, bool value) {
  FieldValue v;
  v.kind = FieldValue::Kind::kBool;
  // Booleans share the integer member; FieldText and the JSON layout both read them from v.i.
  v.i = value ? 1 : 0;
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}
EntryBuilder& EntryBuilder::Field(std::string name, const Error& value) {
  FieldValue v;
  v.kind = FieldValue::Kind::kError;
  // An Error that holds no failure is still logged, as "<nil>", so the field does not vanish from
  // the line.
  v.text = value ? value.message() : std::string("<nil>");
  entry_.fields.push_back({std::move(name), std::move(v)});
  return *this;
}

void EntryBuilder::Msg(std::string_view message) {
  entry_.message.assign(message);
  // The time is that of this call, not of the builder's creation, so work done while adding fields
  // comes before it.
  entry_.time = Now();
  if (ReportCaller()) {
    entry_.has_caller = true;
    // The signature is parsed only when caller reporting is on, which spares other entries the
    // cost.
    entry_.function = TrimFunctionName(loc_.function_name());
    entry_.file = loc_.file_name();
    entry_.line = loc_.line();
  }
  // For a fatal or panic entry this call does not return.
  Log(std::move(entry_));
}

}  // namespace vorlap::logger
