/*
 * Turns a directory of spool files into metric stores that outlive each scan, and reports what
 * happened to each file. Scan lists the directory and passes each candidate to ScanFile, which
 * decides from the file's status whether to read it; ReadFresh repeats the read while the file
 * changes, and ReadFile does one pass into the store. These steps leave their results in the
 * file's Tracked record, from which Scan then fills the report row. ListStores runs last, since it
 * collects the active stores and clears their fresh marks.
 */
#include "internal/scrapers/spool_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/base/clock.h"
#include "platform/base/errno_text.h"
#include "platform/base/path.h"
#include "platform/log/logger.h"

namespace vorlap::internal::scrapers {

namespace {

// Re-reads of a file that changed while it was read.
constexpr int kMaxRereads = 3;
constexpr auto kWarnEvery = std::chrono::hours(1);

// A symbolic link to a directory has is_dir false, as links are not followed here.
struct DirEntry {
  std::string name;
  bool is_dir;
};

// The directory's entries (without "." and ".."), sorted by name.
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(fmt::format("open {}: {}", dir, ErrnoClause(errno)));
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not give the type in the listing, so it is asked for separately. An
    // entry whose status cannot be read stays in the list as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Error(fmt::format("readdirent {}: {}", dir, ErrnoClause(read_errno)));
  // readdir promises no order; sorting keeps the order of the rows, and of the files' turns at the
  // shared budget, steady between scans.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Returns a reference, so that the caller can increment the count in place.
int64_t& CountOf(ScanCounts& counts, FileScanState state) {
  switch (state) {
    case FileScanState::kRead:
      return counts.read;
    case FileScanState::kUnchanged:
      return counts.unchanged;
    case FileScanState::kOld:
      return counts.old;
    case FileScanState::kFailed:
      return counts.failed;
    case FileScanState::kStats:
      return counts.stats;
  }
  return counts.read;
}

}  // namespace

// The budget reads options_, not the parameter, which has been moved from by then. This needs
// options_ to be declared before budget_.
SpoolScanner::SpoolScanner(Options options)
    : options_(std::move(options)), budget_(options_.limits.max_metrics_per_file, options_.limits.max_metrics_total) {}

bool SpoolScanner::ShouldWarn(Tracked& t, std::string_view text) {
  const auto now = options_.clocks->Monotonic();
  for (Tracked::Warned& w : t.warned) {
    if (w.text != text) continue;
    // The hour runs from the last logged warning, not from the last time the text came up: logged
    // at 10:00, it is held back at 10:59 and logged again at 11:00.
    if (now - w.at < kWarnEvery) return false;
    w.at = now;
    return true;
  }
  t.warned.push_back({std::string(text), now});
  return true;
}

Result<ScanReport> SpoolScanner::Scan(std::stop_token stop) {
  Result<std::vector<DirEntry>> entries = ListDir(options_.directory);
  if (!entries) return entries.error();
  ScanReport report;
  // Counted after the listing succeeded, so a failed listing uses up no number.
  report.number = ++scan_number_;
  report.start_ns = SystemClocks().WallNanos();
  report.files.reserve(entries->size());

  for (const DirEntry& entry : *entries) {
    if (stop.stop_requested()) {
      VLOG_DEBUG().Msg("spool scan stopped before its end");
      // The stores are listed on this way out too, so what was read before the stop still gets
      // recorded; `completed` stays false.
      ListStores(report);
      return report;
    }
    if (entry.is_dir) continue;
    if (entry.name.ends_with(".stat")) {
      VLOG_DEBUG().Msgf("ignoring unsupported stat file {}", entry.name);
      // Shares its count with the files that hold the stats line, but gets no row.
      ++report.counts.stats;
      continue;
    }
    // `created` is true only for a name not seen before; the new SpoolFile has no store until
    // ScanFile makes one.
    auto [it, created] = files_.try_emplace(entry.name);
    Tracked& t = tracked_[entry.name];
    const bool read = ScanFile(entry.name, it->second, t, created, stop);

    ++CountOf(report.counts, t.state);
    ScanFileRow& row = report.files.emplace_back();
    row.name = entry.name;
    row.state = t.state;
    if (t.status_known) {
      // A modification time ahead of the clock is no negative age.
      row.status =
          ScanFileRow::Status{t.size, std::chrono::nanoseconds(std::max<int64_t>(0, report.start_ns - t.mtime_ns))};
    }
    row.read = read;
    // For a file not read in this scan, these are still the figures of its last read.
    row.lines_accepted = t.lines_accepted;
    row.lines_rejected = t.lines_rejected;
    row.last_rejected_line = t.last_rejected_line;
    row.last_rejected_reason = t.last_rejected_reason;
    row.last_error = t.last_error;
  }
  report.completed = true;
  ListStores(report);
  return report;
}

void SpoolScanner::ListStores(ScanReport& report) {
  report.stores.reserve(files_.size());
  // Goes through all known files, not just those listed now: a file deleted since its last read is
  // still active and stays in the report. The report gets plain pointers, which hold because
  // entries are never erased.
  for (auto& [name, file] : files_) {
    if (!file.Active) continue;
    Tracked& t = tracked_[name];
    report.stores.push_back({file.CMStore.get(), t.fresh});
    // Cleared only for a store that is reported. A file read but left inactive keeps its mark
    // until a later scan lists it.
    t.fresh = false;
  }
}

bool SpoolScanner::ScanFile(const std::string& name, SpoolFile& file, Tracked& t, bool created, std::stop_token stop) {
  if (created) {
    file.CMStore = vandrel::NewStore();
  } else if (file.Invalid) {
    // Active is not touched here, so metrics that stood before the stats line go on being reported
    // if the read left the store active.
    t.state = FileScanState::kStats;
    return false;
  } else {
    // Inactive until shown otherwise: the early returns below rely on this, and only an unchanged
    // or a read file turns it on again.
    file.Active = false;
  }

  const std::string path = CleanPath(options_.directory + "/" + name);
  struct stat st {};
  // Does not follow a symbolic link, so size and age are the link's own.
  if (::lstat(path.c_str(), &st) != 0) {
    Error err(fmt::format("lstat {}: {}", path, ErrnoClause(errno)));
    if (ShouldWarn(t, err.message())) {
      VLOG_WARN().Field("file", name).Err(err).Msg("failed to read info for check mk_agent spool file");
    }
    t.state = FileScanState::kFailed;
    t.status_known = false;
    t.last_error = err.message();
    return false;
  }
  t.status_known = true;
  t.size = static_cast<int64_t>(st.st_size);
  t.mtime_ns = TimespecNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const int64_t age = SystemClocks().WallNanos() - t.mtime_ns;
  // A file exactly at the limit is still read, and one with a modification time in the future has
  // a negative age and is never old.
  if (age > options_.ignore_age.count()) {
    VLOG_INFO().Field("file", name).Msg("skipping old check mk_agent spool file");
    t.state = FileScanState::kOld;
    return false;
  }
  // The content's identity: of the link's target for a symbolic link.
  if (t.complete_read) {
    struct stat target = st;
    // If the target of a link cannot be reached, the file goes on to the read, which reports the
    // error.
    const bool known = !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &target) == 0;
    if (known && IdentityOf(target) == *t.complete_read) {
      VLOG_DEBUG().Field("file", name).Msg("spool file unchanged since its last read - not read again");
      file.Active = true;
      t.state = FileScanState::kUnchanged;
      return false;
    }
  }
  ReadFresh(path, name, file, t, stop);
  return true;
}

void SpoolScanner::ReadFresh(const std::string& path, const std::string& name, SpoolFile& file, Tracked& t,
                             std::stop_token stop) {
  // Forgotten before the read, so any outcome but a complete one makes the next scan read the file
  // again.
  t.complete_read.reset();
  t.fresh = true;
  bool warned = false;
  ParseOutcome outcome;
  Error err;
  int64_t read_start = 0;
  // One read and up to three more, four in all. An error ends the loop at once and is not retried.
  for (int attempt = 0; attempt <= kMaxRereads; ++attempt) {
    // Taken anew for each attempt, as the settle check below must measure from the read that
    // counted.
    read_start = SystemClocks().WallNanos();
    err = ReadFile(path, name, file, t, stop, &outcome);
    if (err || !outcome.read.changed_while_read || stop.stop_requested()) break;
  }
  t.state = file.Invalid ? FileScanState::kStats : FileScanState::kRead;
  if (err) {
    if (ShouldWarn(t, err.message())) {
      VLOG_WARN().Field("file", name).Err(err).Msg("failed to parse check mk_agent spool file - skipping");
    }
    // Set even if the warning was held back, or the clearing below would drop its time and the
    // same error would be logged at every scan.
    warned = true;
    t.state = FileScanState::kFailed;
    t.last_error = err.message();
  } else if (outcome.read.changed_while_read && !stop.stop_requested()) {
    // Still being written: what was read may be torn. The store is not
    // recorded in this scan; the next scan reads the file again.
    constexpr std::string_view kChanging = "spool file kept changing while it was read - left for the next scan";
    if (ShouldWarn(t, "changing")) {
      VLOG_WARN().Field("file", name).Msg(kChanging);
    }
    file.Active = false;
    t.state = FileScanState::kFailed;
    t.last_error = std::string(kChanging);
    // Returns before the warnings are cleared, which keeps the hourly limit for a file that
    // changes scan after scan.
    return;
  }
  // The status-change time counts too, as it moves even when a program sets the modification time
  // back.
  const int64_t last_change = std::max(outcome.read.at_open.mtime_ns, outcome.read.at_open.ctime_ns);
  // A change time ahead of the clock (set so, or the clock stepped back) is
  // settled too: any later write sets the modification time to the clock's
  // "now", which differs from it, so no change can go unseen.
  const bool settled = last_change > read_start || read_start - last_change >= options_.settle_time.count();
  if (!err && outcome.Whole() && !outcome.read.changed_while_read && settled && !stop.stop_requested()) {
    t.complete_read = outcome.read.at_open;
  }
  if (!warned && !t.capped) {
    // A clean read: the file's next warning is news again.
    t.warned.clear();
  }
  if (!warned) t.last_error.clear();
  // Also reached after a read error: the lines taken in before the failure are in the store and
  // get recorded.
  file.Active = true;
}

Error SpoolScanner::ReadFile(const std::string& path, std::string_view name, SpoolFile& file, Tracked& t,
                             std::stop_token stop, ParseOutcome* outcome) {
  const SpoolLimits& limits = options_.limits;
  // Counts attempts, so a file read four times in one scan adds four.
  ++files_opened_;
  // The limit is raised to at least 1 before the cast, since a negative one would turn into a huge
  // unsigned number and lift the cap.
  Error err = parser_.Parse(path, name, *file.CMStore, budget_,
                            static_cast<uint64_t>(std::max<int64_t>(1, limits.max_bytes_per_file)), stop, outcome,
                            &t.memo);
  if (outcome->stopped_at_stats) file.Invalid = true;
  // Overwritten by each attempt, so the row shows the last pass and not a sum over the re-reads.
  t.lines_accepted = outcome->lines_accepted;
  t.lines_rejected = outcome->lines_rejected;
  t.last_rejected_line = outcome->last_rejected_line;
  t.last_rejected_reason = outcome->last_rejected_reason;

  std::string cap_text;
  switch (outcome->stopped_at_cap) {
    case MetricBudget::Cap::kPerFile:
      cap_text = fmt::format("spool_limits.max_metrics_per_file ({})", limits.max_metrics_per_file);
      break;
    case MetricBudget::Cap::kTotal:
      cap_text = fmt::format("spool_limits.max_metrics_total ({})", limits.max_metrics_total);
      break;
    case MetricBudget::Cap::kNone:
      // The byte cap is named only if no metric cap ended the read.
      if (outcome->read.byte_cap_reached) {
        cap_text = fmt::format("spool_limits.max_bytes_per_file ({})", limits.max_bytes_per_file);
      }
      break;
  }
  if (!cap_text.empty() && ShouldWarn(t, cap_text)) {
    VLOG_WARN()
        .Field("file", std::string(name))
        .Field("cap", cap_text)
        .Msg("spool file over a limit - its further lines are ignored");
  }
  // Set whether or not the warning was logged; ReadFresh looks at it before it clears the
  // warnings.
  t.capped = !cap_text.empty();
  return err;
}

}  // namespace vorlap::internal::scrapers
