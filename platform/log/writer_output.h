// An output that formats each entry it takes and writes the line to a Writer.
//
// Each entry is written as one whole line in one Write call; writes through
// one WriterOutput are serialised, so lines from different threads never
// interleave. A formatting failure is always the output's error (the logger
// then reports it and later outputs miss the entry); a write failure is the
// output's error unless the output was made to ignore write failures.
//
// Owns shared references to its formatter and writer. Thread-safe.
#pragma once

#include <memory>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/logger.h"

namespace vorlap::logger {

class WriterOutput final : public Output {
 public:
  enum class OnWriteError { kReport, kIgnore };

  WriterOutput(std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> writer,
               OnWriteError on_write_error);

  Error Fire(const Entry& entry) override;

 private:
  const std::shared_ptr<const Formatter> formatter_;
  Mutex mu_;  // one whole line at a time
  const std::shared_ptr<Writer> writer_ VORLAP_GUARDED_BY(mu_);
  const OnWriteError on_write_error_;
};

}  // namespace vorlap::logger
