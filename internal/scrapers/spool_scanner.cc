#include "internal/scrapers/spool_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/base/errno_text.h"
#include "platform/base/path.h"
#include "platform/log/logger.h"
#include "vandrel/scraper/line_parser.h"

namespace vorlap::internal::scrapers {

namespace {

// How often a reading file looks at the stop token.
constexpr uint64_t kStopCheckLines = 4096;
// Re-reads of a file that changed while it was read.
constexpr int kMaxRereads = 3;
constexpr auto kWarnEvery = std::chrono::hours(1);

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
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Error(fmt::format("readdirent {}: {}", dir, ErrnoClause(read_errno)));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

int64_t RealtimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

SpoolScanner::SpoolScanner(Options options) : options_(std::move(options)), probe_(vandrel::NewStore()) {}

bool SpoolScanner::ShouldWarn(SpoolFile& file, std::string_view text) {
  const auto now = options_.now();
  for (SpoolFile::Warned& w : file.warned) {
    if (w.text != text) continue;
    if (now - w.at < kWarnEvery) return false;
    w.at = now;
    return true;
  }
  file.warned.push_back({std::string(text), now});
  return true;
}

Error SpoolScanner::Scan(std::stop_token stop) {
  Result<std::vector<DirEntry>> entries = ListDir(options_.directory);
  if (!entries) return entries.error();
  ++scan_number_;
  scan_start_ns_ = RealtimeNanos();
  scan_completed_ = false;
  scan_counts_ = ScanCounts{};
  listed_.clear();

  for (const DirEntry& entry : *entries) {
    if (stop.stop_requested()) {
      VLOG_DEBUG().Msg("spool scan stopped before its end");
      return Error();
    }
    if (entry.is_dir) continue;
    if (entry.name.ends_with(".stat")) {
      VLOG_DEBUG().Msgf("ignoring unsupported stat file {}", entry.name);
      ++scan_counts_.stats;
      continue;
    }
    auto [it, created] = files_.try_emplace(entry.name);
    SpoolFile& file = it->second;
    file.listed_in_scan = scan_number_;
    listed_.push_back(&*it);
    file.read_in_scan = false;
    if (created) {
      file.CMStore = vandrel::NewStore();
    } else if (file.Invalid) {
      file.state = FileScanState::kStats;
      ++scan_counts_.stats;
      continue;
    } else {
      file.Active = false;
    }

    const std::string path = CleanPath(options_.directory + "/" + entry.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      Error err(fmt::format("lstat {}: {}", path, ErrnoClause(errno)));
      if (ShouldWarn(file, err.message())) {
        VLOG_WARN().Field("file", entry.name).Err(err).Msg("failed to read info for check mk_agent spool file");
      }
      file.state = FileScanState::kFailed;
      file.status_known = false;
      file.last_error = err.message();
      ++scan_counts_.failed;
      continue;
    }
    file.status_known = true;
    file.size = static_cast<int64_t>(st.st_size);
    file.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const int64_t age = RealtimeNanos() - file.mtime_ns;
    if (age > options_.ignore_age.count()) {
      VLOG_INFO().Field("file", entry.name).Msg("skipping old check mk_agent spool file");
      file.state = FileScanState::kOld;
      ++scan_counts_.old;
      continue;
    }
    // The content's identity: of the link's target for a symbolic link.
    if (file.complete) {
      struct stat target = st;
      const bool known = !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &target) == 0;
      if (known && IdentityOf(target) == file.last_read) {
        VLOG_DEBUG().Field("file", entry.name).Msg("spool file unchanged since its last read - not read again");
        file.Active = true;
        file.state = FileScanState::kUnchanged;
        ++scan_counts_.unchanged;
        continue;
      }
    }
    ReadFresh(path, entry.name, file, stop);
    file.read_in_scan = true;
    if (file.state == FileScanState::kFailed) {
      ++scan_counts_.failed;
    } else if (file.state == FileScanState::kStats) {
      ++scan_counts_.stats;
    } else {
      ++scan_counts_.read;
    }
  }
  scan_completed_ = true;
  return Error();
}

void SpoolScanner::ReadFresh(const std::string& path, const std::string& name, SpoolFile& file, std::stop_token stop) {
  file.complete = false;
  file.fresh = true;
  bool warned = false;
  ReadOutcome outcome;
  Error err;
  int64_t read_start = 0;
  for (int attempt = 0; attempt <= kMaxRereads; ++attempt) {
    read_start = RealtimeNanos();
    err = ReadFile(path, name, file, stop, &outcome);
    if (err || !outcome.changed_while_read || stop.stop_requested()) break;
  }
  file.state = file.Invalid ? FileScanState::kStats : FileScanState::kRead;
  if (err) {
    if (ShouldWarn(file, err.message())) {
      VLOG_WARN().Field("file", name).Err(err).Msg("failed to parse check mk_agent spool file - skipping");
    }
    warned = true;
    file.state = FileScanState::kFailed;
    file.last_error = err.message();
  } else if (outcome.changed_while_read && !stop.stop_requested()) {
    // Still being written: what was read may be torn. The store is not
    // recorded in this scan; the next scan reads the file again.
    constexpr std::string_view kChanging = "spool file kept changing while it was read - left for the next scan";
    if (ShouldWarn(file, "changing")) {
      VLOG_WARN().Field("file", name).Msg(kChanging);
    }
    file.Active = false;
    file.state = FileScanState::kFailed;
    file.last_error = std::string(kChanging);
    return;
  }
  const int64_t last_change = std::max(outcome.at_open.mtime_ns, outcome.at_open.ctime_ns);
  // A change time ahead of the clock (set so, or the clock stepped back) is
  // settled too: any later write sets the modification time to the clock's
  // "now", which differs from it, so no change can go unseen.
  const bool settled = last_change > read_start || read_start - last_change >= options_.settle_time.count();
  const bool whole = outcome.reached_end || outcome.stopped || outcome.byte_cap_reached;
  if (!err && whole && !outcome.changed_while_read && settled && !stop.stop_requested()) {
    file.complete = true;
    file.last_read = outcome.at_open;
  }
  if (!warned && !file.capped) {
    // A clean read: the file's next warning is news again.
    file.warned.clear();
  }
  if (!warned) file.last_error.clear();
  file.Active = true;
}

Error SpoolScanner::ReadFile(const std::string& path, std::string_view name, SpoolFile& file, std::stop_token stop,
                             ReadOutcome* outcome) {
  const SpoolLimits& limits = options_.limits;
  vandrel::Store& store = *file.CMStore;
  int64_t count = static_cast<int64_t>(store.MetricCount());
  const int64_t others = total_metrics_ - file.metric_count;
  const int64_t cap = std::max<int64_t>(0, std::min(limits.max_metrics_per_file, limits.max_metrics_total - others));
  // Each line adds at most one metric: this many lines need no count.
  int64_t unchecked = cap - count;
  uint64_t lines = 0;
  bool capped = false;
  file.lines_accepted = 0;
  file.lines_rejected = 0;

  ReadOptions read_options;
  read_options.max_bytes = static_cast<uint64_t>(std::max<int64_t>(1, limits.max_bytes_per_file));
  ++files_opened_;
  Error err = reader_.ReadLines(
      path,
      [&](std::string_view line) {
        if (++lines % kStopCheckLines == 0 && stop.stop_requested()) return SpoolReader::Next::kStop;
        switch (ClassifySpoolLine(line)) {
          case SpoolLine::kStats:
            file.Invalid = true;
            return SpoolReader::Next::kStop;
          case SpoolLine::kHeader:
          case SpoolLine::kEmpty:
            return SpoolReader::Next::kContinue;
          case SpoolLine::kMetric:
            break;
        }
        if (unchecked <= 0) {
          count = static_cast<int64_t>(store.MetricCount());
          unchecked = cap - count;
          if (unchecked <= 0) {
            // At the cap: only lines about metrics the store already has.
            probe_->Reset();
            if (vandrel::scraper::UnmarshalMetricsLine(line, *probe_)) {
              ++file.lines_rejected;
              return SpoolReader::Next::kContinue;
            }
            bool known = true;
            (void)probe_->ForEachMetric([&](const std::string& check, const std::shared_ptr<vandrel::Identifiable>& m) {
              const std::vector<std::string> ids = m->GetIdentifier();
              std::vector<std::string_view> views(ids.begin(), ids.end());
              known = known && store.FindMetric(check, m->GetMetricType(), views).metric != nullptr;
              return Error();
            });
            if (!known) {
              capped = true;
              return SpoolReader::Next::kStop;
            }
          }
        }
        --unchecked;
        if (Error line_err = vandrel::scraper::UnmarshalMetricsLine(line, store)) {
          ++file.lines_rejected;
          VLOG_DEBUG().Err(line_err).Msgf("failed to parse metrics line: {}", line);
        } else {
          ++file.lines_accepted;
        }
        return SpoolReader::Next::kContinue;
      },
      [&] { VLOG_DEBUG().Msgf("parsing file {}", name); }, read_options, outcome);

  const int64_t after = static_cast<int64_t>(store.MetricCount());
  total_metrics_ += after - file.metric_count;
  file.metric_count = after;

  std::string cap_text;
  if (capped) {
    cap_text = after >= limits.max_metrics_per_file
                   ? fmt::format("spool_limits.max_metrics_per_file ({})", limits.max_metrics_per_file)
                   : fmt::format("spool_limits.max_metrics_total ({})", limits.max_metrics_total);
  } else if (outcome->byte_cap_reached) {
    cap_text = fmt::format("spool_limits.max_bytes_per_file ({})", limits.max_bytes_per_file);
  }
  if (!cap_text.empty() && ShouldWarn(file, cap_text)) {
    VLOG_WARN()
        .Field("file", std::string(name))
        .Field("cap", cap_text)
        .Msg("spool file over a limit - its further lines are ignored");
  }
  file.capped = !cap_text.empty();
  // Stopped for the stop token: the read is not whole.
  if (outcome->stopped && !file.Invalid && !capped) outcome->stopped = false;
  return err;
}

}  // namespace vorlap::internal::scrapers
