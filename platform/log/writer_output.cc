/*
 * Turns a log entry into a line of text and passes it to a writer.
 */
#include "platform/log/writer_output.h"

#include <utility>

namespace vorlap::logger {

WriterOutput::WriterOutput(std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> writer,
                           OnWriteError on_write_error)
    : formatter_(std::move(formatter)), writer_(std::move(writer)), on_write_error_(on_write_error) {}

Error WriterOutput::Fire(const Entry& entry) {
  // Runs before the lock is taken, so threads can format at once and the formatter must allow
  // that.
  Result<std::string> line = formatter_->Format(entry);
  if (!line.ok()) return line.error();
  Error err;
  {
    MutexLock lock(mu_);
    err = writer_->Write(*line);
  }
  return on_write_error_ == OnWriteError::kIgnore ? Error() : err;
}

}  // namespace vorlap::logger
