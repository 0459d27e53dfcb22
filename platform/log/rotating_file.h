// A size-rotated log file with timestamped backups and background clean-up.
//
// RotatingFile is a Writer that appends lines to one file. The file is opened
// at the first write, not before. When a write would take the file past its
// size limit, the file is closed, renamed to a backup named after the current
// UTC time ("app.log" -> "app-2024-12-06T08-02-06.040.log"), and a new empty
// file takes its place with the old file's mode and owner. A new file (and its
// missing directories, mode 0755) is created with mode 0600.
//
// Backups are the files of the log's directory named like that (also with
// ".gz" appended) whose time can be read back. After the first open and after
// every rotation a clean-up runs on the writer's own background thread: all
// but the `max_backups` newest are deleted, then those older than `max_age`.
// Nothing is compressed.
//
// Thread-safe: writes and rotation are serialised by the writer's lock; the
// clean-up thread touches only backups. Destroying the writer finishes a
// pending clean-up, joins the clean-up thread and closes the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/time.h"
#include "platform/log/logger.h"

namespace vorlap::logger {

class RotatingFile final : public Writer {
 public:
  struct Options {
    std::string filename;  // path of the log file
    // Size limit in bytes; 0 means 100 MiB. A line longer than the limit is
    // never written.
    int64_t max_bytes = 0;
    // Backups kept (0 keeps all); backups older than max_age are deleted (a
    // zero age keeps them).
    int max_backups = 3;
    std::chrono::nanoseconds max_age = std::chrono::hours(24);
    // The clock for backup names and the age limit (its wall clock; not
    // owned, outlives the writer); SystemClocks() when null.
    const Clocks* clocks = nullptr;
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `line` in one piece, opening or rotating the file first as
  // needed. Error: the line is longer than the limit, or the file could not
  // be opened, rotated or written; the next write tries again. When a write
  // failed part-way (a full disk), or the existing file ends inside a line,
  // the next line written is preceded by a line feed, so that no record is
  // fused with a torn one.
  Error Write(std::string_view line) override VORLAP_EXCLUDES(mu_);

  // Blocks until no clean-up is pending or running: afterwards the
  // directory holds only the backups the limits keep.
  void WaitForCleanup() VORLAP_EXCLUDES(cleanup_mu_);

  // The backup name of `filename` for the UTC time `t`.
  static std::string BackupName(std::string_view filename, const Time& t);
  // The time in a backup's base name (`name`, optionally ending in ".gz") of
  // the log file `filename`; nullopt when `name` is not such a backup.
  static std::optional<Time> BackupTime(std::string_view filename, std::string_view name);

 private:
  int64_t Limit() const;
  Time CurrentTime() const;
  Error OpenExistingOrNew(size_t write_len) VORLAP_REQUIRES(mu_);
  Error OpenNew() VORLAP_REQUIRES(mu_);
  Error Rotate() VORLAP_REQUIRES(mu_);
  void CloseFile() VORLAP_REQUIRES(mu_);
  std::string FreeBackupName() VORLAP_REQUIRES(mu_);

  // Clean-up: requests a run (starting the thread at the first request).
  void RequestCleanup() VORLAP_EXCLUDES(cleanup_mu_);
  void CleanupLoop() VORLAP_EXCLUDES(cleanup_mu_);
  // Touches only backup files: no lock.
  void CleanupOnce();

  const Options options_;

  Mutex mu_;  // writes and rotation
  UniqueFd fd_ VORLAP_GUARDED_BY(mu_);
  int64_t size_ VORLAP_GUARDED_BY(mu_) = 0;
  bool torn_ VORLAP_GUARDED_BY(mu_) = false;  // the file ends inside a line (a write failed part-way)

  Mutex cleanup_mu_;
  CondVar cleanup_cv_;  // a clean-up was requested or ended, or the writer is stopping
  bool cleanup_pending_ VORLAP_GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ VORLAP_GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ VORLAP_GUARDED_BY(cleanup_mu_) = false;
  std::thread cleanup_thread_ VORLAP_GUARDED_BY(cleanup_mu_);
};

}  // namespace vorlap::logger
