#include "internal/scrapers/legacy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "internal/scrapers/export_mapping.h"
#include "platform/log/logger.h"
#include "vandrel/scraper/line_parser.h"

namespace vorlap::internal::scrapers {

namespace {

// Taken when the program starts; served by the provider installed later.
const otel::Meter& meter() {
  static const otel::Meter m = otel::GetMeter(kMeterName);
  return m;
}
[[maybe_unused]] const otel::Meter& kMeterAtStart = meter();

constexpr std::string_view kStatsLine = "<<<stats>>>";
constexpr std::string_view kHeaderLine = "<<<qv_generic_metrics>>>";

struct DirEntry {
  std::string name;
  bool is_dir;
};

// The directory's entries (without "." and ".."), sorted by name.
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(fmt::format("open {}: {}", dir, ErrnoText(errno)));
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
  if (read_errno != 0) return Error(fmt::format("readdirent {}: {}", dir, ErrnoText(read_errno)));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string IdentifierList(const vandrel::Identifiable& m) {
  return m.GetSubtitle().empty() ? fmt::format("[{}]", m.GetName())
                                 : fmt::format("[{} {}]", m.GetName(), m.GetSubtitle());
}

}  // namespace

std::string getMetricID(const vandrel::Identifiable& metric) {
  std::string id(vandrel::String(metric.GetMetricType()));
  for (const std::string& part : metric.GetIdentifier()) {
    id.push_back(',');
    id.append(part);
  }
  return id;
}

Legacy::Legacy(std::string spoolDirectory, std::string rollingStockNumber, std::chrono::nanoseconds ignoreAge)
    : spoolDirectory_(std::move(spoolDirectory)),
      ignoreAge_(ignoreAge),
      rollingStockNumber_(std::move(rollingStockNumber)) {}

std::unique_ptr<Legacy> NewLegacy(std::string spoolDirectory, std::string rollingStockNumber,
                                  std::chrono::nanoseconds ignoreAge) {
  return std::make_unique<Legacy>(std::move(spoolDirectory), std::move(rollingStockNumber), ignoreAge);
}

Error Legacy::Run(std::stop_token) {
  VLOG_INFO().Msg("starting legacy scraper for check mk_agent spool files");
  Result<std::vector<DirEntry>> entries = ListDir(spoolDirectory_);
  if (!entries) return entries.error();

  for (const DirEntry& entry : *entries) {
    if (entry.is_dir) continue;
    if (entry.name.ends_with(".stat")) {
      VLOG_DEBUG().Msgf("ignoring unsupported stat file {}", entry.name);
      continue;
    }
    auto [it, created] = stores_.try_emplace(entry.name);
    store& s = it->second;
    if (created) {
      s.CMStore = vandrel::NewStore();
    } else if (s.Invalid) {
      continue;
    } else {
      s.Active = false;
    }

    const std::string path = CleanPath(spoolDirectory_ + "/" + entry.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      VLOG_WARN()
          .Field("file", entry.name)
          .Err(Error(fmt::format("lstat {}: {}", path, ErrnoText(errno))))
          .Msg("failed to read info for check mk_agent spool file");
      continue;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
    if (age > ignoreAge_) {
      VLOG_INFO().Field("file", entry.name).Msg("skipping old check mk_agent spool file");
      continue;
    }
    if (Error err = parseFile(entry.name, s)) {
      VLOG_WARN().Field("file", entry.name).Err(err).Msg("failed to parse check mk_agent spool file - skipping");
    }
    s.Active = true;
  }

  registerMetrics();
  return Error();
}

Error Legacy::parseFile(std::string_view fileName, store& s) {
  const std::string path = CleanPath(fmt::format("{}/{}", spoolDirectory_, fileName));
  return reader_.ReadLines(
      path,
      [&](std::string_view line) {
        if (line == kStatsLine) {
          s.Invalid = true;
          return SpoolReader::Next::kStop;
        }
        if (line.empty() || line == kHeaderLine) return SpoolReader::Next::kContinue;
        if (Error err = vandrel::scraper::UnmarshalMetricsLine(line, *s.CMStore)) {
          VLOG_DEBUG().Err(err).Msgf("failed to parse metrics line: {}", line);
        }
        return SpoolReader::Next::kContinue;
      },
      [&] { VLOG_DEBUG().Msgf("parsing file {}", fileName); });
}

void Legacy::registerMetrics() {
  for (auto& [name, s] : stores_) {
    if (!s.Active) continue;
    auto& by_check = positions_[s.CMStore.get()];
    (void)s.CMStore->ForAllMetrics(
        [this, &by_check](const std::string& check, const vandrel::Store::MetricList& metrics) {
          recordMetrics(check, metrics, by_check[check]);
          return Error();
        });
  }
}

void Legacy::recordMetrics(const std::string& check, const vandrel::Store::MetricList& metrics, Positions& positions) {
  if (positions.size() < metrics.size()) positions.resize(metrics.size(), nullptr);
  for (size_t i = 0; i < metrics.size(); ++i) {
    const vandrel::Identifiable& metric = *metrics[i];
    Recorded* r = positions[i];
    if (r == nullptr || r->metric != &metric) {
      r = recordedFor(check, metric);
      positions[i] = r;
    }
    if (r == nullptr || r->slot->type == Slot::Type::kNone) continue;
    recordMetric(*r, metric);
  }
}

Legacy::Recorded* Legacy::recordedFor(const std::string& check, const vandrel::Identifiable& metric) {
  if (auto it = recorded_.find(&metric); it != recorded_.end()) return &it->second;

  // First sight of this metric object: find or make its slot.
  if (metric.GetIdentifier().empty()) {
    VLOG_WARN().Msg("metric has no identifiers - skipping");
    return nullptr;
  }
  auto& slots = metrics_[check];
  const std::string id = getMetricID(metric);
  auto slot_it = slots.find(id);
  if (slot_it == slots.end()) {
    const std::string name = fmt::format("{}_{}", check, metric.GetName());
    slot_it = slots.emplace(id, getOTelMetric(name, metric)).first;
    VLOG_DEBUG().Msgf("created metric: {}", name);
  }
  Recorded r;
  r.metric = &metric;
  r.slot = &slot_it->second;
  r.kind = static_cast<int>(metric.GetMetricType());
  r.field_name = std::string(metric.GetSubtitle().empty() ? metric.GetName() : metric.GetSubtitle());
  return &recorded_.emplace(&metric, std::move(r)).first->second;
}

uint32_t Legacy::instrumentId(bool is_int, std::string_view name) {
  // The meter returns one instrument per name (any letter case) and type.
  std::string key(is_int ? "i:" : "f:");
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return instrument_ids_.try_emplace(key, static_cast<uint32_t>(instrument_ids_.size() + 1)).first->second;
}

Legacy::Slot Legacy::getOTelMetric(const std::string& title, const vandrel::Identifiable& metric) {
  Slot slot;
  const vandrel::MetricType type = metric.GetMetricType();
  if (dynamic_cast<const vandrel::GaugeMetric*>(&metric) != nullptr) {
    Result<otel::Float64Gauge> g = meter().CreateFloat64Gauge(title, title);
    if (!g) {
      VLOG_WARN().Err(g.error()).Msgf("failed to create gauge(float64) metric {}", title);
      return slot;
    }
    slot.type = Slot::Type::kFloat;
    slot.f = *g;
    slot.instrument_id = instrumentId(false, title);
    return slot;
  }
  const bool int_kind = dynamic_cast<const vandrel::StateMetric*>(&metric) != nullptr ||
                        dynamic_cast<const vandrel::StringMetric*>(&metric) != nullptr ||
                        dynamic_cast<const vandrel::RateMetric*>(&metric) != nullptr ||
                        dynamic_cast<const vandrel::TimestampMetric*>(&metric) != nullptr;
  if (!int_kind) {
    VLOG_DEBUG().Msgf("unknown metric type {}", vandrel::String(type));
    return slot;
  }
  Result<otel::Int64Gauge> g = meter().CreateInt64Gauge(title, title);
  if (!g) {
    VLOG_WARN().Err(g.error()).Msgf("failed to create {}(int64) metric {}", vandrel::String(type), title);
    return slot;
  }
  slot.type = Slot::Type::kInt;
  slot.i = *g;
  slot.instrument_id = instrumentId(true, title);
  return slot;
}

otel::AttributeSet Legacy::getKeyValues(std::string_view name, std::string_view value,
                                        std::string_view metricType) const {
  const auto attributes = ExportAttributes(name, value, metricType, rollingStockNumber_);
  return otel::AttributeSet(std::span<const otel::Attribute>(attributes));
}

void Legacy::recordMetric(Recorded& r, const vandrel::Identifiable& metric) {
  ValueFingerprint fingerprint;
  const bool has_fingerprint = GetValueFingerprint(metric, fingerprint);
  // A value with the fingerprint recorded last time has the same text and
  // data point: only a new one is formatted.
  if (!has_fingerprint || !r.has_fingerprint || fingerprint != r.fingerprint) {
    if (!GetExportedValue(metric, exported_)) return;  // never set: nothing to report
    const std::string& text = exported_.text;
    if (r.attributes.empty() || text != r.value_text) {
      // New value text: this metric's data point moves to a new attribute set.
      otel::AttributeSet next =
          getKeyValues(r.field_name, text, vandrel::String(static_cast<vandrel::MetricType>(r.kind)));
      if (!r.attributes.empty()) {
        auto old = holders_.find(PointKey{r.slot->instrument_id, r.attributes});
        if (old != holders_.end() && --old->second <= 0) {
          holders_.erase(old);
          if (r.slot->type == Slot::Type::kFloat) {
            r.slot->f.Remove(r.attributes);
          } else {
            r.slot->i.Remove(r.attributes);
          }
        }
      }
      ++holders_[PointKey{r.slot->instrument_id, next}];
      r.attributes = std::move(next);
      r.value_text = text;
    }
    r.float_value = exported_.float_value;
    r.int_value = exported_.int_value;
    r.has_fingerprint = has_fingerprint;
    r.fingerprint = fingerprint;
  }
  VLOG_DEBUG().Msgf("recording {}: {} - {}", vandrel::String(metric.GetMetricType()), IdentifierList(metric),
                    r.value_text);
  if (r.slot->type == Slot::Type::kFloat) {
    r.slot->f.Record(r.float_value, r.attributes);
  } else {
    r.slot->i.Record(r.int_value, r.attributes);
  }
}

}  // namespace vorlap::internal::scrapers
