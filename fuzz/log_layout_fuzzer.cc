// Fuzz target of the log layouts' escaping. An input is split at its first
// NUL byte into a message and a field value. Checks, for the text and the JSON
// layout:
//  - the line is valid UTF-8, holds no control byte but its final line feed
//    (JSON may hold DEL as it is), and is exactly one line;
//  - text layout: a value is bare only when every byte is an ASCII letter,
//    digit or one of "-._/@^+" (or it is empty), else it is double-quoted;
//  - JSON layout: the line parses as one JSON object (an independent parser)
//    whose "message" and field member equal the input when it is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/base/utf8.h"
#include "platform/log/json_formatter.h"
#include "platform/log/logger.h"

namespace {

namespace logger = vorlap::logger;

[[noreturn]] void Fail(const char* what, std::string_view out) {
  std::fprintf(stderr, "%s\noutput: %.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

bool BareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(static_cast<char>(c)) != std::string_view::npos;
}

// JSON strings may hold DEL as it is; the text layout writes it as \x7f.
void CheckLine(std::string_view line, bool del_allowed) {
  if (line.empty() || line.back() != '\n') Fail("line does not end in a line feed", line);
  if (!vorlap::IsValidUtf8(line)) Fail("line is not valid UTF-8", line);
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || (c == 0x7f && !del_allowed)) Fail("control byte in the line", line);
  }
}

logger::Entry MakeEntry(std::string_view message, std::string_view value) {
  logger::Entry e;
  e.level = logger::Level::kWarning;
  e.message = std::string(message);
  e.time = vorlap::Time{1733472126, 40000000};
  e.fields.push_back({"file", {logger::FieldValue::Kind::kString, std::string(value)}});
  e.fields.push_back({"error", {logger::FieldValue::Kind::kError, std::string(message)}});
  return e;
}

void CheckTextValue(std::string_view value) {
  std::string out;
  logger::AppendTextValue(out, value);
  bool bare = true;
  for (char c : value) bare = bare && BareByte(static_cast<unsigned char>(c));
  if (bare) {
    if (out != value) Fail("bare value changed", out);
    return;
  }
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') Fail("value needing quotes is not quoted", out);
  if (!vorlap::IsValidUtf8(out)) Fail("quoted value is not valid UTF-8", out);
}

void CheckJson(std::string_view line, std::string_view message, std::string_view value) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const std::exception&) {
    Fail("JSON layout wrote invalid JSON", line);
  }
  if (!j.is_object()) Fail("JSON line is not an object", line);
  if (vorlap::IsValidUtf8(message) && j.value("message", std::string("\x01")) != message) Fail("message changed", line);
  if (vorlap::IsValidUtf8(value) && j.value("fields.file", std::string("\x01")) != value) Fail("field changed", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view message = input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  CheckTextValue(message);
  CheckTextValue(value);

  static const auto text = logger::NewTextFormatter(logger::TimestampPrecision::kMillis);
  static const auto json = logger::NewJSONFormatter();
  const logger::Entry entry = MakeEntry(message, value);
  if (auto line = text->Format(entry); line.ok()) {
    CheckLine(*line, false);
  } else {
    Fail("text layout failed", line.error().message());
  }
  if (auto line = json->Format(entry); line.ok()) {
    CheckLine(*line, true);
    CheckJson(*line, message, value);
  } else {
    Fail("JSON layout failed", line.error().message());
  }
  return 0;
}
