// The one way tests capture what is logged.
//
// CaptureWriter: a log output for tests that keeps every line written to it.
// Install it with logger::SetMainOutput (or as any Writer), or hand its
// Callback() to a unit that reports through a callback (a warn hook), and
// read what was logged; lines keep what they were written with (the logger's
// lines their trailing line feed).
//
// ScopedLogCapture: the process-wide logger writing into a fresh
// CaptureWriter while it lives, at a given level, from the logger's start-up
// state, which the destructor restores. One at a time; a test fixture holds
// it as a member.
//
// Thread-safe: the logger may write from any thread while a test reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/log/logger.h"

namespace vorlap::logger::testing {

class CaptureWriter : public Writer {
 public:
  Error Write(std::string_view line) override {
    MutexLock lock(mu_);
    lines_.emplace_back(line);
    cv_.NotifyAll();
    return Error();
  }

  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }

  // Everything written, in order.
  std::string Text() const {
    MutexLock lock(mu_);
    return JoinLocked();
  }

  // Everything written since the last Take or Clear, and forgets it.
  std::string Take() {
    MutexLock lock(mu_);
    std::string text = JoinLocked();
    lines_.clear();
    return text;
  }

  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

  // How many times `needle` occurs in what was written.
  int Count(std::string_view needle) const {
    MutexLock lock(mu_);
    int n = 0;
    for (const std::string& line : lines_) {
      for (size_t pos = line.find(needle); pos != std::string::npos; pos = line.find(needle, pos + 1)) ++n;
    }
    return n;
  }

  // A callback that writes each text it is given as one line. The writer
  // must outlive every call.
  std::function<void(std::string_view)> Callback() {
    return [this](std::string_view text) { (void)Write(text); };
  }

  // Waits until a line holds `text`; returns its index, or -1 after `timeout`.
  int WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    MutexLock lock(mu_);
    int found = -1;
    // The predicate runs with the lock held.
    cv_.WaitFor(lock, timeout, [&]() VORLAP_NO_THREAD_SAFETY_ANALYSIS {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::string JoinLocked() const VORLAP_REQUIRES(mu_) {
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_ VORLAP_GUARDED_BY(mu_);
};

class ScopedLogCapture {
 public:
  // The logger is reset (ResetForTesting), set to `level`, given `formatter`
  // (nullptr: the start-up layout) and a fresh writer as its main output.
  explicit ScopedLogCapture(Level level = Level::kInfo, std::shared_ptr<const Formatter> formatter = nullptr)
      : writer_(std::make_shared<CaptureWriter>()) {
    ResetForTesting();
    SetLevel(level);
    if (formatter) SetFormatter(std::move(formatter));
    SetMainOutput(writer_);
  }
  ~ScopedLogCapture() { ResetForTesting(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureWriter* operator->() const { return writer_.get(); }
  const std::shared_ptr<CaptureWriter>& writer() const { return writer_; }

 private:
  const std::shared_ptr<CaptureWriter> writer_;
};

}  // namespace vorlap::logger::testing
