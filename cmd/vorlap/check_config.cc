/*
 * Turns a configuration check into a text report and an exit status. checkConfig builds a value
 * tree, decodes it into a Config, then runs the value checks and the exporter checks on that
 * Config; the message of a failing step is split into lines, each filed as a Problem under the key
 * it names. Printer walks the decoded record recursively and appends it to the same output string.
 * Report sections are appended as the steps run, while problems, unknown keys and notes are
 * gathered and written at the end. Only the problem list decides the status.
 */
#include "cmd/vorlap/check_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/vorlap/otel_setup.h"
#include "config/loader.h"
#include "internal/config.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/otel/buffer_directory.h"
#include "platform/otel/endpoint_url.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "rollingstock/rollingstock.h"

namespace vorlap {

namespace {

constexpr std::string_view kServiceName = "vorlap";

// The key is what duplicates are judged by. The reason is the whole message line, so a line that
// begins with its key shows that key twice in the report.
struct Problem {
  std::string key;
  std::string reason;
};

// The lines of a (joined) error.
std::vector<std::string> Lines(const Error& err) {
  // An empty message gives no lines, and a trailing newline adds none: "a\nb\n" gives "a" and "b".
  // An empty line in the middle is kept.
  std::vector<std::string> lines;
  std::string_view text = err.message();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    // Needed for the loop to end: npos + 1 wraps to 0, so the last line would never be removed
    // from the text.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The key a message names: a decoder message `key "a.b": ...`, or a message
// that begins with a key path or a variable name followed by a space or ":".
std::string KeyOf(std::string_view line, std::string_view fallback) {
  // Matched by its full text; a line with anything added goes on to the rules below.
  if (line == internal::ErrScrapeIntervalUnspecified.message()) return "scrape_interval";
  if (line.starts_with("key \"")) {
    // The search starts after the five characters that open the quoted form. For `key "a.b": bad`
    // the closing quote is at 8, so three characters from 5 give a.b. Without a closing quote the
    // line falls through, and its first word, "key", then yields the fallback.
    const size_t end = line.find('"', 5);
    if (end != std::string_view::npos) return std::string(line.substr(5, end - 5));
  }
  const size_t end = line.find_first_of(" :");
  const std::string_view word = line.substr(0, end);
  // The "_" or "." is required so that an ordinary first word such as "cannot" is not taken for a
  // key. A setting whose name has neither gets the fallback, too.
  const bool keyish = !word.empty() &&
                      word.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyz"
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") == std::string_view::npos &&
                      (word.find('_') != std::string_view::npos || word.find('.') != std::string_view::npos);
  return keyish ? std::string(word) : std::string(fallback);
}

// Callers may pass an error untested, as an empty message adds nothing. Braced initialisers are
// evaluated left to right, so KeyOf reads the line before it is moved from.
void AddProblems(std::vector<Problem>& problems, const Error& err, std::string_view fallback_key) {
  for (std::string& line : Lines(err)) problems.push_back({KeyOf(line, fallback_key), std::move(line)});
}

// Writes a record as indented "key: value" lines (the YAML key names); text
// values quoted, durations in the duration syntax.
class Printer {
 public:
  // Keeps a reference, so the string must outlive the printer.
  explicit Printer(std::string& out) : out_(out) {}

  template <typename R>
  void Record(R& record, int depth) {
    // Record and Member call each other: Record visits the fields, and Member returns here for a
    // nested record, one level deeper.
    VisitFields([&](std::string_view key, auto& member) { Member(key, member, depth); }, record);
  }

 private:
  template <typename T>
  void Member(std::string_view key, T& value, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if constexpr (config::Record<T>) {
      fmt::format_to(std::back_inserter(out_), "{}{}:\n", indent, key);
      Record(value, depth + 1);
    } else if constexpr (config::detail::IsOptional<T>::value) {
      if (value) {
        // Same key and depth, as nothing has been printed yet; the contained value then picks its
        // own branch.
        Member(key, *value, depth);
      } else {
        fmt::format_to(std::back_inserter(out_), "{}{}: (not set)\n", indent, key);
      }
    } else if constexpr (config::detail::IsVector<T>::value) {
      fmt::format_to(std::back_inserter(out_), "{}{}:{}\n", indent, key, value.empty() ? " []" : "");
      // Elements must be records, since each goes to Record. With depth 1 the key is indented by 2
      // spaces, the "- # 0" line by 4 and the element's fields by 6, in line with the text after
      // the dash.
      for (size_t i = 0; i < value.size(); ++i) {
        fmt::format_to(std::back_inserter(out_), "{}  - # {}\n", indent, i);
        Record(value[i], depth + 2);
      }
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{}: {}\n", indent, key, Scalar(key, value));
    }
  }

  static std::string Scalar(std::string_view key, const std::string& v) {
    // The {:?} format quotes the text and escapes quotes and newlines, so a value cannot break the
    // line layout. Redaction goes by the key name alone; a new text setting that holds a secret
    // needs its own case here.
    return fmt::format("{:?}", key == "otel_endpoint" ? otel::RedactEndpoint(v) : v);
  }
  static std::string Scalar(std::string_view, bool v) { return v ? "true" : "false"; }
  // Integer members must be int64_t: a plain int converts equally well to bool and to int64_t, and
  // the call would not compile.
  static std::string Scalar(std::string_view, int64_t v) { return std::to_string(v); }
  static std::string Scalar(std::string_view, std::chrono::nanoseconds v) { return FormatDuration(v); }

  std::string& out_;
};

}  // namespace

// `env` is handed to otelExporterOptions only; the identity lookup, the load and the interval
// check do not receive it.
int checkConfig(const std::string& configPath, std::string& out, const otel::EnvLookup& env) {
  std::vector<Problem> problems;
  std::vector<std::string> notes;
  fmt::format_to(std::back_inserter(out), "configuration file: {}\n", configPath);

  // The vehicle identity: start-up needs it, a check does not.
  Result<std::string> number = rollingstock::GetRollingStockNumber();
  Result<std::string> type = rollingstock::GetRollingStockRSUType();
  if (number && type) {
    fmt::format_to(std::back_inserter(out), "vehicle: {} ({})\n", *number, *type);
  } else {
    out.append("vehicle: not set here; the service needs KIVO_RSU_NR and KIVO_RSU_TYPE in its environment");
    out.append(" (missing:");
    if (!number) out.append(" KIVO_RSU_NR");
    if (!type) out.append(" KIVO_RSU_TYPE");
    out.append(")\n");
  }

  // The load and the start-up check, as start-up makes them (config::LoadInto
  // is the first two steps). Start-up stops at the first step that fails; the
  // check goes on after values that do not convert, so that every problem of
  // the file shows at once: such a member keeps its default, and a later
  // check's problem with a key that already has one is left out.
  internal::Config config = internal::NewConfig();
  std::vector<std::string> unknown_keys;
  Result<config::Value> tree =
      config::BuildTree(kServiceName, nullptr, {configPath}, config::EnvMapping{{"OTEL_ENDPOINT", "otel_endpoint"}});
  // Without a tree there are no values to check or print, so the report goes straight on to the
  // problems.
  if (!tree) {
    AddProblems(problems, tree.error(), "-config");
  } else {
    const Error decode_err = config::DecodeInto(*tree, config, &unknown_keys);
    AddProblems(problems, decode_err, "-config");
    // Kept apart from the decoding problems so that the two can be compared by key below.
    std::vector<Problem> checked;
    AddProblems(checked, config.Validate(), "configuration");
    // The export pipeline's checks: the interval variable, the exporter's
    // options (OTEL_EXPORTER_OTLP_* and otel_endpoint), the exporter itself.
    if (Error err = checkExportInterval(config.ReadInterval)) AddProblems(checked, err, "OTEL_METRIC_EXPORT_INTERVAL");
    Result<otel::OtlpExporterOptions> options = otelExporterOptions(config.OTelEndpoint, env);
    if (!options) {
      for (std::string& line : Lines(options.error())) {
        // An error of the endpoint URL itself names no variable.
        checked.push_back(
            {line.starts_with("OTEL_") ? KeyOf(line, "") : std::string("otel_endpoint"), std::move(line)});
      }
    } else if (Result<std::unique_ptr<otel::OtlpGrpcExporter>> exporter = otel::OtlpGrpcExporter::Create(*options);
               !exporter) {
      // Create is called for its error only; an exporter it makes is destroyed when this if
      // statement ends.
      AddProblems(checked, exporter.error(), "exporter");
    }
    // Fixes the end of the decoding problems before more are appended, so later checks are
    // compared with those alone. If decoding reported read_interval and the checks report
    // read_interval once and buffer.order twice, the count is 1, the second read_interval is
    // dropped and both buffer.order lines stay.
    const size_t unconverted = problems.size();
    for (Problem& p : checked) {
      const auto same_key = [&](const Problem& q) { return q.key == p.key; };
      if (std::none_of(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(unconverted), same_key)) {
        problems.push_back(std::move(p));
      }
    }

    // One service per buffer directory: start-up refuses one in use.
    if (!config.Buffer.Directory.empty()) {
      // Added directly, past the comparison above, so it shows even if this key already has a
      // problem.
      if (Error err = otel::BufferDirectory::CheckNotInUse(config.Buffer.Directory)) {
        problems.push_back({"buffer.directory", err.message()});
      }
    }

    out.append(decode_err ? "\neffective configuration (secrets redacted; a value that does not convert shows its "
                            "default):\n"
                          : "\neffective configuration (secrets redacted):\n");
    Printer(out).Record(config, 1);
    if (config.SpoolDirectory.empty())
      notes.push_back("spool_directory is empty: /var/lib/check_mk_agent/spool is scanned");

    // Depends on the options alone: the section also appears when Create refused them.
    if (options) {
      out.append("\nexporter (otel_endpoint and OTEL_EXPORTER_OTLP_*):\n");
      fmt::format_to(std::back_inserter(out), "  endpoint: {}\n", displayEndpoint(*options));
      // The insecure option is tested first, so configured root certificates do not show when it
      // is set.
      fmt::format_to(std::back_inserter(out), "  transport: {}\n",
                     options->insecure                        ? "plaintext"
                     : options->root_certificates_pem.empty() ? "TLS, the system's root certificates"
                                                              : "TLS, the configured root certificates");
      if (!options->client_certificate_pem.empty()) out.append("  client certificate: set\n");
      if (options->headers.empty()) {
        out.append("  headers: none\n");
      } else {
        out.append("  headers:\n");
        // Header names are printed, their values never.
        for (const auto& [key, value] : options->headers) {
          fmt::format_to(std::back_inserter(out), "    {}: REDACTED\n", key);
        }
      }
      fmt::format_to(std::back_inserter(out), "  timeout: {}\n  compression: {}\n", FormatDuration(options->timeout),
                     options->gzip ? "gzip" : "none");
    }
  }

  if (!unknown_keys.empty()) {
    out.append("\nwarnings:\n");
    for (const std::string& key : unknown_keys) {
      fmt::format_to(std::back_inserter(out), "  {}: not a setting; ignored\n", key);
    }
  }
  for (const std::string& note : notes) fmt::format_to(std::back_inserter(out), "note: {}\n", note);

  if (problems.empty()) {
    out.append("\nno problems: the service would start with this configuration\n");
    return 0;
  }
  fmt::format_to(std::back_inserter(out), "\nproblems ({}):\n", problems.size());
  for (const Problem& p : problems) fmt::format_to(std::back_inserter(out), "  {}: {}\n", p.key, p.reason);
  out.append("the service would refuse to start with this configuration\n");
  return 1;
}

}  // namespace vorlap
