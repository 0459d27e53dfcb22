/*
 * Buffers an answer whose body is held either as one shared text or in body_.
 */
#include "platform/http/response_writer.h"

namespace vorlap::http {

void ResponseRecorder::WriteHeader(int status) {
  if (decided_) return;
  decided_ = true;
  status_ = status;
  sent_ = pending_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (!decided_) WriteHeader(200);
  if (shared_) {
    // A further piece ends the sharing: the shared text is constant, so it is copied into body_
    // before anything is appended.
    body_ = *shared_;
    shared_.reset();
  }
  body_.append(data);
}

void ResponseRecorder::WriteShared(std::shared_ptr<const std::string> data) {
  if (!decided_) WriteHeader(200);
  if (data == nullptr) return;
  if (body_.empty() && shared_ == nullptr) {
    shared_ = std::move(data);
  } else {
    Write(*data);
  }
}

}  // namespace vorlap::http
