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
  body_.append(data);
}

}  // namespace vorlap::http
