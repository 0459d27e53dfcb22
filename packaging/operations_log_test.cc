// Every log message the operations guide lists under "Entries to know" is
// one the service can write: some string literal of the service's sources,
// its format fields ({}) standing for any text, reads as the documented
// message, its placeholders (<dir>, "...") standing inside those fields. An
// operator searching the logs for a documented line must find it; a renamed
// message fails here until the guide follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorlap {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The string literals of the service's sources (not tests, benchmarks or
// fuzzers), adjacent literals joined ("a " "b" reads "a b") as the compiler
// joins them, escapes undone.
std::vector<std::string> ServiceLiterals(const fs::path& root) {
  std::string all;
  for (const char* dir :
       {"cmd", "internal", "platform", "config", "logging", "async", "vandrel", "qv-health", "rollingstock"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.ends_with("_test.cc") || name.ends_with("_benchmark.cc")) continue;
      if (!name.ends_with(".cc") && !name.ends_with(".h")) continue;
      if (entry.path().string().find("/testing/") != std::string::npos) continue;
      all += ReadAll(entry.path());
      all += '\n';
    }
  }
  static const std::regex kJoin("\"\\s*\\n\\s*\"");
  all = std::regex_replace(all, kJoin, "");
  // Line by line, character literals ('"') taken out first: a stray quote
  // then upsets one line at most.
  static const std::regex kChar("'(?:[^'\\\\\\n]|\\\\.)'");
  all = std::regex_replace(all, kChar, "' '");
  std::vector<std::string> literals;
  static const std::regex kLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\"");
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    for (std::sregex_iterator it(line.begin(), line.end(), kLiteral), end; it != end; ++it) {
      std::string text;
      const std::string raw = (*it)[1];
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        text.push_back(raw[i]);
      }
      // Eight characters of its own at least: a literal of format fields
      // alone ("{}: {}") would read as any message.
      static const std::regex kFields("\\{[^{}]*\\}");
      if (std::regex_replace(text, kFields, "").size() >= 8) literals.push_back(std::move(text));
    }
  }
  return literals;
}

// A text with wildcards as a sequence of characters and wildcards:
//   kField  a format field of the sources ({}): stands for any text;
//   kValue  a value in the guide (<dir>): only a field can print it;
//   kElided text the guide leaves out ("..."): any text, fields included.
constexpr int kField = -1, kValue = -2, kElided = -3;
std::vector<int> AsPattern(const std::string& text, const std::regex& wildcard) {
  std::vector<int> out;
  size_t last = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), wildcard), end; it != end; ++it) {
    for (size_t i = last; i < static_cast<size_t>(it->position()); ++i) {
      out.push_back(static_cast<unsigned char>(text[i]));
    }
    const std::string w = it->str();
    out.push_back(w.front() == '{' ? kField : w.front() == '<' ? kValue : kElided);
    last = it->position() + it->length();
  }
  for (size_t i = last; i < text.size(); ++i) out.push_back(static_cast<unsigned char>(text[i]));
  return out;
}

// Whether a literal of the sources (`code`) can print a documented message
// (`doc`): a field takes in documented characters and values, an elision
// takes in the literal's characters and fields, characters match alike.
bool CanPrint(const std::vector<int>& code, const std::vector<int>& doc) {
  std::vector<std::vector<char>> seen(code.size() + 1, std::vector<char>(doc.size() + 1, 0));
  std::vector<std::pair<size_t, size_t>> todo = {{0, 0}};
  seen[0][0] = 1;
  const auto visit = [&](size_t i, size_t j) {
    if (i <= code.size() && j <= doc.size() && !seen[i][j]) {
      seen[i][j] = 1;
      todo.emplace_back(i, j);
    }
  };
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (i == code.size() && j == doc.size()) return true;
    if (i < code.size() && code[i] == kField) {
      visit(i + 1, j);
      if (j < doc.size() && doc[j] != kElided) visit(i, j + 1);
    }
    if (j < doc.size() && doc[j] == kElided) {
      visit(i, j + 1);
      if (i < code.size()) visit(i + 1, j);
    }
    if (i < code.size() && j < doc.size() && code[i] >= 0 && code[i] == doc[j]) visit(i + 1, j + 1);
  }
  return false;
}

// The documented messages: the second column's code spans of the table under
// "Entries to know".
std::vector<std::string> DocumentedMessages(const std::string& guide) {
  std::vector<std::string> messages;
  const size_t start = guide.find("Entries to know:");
  if (start == std::string::npos) return messages;
  std::istringstream lines(guide.substr(start));
  std::string line;
  bool in_table = false;
  static const std::regex kSpan("`([^`]+)`");
  while (std::getline(lines, line)) {
    if (line.starts_with("| ")) {
      in_table = true;
      const size_t first = line.find('|', 1);
      const size_t second = first == std::string::npos ? first : line.find(" | ", first + 1);
      if (second == std::string::npos) continue;
      const std::string column = line.substr(first + 1, second - first);
      for (std::sregex_iterator it(column.begin(), column.end(), kSpan), end; it != end; ++it) {
        const std::string span = (*it)[1];
        if (span.find(' ') != std::string::npos) messages.push_back(span);  // field names have none
      }
    } else if (in_table && !line.starts_with("|")) {
      break;
    }
  }
  return messages;
}

TEST(OperationsLogTest, EveryDocumentedMessageIsWrittenByTheService) {
  const char* source_dir = std::getenv("VORLAP_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "VORLAP_SOURCE_DIR names the project's sources";
  const fs::path root = source_dir;
  static const std::regex kFormatField("\\{[^{}]*\\}");
  std::vector<std::vector<int>> literals;
  for (const std::string& literal : ServiceLiterals(root)) literals.push_back(AsPattern(literal, kFormatField));
  const std::vector<std::string> messages = DocumentedMessages(ReadAll(root / "docs" / "operations.md"));
  ASSERT_GE(messages.size(), 20u) << "the table of log entries was not found";
  // The guide's placeholders: <dir>, "...", "…".
  static const std::regex kPlaceholder("<[^>]*>|\\.\\.\\.|…");
  for (const std::string& message : messages) {
    const std::vector<int> documented = AsPattern(message, kPlaceholder);
    const bool written = std::any_of(literals.begin(), literals.end(),
                                     [&](const std::vector<int>& literal) { return CanPrint(literal, documented); });
    EXPECT_TRUE(written) << "no string of the service's sources writes: " << message;
  }
}

}  // namespace
}  // namespace vorlap
