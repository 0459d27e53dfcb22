/*
 * Holds the parts of a metric that do not depend on its kind: name storage, an optional formatter
 * and the text line. Names are packed into one buffer, inline when short and on the heap
 * otherwise. Formatters sit in a process-wide table keyed by the record's address, and a flag in
 * the record lets metrics without one skip the table and its mutex. AppendLine builds the line
 * from these parts and MarshalLines wraps it in a vector.
 */
#include "vandrel/generic_metric.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "vandrel/names.h"
#include "vandrel/value_string.h"

namespace vorlap::vandrel {

// An empty title passes, because IsValidName accepts empty text.
Error CheckMetricNames(std::string_view title, std::string_view subtitle) {
  if (!IsValidName(title) || (!subtitle.empty() && !IsValidName(subtitle))) return ErrInvalidTitle;
  return Error();
}

SpinMutex& RecordLock(const void* record) {
  static SpinMutex* const locks = new SpinMutex[64];  // never destroyed: records may be used during exit
  // Records share 64 locks, chosen by 64-byte block: address 0x1040 gives block 65 and so lock 1,
  // as does 0x40. Two records can therefore map to the same lock, and code holding one record's
  // lock must not take another's.
  return locks[(reinterpret_cast<uintptr_t>(record) >> 6) % 64];
}

MetricNames::MetricNames(std::string_view title, std::string_view subtitle) {
  char* out = inline_;
  if (title.size() + subtitle.size() <= kInline) {
    title_size_ = static_cast<uint8_t>(title.size());
    subtitle_size_ = static_cast<uint8_t>(subtitle.size());
  } else {
    // Names come from lines far shorter than 4 GiB; a longer one would not
    // fit the sizes kept.
    if (title.size() > UINT32_MAX || subtitle.size() > UINT32_MAX) throw std::length_error("metric name too long");
    heap_ = Heap{new char[title.size() + subtitle.size()], static_cast<uint32_t>(title.size()),
                 static_cast<uint32_t>(subtitle.size())};
    // Here title_size_ holds a marker instead of a length; the real lengths are in heap_.
    title_size_ = kOnHeap;
    subtitle_size_ = 0;
    out = heap_.data;
  }
  // An empty view may have a null data pointer, which memcpy does not allow even for zero bytes.
  if (!title.empty()) std::memcpy(out, title.data(), title.size());
  if (!subtitle.empty()) std::memcpy(out + title.size(), subtitle.data(), subtitle.size());
}

MetricNames::~MetricNames() {
  if (!IsInline()) delete[] heap_.data;
}

namespace {

struct FormatterTable {
  Mutex mu;
  std::unordered_map<const void*, std::shared_ptr<const Formatter>> by_record VORLAP_GUARDED_BY(mu);
};

FormatterTable& Formatters() {
  static auto* const table = new FormatterTable;  // never destroyed: records may be used during exit
  return *table;
}

}  // namespace

void SetFormatterOf(const void* record, std::shared_ptr<const Formatter> f) {
  FormatterTable& t = Formatters();
  MutexLock lock(t.mu);
  t.by_record[record] = std::move(f);
}

// The reference is used after the mutex is released. Inserting other records leaves it valid,
// since unordered_map does not move its elements on a rehash, but it ends when this record's entry
// is dropped, and replacing the formatter changes what it refers to.
const std::shared_ptr<const Formatter>& FormatterOf(const void* record) {
  static const std::shared_ptr<const Formatter> kNone;
  FormatterTable& t = Formatters();
  MutexLock lock(t.mu);
  const auto it = t.by_record.find(record);
  return it == t.by_record.end() ? kNone : it->second;
}

void DropFormatterOf(const void* record) {
  FormatterTable& t = Formatters();
  MutexLock lock(t.mu);
  t.by_record.erase(record);
}

template <typename T>
GenericMetric<T>::~GenericMetric() {
  // The table shares ownership of the formatter, so without this the entry would outlast the
  // record.
  if (has_formatter_) DropFormatterOf(this);
}

template <typename T>
const std::shared_ptr<const Formatter>& GenericMetric<T>::GetFormatter() const {
  static const std::shared_ptr<const Formatter> kNone;
  return has_formatter_ ? FormatterOf(this) : kNone;
}

template <typename T>
void GenericMetric<T>::ReplaceFormatter(std::shared_ptr<const Formatter> f) {
  has_formatter_ = true;
  SetFormatterOf(this, std::move(f));
}

template <typename T>
std::vector<std::string> GenericMetric<T>::GetIdentifier() const {
  if (names_.subtitle().empty()) return {std::string(names_.title())};
  return {std::string(names_.title()), std::string(names_.subtitle())};
}

template <typename T>
std::string GenericMetric<T>::GetTitle() const {
  const std::string_view title = names_.title();
  const std::string_view subtitle = names_.subtitle();
  if (subtitle.empty()) return std::string(title);
  std::string out;
  out.reserve(title.size() + 1 + subtitle.size());
  // IsValidName rejects commas, so in checked names the first comma is where the subtitle starts.
  out.append(title).push_back(',');
  out.append(subtitle);
  return out;
}

template <typename T>
bool GenericMetric<T>::AppendLine(std::string& out) const {
  // Value and set flag come from one call. When nothing is set, the return happens before the
  // first append and leaves `out` unchanged.
  auto [value, set] = GetValueAndSet();
  if (!set) return false;

  const std::string_view subtitle = names_.subtitle();
  if (!subtitle.empty()) out.append("multi,");
  const MetricType type = this->GetMetricType();
  const Unit unit = GetUnit();
  const UnitRate rate = GetRate();
  out.append(String(type));
  const bool numeric = type == MetricGauge || type == MetricRate;
  const bool counter = type == MetricRate;
  // The colon appears only if a unit or rate follows: a rate in kB per second gives "rate:kB/s",
  // one without a unit "rate:/s", and a gauge without a unit plain "gauge". A gauge's rate is not
  // written.
  if (numeric && (unit != NoUnit || (counter && rate != NoRate))) {
    out.push_back(':');
    out.append(String(unit));
  }
  if (counter && rate != NoRate) out.append(String(rate));

  out.push_back(' ');
  out.append(names_.title());
  if (!subtitle.empty()) out.append(",").append(subtitle);

  out.push_back(' ');
  if constexpr (std::is_same_v<T, std::string>) {
    appendValueString(out, std::string_view(value), GetFormatter().get());
  } else {
    appendValueString(out, value, GetFormatter().get());
  }
  // A zero threshold counts as none and is left out. Others are written without the metric's
  // formatter, so its precision does not apply to them.
  if (!IsZeroValue(threshold_)) {
    out.push_back(' ');
    if constexpr (std::is_same_v<T, std::string>) {
      appendValueString(out, std::string_view(threshold_), nullptr);
    } else {
      appendValueString(out, threshold_, nullptr);
    }
  }
  return true;
}

template <typename T>
std::vector<std::string> GenericMetric<T>::MarshalLines() const {
  std::string line;
  if (!AppendLine(line)) return {};
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  return lines;
}

// The member templates are defined in this source file, so a value type missing from this list
// would fail to link.
template class GenericMetric<double>;
template class GenericMetric<uint64_t>;
template class GenericMetric<std::string>;
template class GenericMetric<StateValue>;
template class GenericMetric<TimePoint>;

}  // namespace vorlap::vandrel
