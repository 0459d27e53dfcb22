/*
 * Turns YAML text into a Value tree in two stages: yaml-cpp parses the text into a node graph,
 * then a recursive walk copies that graph into maps, lists and leaves. Unquoted scalars get their
 * type from their spelling alone, through a fixed sequence of tests ending in text. Failures
 * inside the walk travel back as Result errors, while yaml-cpp's exceptions are turned into errors
 * at the entry point. The finished tree holds no YAML nodes.
 */
#include "config/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "platform/base/parse_float.h"
#include "platform/base/parse_int.h"

namespace vorlap::config {

namespace {

// Aliases make yaml-cpp share nodes, so a small document can stand for a huge
// tree; copying beyond this many nodes is refused.
constexpr size_t kMaxNodes = 100'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty input fails, so a lone "0x", "0o" or sign is not taken for an integer.
template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Core schema integer: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool IsCoreInt(std::string_view s) {
  // Prefixes are matched before a sign is stripped, so "-0x1F" is no integer here and ends up as
  // text.
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOctal);
  if (s.starts_with("0x")) return AllOf(s.substr(2), IsHex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// Core schema float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// The order matters: every decimal integer also matches the float pattern, so integers must be
// tried first.
Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (IsCoreInt(s)) {
    if (Result<int64_t> i = ParseInt(s, 0, 64)) return Value::Int(*i);
    // Reached when the signed parse fails: 9223372036854775808 is one above the int64 maximum and
    // becomes a Uint.
    if (Result<uint64_t> u = ParseUint(s, 0, 64)) return Value::Uint(*u);
    // A decimal literal beyond 64 bits is still a number (a float below);
    // "08" and the like are no integers in the configuration's syntax.
    std::string_view digits = s;
    if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
    // Without this return "08" would match the float pattern and become 8.0. 18446744073709551616
    // passes on to the float branch; a hexadecimal literal that is too long stays text.
    if (!AllOf(digits, IsDigit) || (digits.size() > 1 && digits[0] == '0')) return Value::Text(s);
  }
  if (IsCoreFloat(s)) {
    if (Result<double> f = ParseFloat(s)) return Value::Float(*f);
  }
  std::string_view unsigned_part = s;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Value::Float(negative ? -HUGE_VAL : HUGE_VAL);
  }
  // Compared with the sign still on, so "-.nan" is text although "-.inf" is a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Float(std::numeric_limits<double>::quiet_NaN());
  return Value::Text(s);
}

class Converter {
 public:
  Result<Value> Convert(const YAML::Node& node) {
    // Counts visits, not distinct nodes: a list aliased ten times is charged ten times, with all
    // its items.
    if (++nodes_ > kMaxNodes) return Error(fmt::format("{}more than {} nodes", Where(node), kMaxNodes));
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Value();
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp gives quoted scalars the tag "!", which keeps "5" in quotes from becoming a
        // number.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::Text(node.Scalar());
        return ResolvePlain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Value::List items;
        items.reserve(node.size());
        for (const YAML::Node& item : node) {
          Result<Value> v = Convert(item);
          if (!v) return v.error();
          // A null item is kept, unlike a null map value, so later items keep their positions.
          items.push_back(std::move(*v));
        }
        return Value::MakeList(std::move(items));
      }
      case YAML::NodeType::Map: {
        Value map = Value::MakeMap();
        std::unordered_set<std::string> seen;  // every key so far, those left out for a null value too
        // The iterator hands out key/value pairs by value: hold them here, a
        // reference into `it->` would dangle.
        for (const auto& entry : node) {
          const YAML::Node key = entry.first;
          if (!key.IsScalar() && !key.IsNull())
            return Error(fmt::format("{}a mapping key must be a scalar", Where(key)));
          const std::string name = key.IsNull() ? std::string() : key.Scalar();
          // Registered before the value is converted, so "a: ~" followed by "a: 1" is still a
          // duplicate. This check also upholds Append's precondition that the key is new.
          if (!seen.insert(name).second) {
            return Error(fmt::format("{}mapping key {:?} already defined", Where(key), name));
          }
          Result<Value> v = Convert(entry.second);
          if (!v) return v.error();
          if (v->is_null()) continue;  // left out: the member keeps its value
          map.Append(name, std::move(*v));
        }
        return map;
      }
    }
    return Value();
  }

 private:
  static std::string Where(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "";
    // yaml-cpp marks count from zero, hence the + 1.
    return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
  }

  // Shared by the whole recursion, so the limit covers the document; each load needs a fresh
  // Converter.
  size_t nodes_ = 0;
};

}  // namespace

Result<Value> ParseYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Convert would return a null Value here, but callers are promised a map.
    if (root.IsNull()) return Value::MakeMap();
    if (!root.IsMap()) {
      return Error(fmt::format("line {}, column {}: the top level is not a mapping", root.Mark().line + 1,
                               root.Mark().column + 1));
    }
    return Converter().Convert(root);
  } catch (const YAML::Exception& e) {
    // Uses msg because what() already carries yaml-cpp's own position prefix.
    if (e.mark.is_null()) return Error(e.msg);
    return Error(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vorlap::config
