// The key tree of the configuration loader: nested maps with text keys whose
// leaves are the values as the YAML reader or the environment delivers them.
//
// A Value is a plain tree owned by whoever holds it; it lives for one load.
// Map keys are compared with letter case, kept in insertion order and unique.
// Not thread-safe; used on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlap::config {

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;

  // An absent value (YAML null).
  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  // A non-negative integer above the int64 range.
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value Text(std::string text);
  static Value MakeList(List items);
  static Value MakeMap();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  const std::string& text() const { return text_; }
  const List& list() const { return list_; }
  const Map& map() const { return map_; }

  // Map only: the value under exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  // Map only: the value under exactly `key`, else under the first key that
  // differs from it only in ASCII letter case; nullptr when neither exists.
  // `found_key` receives the key that matched.
  const Value* FindFolded(std::string_view key, std::string* found_key = nullptr) const;
  // Map only: sets `key` to `value`, replacing any value it had.
  void Set(std::string key, Value value);
  // Map only: adds `key`, which the map must not hold yet, in constant time
  // (for a parser that checks uniqueness itself).
  void Append(std::string key, Value value);

  // Merges `layer` into this map: keys new to this map are added; where both
  // hold a map under a key the two maps are merged the same way; otherwise
  // the layer's value replaces this map's. Lists are replaced whole.
  void Merge(Value layer);

  // A short description for error messages: `text "abc"`, `integer 5`,
  // `a list`, `a map`, ...
  std::string Describe() const;

 private:
  Value* FindMutable(std::string_view key);

  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string text_;
  List list_;
  Map map_;
};

}  // namespace vorlap::config
