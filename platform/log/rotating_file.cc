#include "platform/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "platform/base/errno_text.h"
#include "platform/base/file.h"

namespace vorlap::logger {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultLimit = 100 * kMiB;
constexpr std::string_view kCompressSuffix = ".gz";
// "2006-01-02T15-04-05.000": the time part of a backup name.
constexpr size_t kTimeLen = 23;

// The directory of `path` ("." when it has none) and its base name.
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The base name split at its last "." into name and extension.
std::pair<std::string_view, std::string_view> SplitExt(std::string_view base) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {base, {}};
  return {base.substr(0, dot), base.substr(dot)};
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Error MkdirAll(const std::string& dir) {
  Error err = MakeDirectories(dir, 0755);
  if (err && !err.Is(ErrNotADirectory)) {
    return Error::WithCause(fmt::format("can't make directories for new logfile: {}", err.message()), err);
  }
  return err;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads "YYYY-MM-DDTHH-MM-SS.mmm" (UTC) with every field in range.
std::optional<Time> ParseBackupTime(std::string_view s) {
  if (s.size() != kTimeLen) return std::nullopt;
  constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kTimeLen; ++i) {
    const char p = kPattern[i];
    if (p == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != p) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Time{days * 86400 + hour * 3600 + minute * 60 + second, millis * 1000000};
}

Time AddNanos(Time t, int64_t nanos) {
  int64_t ns = t.nsec + nanos;
  t.sec += ns / 1000000000;
  ns %= 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --t.sec;
  }
  t.nsec = static_cast<int32_t>(ns);
  return t;
}

bool Before(const Time& a, const Time& b) { return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec; }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  std::thread cleanup;
  {
    MutexLock lock(cleanup_mu_);
    stopping_ = true;
    cleanup.swap(cleanup_thread_);
  }
  cleanup_cv_.NotifyAll();
  if (cleanup.joinable()) cleanup.join();
  MutexLock lock(mu_);
  CloseFile();
}

int64_t RotatingFile::Limit() const { return options_.max_bytes > 0 ? options_.max_bytes : kDefaultLimit; }

Time RotatingFile::CurrentTime() const {
  return TimeFromUnixNanos((options_.clocks != nullptr ? *options_.clocks : SystemClocks()).WallNanos());
}

Error RotatingFile::Write(std::string_view line) {
  MutexLock lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  const int64_t limit = Limit();
  if (len > limit) return Error(fmt::format("write length {} exceeds maximum file size {}", len, limit));
  if (!fd_) {
    if (Error err = OpenExistingOrNew(line.size())) return err;
  }
  if (size_ + len > limit) {
    if (Error err = Rotate()) return err;
  }
  // After a torn line the record starts on a line of its own.
  std::string joined;
  std::string_view rest = line;
  if (torn_) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    rest = joined;
  }
  size_t written = 0;
  const Error err = WriteAll(fd_.get(), rest, &written);
  size_ += static_cast<int64_t>(written);
  // The file ends inside a line when the last byte that reached it is not a
  // line feed; nothing written leaves it as it was.
  if (written > 0) torn_ = rest[written - 1] != '\n';
  if (err) return Error(fmt::format("write {}: {}", options_.filename, err.message()));
  return Error();
}

Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestCleanup();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error(fmt::format("error getting log file info: {}", ErrnoText(errno)));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= Limit()) return Rotate();
  UniqueFd fd(::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return OpenNew();  // cannot append: start afresh as at a rotation
  fd_ = std::move(fd);
  size_ = st.st_size;
  // A file that ends inside a line (a full disk, a crash) gets the next
  // record on a line of its own.
  torn_ = false;
  if (st.st_size > 0) {
    char tail = '\n';
    if (const UniqueFd rfd(::open(options_.filename.c_str(), O_RDONLY | O_CLOEXEC)); rfd) {
      torn_ = ::pread(rfd.get(), &tail, 1, st.st_size - 1) == 1 && tail != '\n';
    }
  }
  return Error();
}

Error RotatingFile::OpenNew() {
  const auto [dir, base] = SplitPath(options_.filename);
  if (Error err = MkdirAll(dir)) return err;
  mode_t mode = 0600;
  struct stat old {};
  const bool existed = ::stat(options_.filename.c_str(), &old) == 0;
  if (existed) {
    mode = old.st_mode & 07777;
    const std::string backup = FreeBackupName();
    if (Error err = Rename(options_.filename, backup)) {
      return Error(fmt::format("can't rename log file: {}", err.message()));
    }
  }
  UniqueFd fd(::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error(fmt::format("can't open new logfile: {}", ErrnoText(errno)));
  if (existed) {
    // The new file takes the old one's mode (which the umask may have cut)
    // and owner. Failing that, the file is still usable: carry on.
    (void)::fchmod(fd.get(), mode);
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  fd_ = std::move(fd);
  size_ = 0;
  torn_ = false;
  return Error();
}

Error RotatingFile::Rotate() {
  CloseFile();
  if (Error err = OpenNew()) return err;
  RequestCleanup();
  return Error();
}

void RotatingFile::CloseFile() { fd_.Reset(); }

std::string RotatingFile::FreeBackupName() {
  // Two rotations within one millisecond would get the same name, and the
  // second rename would replace the first backup: move on by a millisecond
  // until the name is free. The directory is finite, so this ends.
  Time t = CurrentTime();
  std::string name = BackupName(options_.filename, t);
  while (PathExists(name)) {
    t = AddNanos(t, 1000000);
    name = BackupName(options_.filename, t);
  }
  return name;
}

std::string RotatingFile::BackupName(std::string_view filename, const Time& t) {
  const size_t slash = filename.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : filename.substr(0, slash + 1);
  const auto [prefix, ext] = SplitExt(filename.substr(dir.size()));
  const time_t secs = static_cast<time_t>(t.sec);
  tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{}{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", dir, prefix, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t.nsec / 1000000, ext);
}

std::optional<Time> RotatingFile::BackupTime(std::string_view filename, std::string_view name) {
  const size_t slash = filename.rfind('/');
  const auto [prefix, ext] = SplitExt(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  if (name.ends_with(kCompressSuffix)) {
    const std::string_view plain = name.substr(0, name.size() - kCompressSuffix.size());
    // "x.log.gz" is the compressed form of "x.log"; a plain backup never ends
    // in ".gz" unless the log file's own extension is ".gz".
    if (auto t = BackupTime(filename, plain)) return t;
  }
  if (name.size() != prefix.size() + 1 + kTimeLen + ext.size()) return std::nullopt;
  if (!name.starts_with(prefix) || name[prefix.size()] != '-' || !name.ends_with(ext)) return std::nullopt;
  return ParseBackupTime(name.substr(prefix.size() + 1, kTimeLen));
}

void RotatingFile::RequestCleanup() {
  MutexLock lock(cleanup_mu_);
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  cleanup_pending_ = true;
  cleanup_cv_.NotifyAll();
}

void RotatingFile::WaitForCleanup() {
  MutexLock lock(cleanup_mu_);
  cleanup_cv_.Wait(lock, [this]() VORLAP_REQUIRES(cleanup_mu_) { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingFile::CleanupLoop() {
  MutexLock lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.Wait(lock, [this]() VORLAP_REQUIRES(cleanup_mu_) { return cleanup_pending_ || stopping_; });
    if (!cleanup_pending_) break;  // stopping, nothing left to do
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.Unlock();
    CleanupOnce();
    lock.Lock();
    cleanup_running_ = false;
    cleanup_cv_.NotifyAll();
  }
}

void RotatingFile::CleanupOnce() {
  if (options_.max_backups <= 0 && options_.max_age <= std::chrono::nanoseconds::zero()) return;
  const auto [dir, base] = SplitPath(options_.filename);
  struct Backup {
    Time time;
    std::string name;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* ent = ::readdir(d)) {
    std::optional<Time> t = BackupTime(options_.filename, ent->d_name);
    if (!t) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({*t, ent->d_name});
  }
  ::closedir(d);
  // Newest first; equal times in a fixed order.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.time.sec != b.time.sec || a.time.nsec != b.time.nsec) return Before(b.time, a.time);
    return a.name > b.name;
  });

  std::vector<std::string> remove;
  std::vector<Backup> kept;
  if (options_.max_backups > 0) {
    // A backup and its ".gz" form count as one.
    std::set<std::string, std::less<>> seen;
    for (Backup& b : backups) {
      std::string_view key = b.name;
      if (key.ends_with(kCompressSuffix)) key.remove_suffix(kCompressSuffix.size());
      seen.emplace(key);
      if (seen.size() > static_cast<size_t>(options_.max_backups)) {
        remove.push_back(std::move(b.name));
      } else {
        kept.push_back(std::move(b));
      }
    }
  } else {
    kept = std::move(backups);
  }
  if (options_.max_age > std::chrono::nanoseconds::zero()) {
    const Time cutoff = AddNanos(CurrentTime(), -options_.max_age.count());
    for (Backup& b : kept) {
      if (Before(b.time, cutoff)) remove.push_back(std::move(b.name));
    }
  }
  for (const std::string& name : remove) (void)::unlink((dir + "/" + name).c_str());
}

}  // namespace vorlap::logger
