/*
 * Builds immutable error nodes and searches them by identity. The wrapping functions assemble text
 * and causes in a local node, then freeze it behind a shared pointer, so causes always exist
 * before what wraps them and the links cannot form a cycle.
 */
#include "platform/base/error.h"

namespace vorlap {

namespace {
// The accessors return references, so an empty error needs lasting objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

Error Error::Wrap(const Error& cause, std::string_view format) {
  std::string text;
  // Only the first "%w" is replaced: "open: %w" around "denied" gives "open: denied".
  const auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text.assign(format);
  } else {
    text.reserve(format.size() + cause.message().size());
    text.append(format.substr(0, pos));
    text.append(cause ? std::string_view(cause.message()) : std::string_view("%!w(<nil>)"));
    text.append(format.substr(pos + 2));
  }
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Node node{std::move(message), {}};
  if (cause) node.causes.push_back(cause);
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Join(const std::vector<Error>& errors) {
  Node node;
  for (const Error& e : errors) {
    if (!e) continue;
    // The separator goes before each text but the first, so there is no trailing newline.
    if (!node.causes.empty()) node.message.push_back('\n');
    node.message.append(e.message());
    node.causes.push_back(e);
  }
  if (node.causes.empty()) return Error();
  return Error(std::make_shared<const Node>(std::move(node)));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

bool Error::Is(const Error& target) const {
  // Compares node addresses, not texts, so two errors with equal messages stay distinct; two empty
  // errors match here.
  if (node_ == target.node_) return true;
  if (!node_ || !target.node_) return false;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace vorlap
