// Context: the immutable bag of request-scoped values a request carries.
//
// A value is stored under a key; a key is any equality-comparable value, and a
// lookup finds a value only under a key of the same type that compares equal.
// So two modules that both use the text "name" as a key do not see each
// other's values as long as each uses a key type of its own.
//
// WithValue never changes a context: it returns a new one that holds the new
// value in front of the old ones (a newer value hides an older value under the
// same key). Copies are cheap and share their values.
//
// Thread-safe: a Context is immutable; the values are shared, so a mutable
// value needs its own locking.
#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <utility>

namespace vorlap::http {

class Context {
 public:
  Context() = default;

  // A context holding everything this one holds plus `value` under `key`.
  template <std::equality_comparable Key>
  Context WithValue(Key key, std::any value) const {
    auto node = std::make_shared<const Node>(Node{std::any(std::move(key)), std::move(value), head_});
    return Context(std::move(node));
  }

  // The value stored under `key`, or nullptr when there is none.
  template <std::equality_comparable Key>
  const std::any* Value(const Key& key) const {
    for (const Node* n = head_.get(); n != nullptr; n = n->next.get()) {
      const Key* k = std::any_cast<Key>(&n->key);
      if (k != nullptr && *k == key) return &n->value;
    }
    return nullptr;
  }

  // The value under `key` when it holds a T; nullptr otherwise.
  template <typename T, std::equality_comparable Key>
  const T* ValueAs(const Key& key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  struct Node {
    std::any key;
    std::any value;
    std::shared_ptr<const Node> next;
  };
  explicit Context(std::shared_ptr<const Node> head) : head_(std::move(head)) {}

  std::shared_ptr<const Node> head_;
};

}  // namespace vorlap::http
