/*
 * Holds one node of a configuration tree: a null, a scalar, a list or a map. The factory functions
 * set the kind together with the one field that belongs to it, and other code has to look at the
 * kind before using a field. Maps keep their entries in insertion order and are searched from the
 * front, and Merge lays one map over another by means of that search.
 */
#include "config/value.h"

#include <fmt/format.h>

#include "platform/base/ascii.h"

namespace vorlap::config {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::Text(std::string text) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = std::move(text);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

Value Value::MakeMap() {
  Value v;
  v.kind_ = Kind::kMap;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : map_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Shares the search with the const version. Casting the const away is allowed because this object
// itself is not const here.
Value* Value::FindMutable(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

const Value* Value::FindFolded(std::string_view key, std::string* found_key) const {
  const std::pair<std::string, Value>* match = nullptr;
  for (const auto& entry : map_) {
    // An exact match ends the search at once; otherwise the first entry that differs only in
    // letter case is kept. With "Port" and then "port" in the map, "port" finds the second and
    // "PORT" the first.
    if (entry.first == key) {
      match = &entry;
      break;
    }
    if (match == nullptr && EqualsIgnoreAsciiCase(entry.first, key)) match = &entry;
  }
  if (match == nullptr) return nullptr;
  if (found_key != nullptr) *found_key = match->first;
  return &match->second;
}

void Value::Set(std::string key, Value value) {
  if (Value* existing = FindMutable(key)) {
    *existing = std::move(value);
  } else {
    map_.emplace_back(std::move(key), std::move(value));
  }
}

// Does not look for the key, so the caller must know it is new: Find would never reach a second
// entry of the same name.
void Value::Append(std::string key, Value value) { map_.emplace_back(std::move(key), std::move(value)); }

void Value::Merge(Value layer) {
  if (map_.empty()) {  // the first layer, often large: no key to look up
    map_ = std::move(layer.map_);
    return;
  }
  for (auto& [key, value] : layer.map_) {
    Value* existing = FindMutable(key);
    // Only two maps are merged: {a: {b: 1}} with {a: {c: 2}} gives {a: {b: 1, c: 2}}. Any other
    // pair is replaced, so a later null removes a whole map. Keys are compared exactly, so
    // "Service" and "service" stay side by side.
    if (existing != nullptr && existing->is_map() && value.is_map()) {
      existing->Merge(std::move(value));
    } else {
      Set(std::move(key), std::move(value));
    }
  }
}

std::string Value::Describe() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return b_ ? "boolean true" : "boolean false";
    case Kind::kInt:
      return fmt::format("integer {}", i_);
    case Kind::kUint:
      return fmt::format("integer {}", u_);
    case Kind::kFloat:
      return fmt::format("number {}", f_);
    case Kind::kText:
      // The debug format puts the text in quotes and escapes control characters, so it stays on
      // one line in a message.
      return fmt::format("text {:?}", text_);
    case Kind::kList:
      return "a list";
    case Kind::kMap:
      return "a map";
  }
  return "?";
}

}  // namespace vorlap::config
