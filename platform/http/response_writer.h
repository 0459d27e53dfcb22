// ResponseWriter: what a handler uses to answer a request; ResponseRecorder,
// the buffering writer the server (and tests) hand to handlers.
//
// The status is decided once: by the first WriteHeader call, or as 200 by the
// first Write. The header fields are taken at that moment; changing Header()
// afterwards has no effect on the answer. Later WriteHeader calls are ignored.
//
// Not thread-safe: a writer belongs to the one request being handled.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace vorlap::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; change them before WriteHeader or Write.
  virtual Headers& Header() = 0;
  // Decides the status code (first call only).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; decides the status 200 when none was set yet.
  virtual void Write(std::string_view data) = 0;
  // As Write, but a writer may keep `data` (which must not change) instead
  // of copying it: for large answers prepared once and sent many times.
  virtual void WriteShared(std::shared_ptr<const std::string> data) { Write(*data); }
};

// Buffers the whole answer in memory. An answer for which the handler decided
// nothing has the status 200, no header fields and an empty body.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Keeps `data` without a copy when it is the whole body so far.
  void WriteShared(std::shared_ptr<const std::string> data) override;

  // The status (200 when the handler set none).
  int status() const { return status_; }
  // The header fields as they were when the status was decided (the current
  // Header() when it was not decided yet).
  const Headers& headers() const { return decided_ ? sent_ : pending_; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  // The body when it is one shared text (WriteShared), else null.
  const std::shared_ptr<const std::string>& shared_body() const { return shared_; }
  bool status_decided() const { return decided_; }

 private:
  Headers pending_;
  Headers sent_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the whole body when set (body_ is empty then)
  int status_ = 200;
  bool decided_ = false;
};

}  // namespace vorlap::http
