// ResponseWriter: what a handler uses to answer a request; ResponseRecorder,
// the buffering writer the server (and tests) hand to handlers.
//
// The status is decided once: by the first WriteHeader call, or as 200 by the
// first Write. The header fields are taken at that moment; changing Header()
// afterwards has no effect on the answer. Later WriteHeader calls are ignored.
//
// Not thread-safe: a writer belongs to the one request being handled.
#pragma once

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
};

// Buffers the whole answer in memory. An answer for which the handler decided
// nothing has the status 200, no header fields and an empty body.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // The status (200 when the handler set none).
  int status() const { return status_; }
  // The header fields as they were when the status was decided (the current
  // Header() when it was not decided yet).
  const Headers& headers() const { return decided_ ? sent_ : pending_; }
  const std::string& body() const { return body_; }
  bool status_decided() const { return decided_; }

 private:
  Headers pending_;
  Headers sent_;
  std::string body_;
  int status_ = 200;
  bool decided_ = false;
};

}  // namespace vorlap::http
