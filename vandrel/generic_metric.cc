#include "vandrel/generic_metric.h"

#include "vandrel/names.h"
#include "vandrel/value_string.h"

namespace vorlap::vandrel {

Error CheckMetricNames(std::string_view title, std::string_view subtitle) {
  if (!IsValidName(title) || (!subtitle.empty() && !IsValidName(subtitle))) return ErrInvalidTitle;
  return Error();
}

std::mutex& RecordLock(const void* record) {
  static std::mutex* const locks = new std::mutex[64];  // never destroyed: records may be used during exit
  return locks[(reinterpret_cast<uintptr_t>(record) >> 6) % 64];
}

template <typename T>
std::vector<std::string> GenericMetric<T>::GetIdentifier() const {
  if (subtitle_.empty()) return {title_};
  return {title_, subtitle_};
}

template <typename T>
std::string GenericMetric<T>::GetTitle() const {
  if (subtitle_.empty()) return title_;
  std::string out;
  out.reserve(title_.size() + 1 + subtitle_.size());
  out.append(title_).push_back(',');
  out.append(subtitle_);
  return out;
}

template <typename T>
bool GenericMetric<T>::AppendLine(std::string& out) const {
  auto [value, set] = GetValueAndSet();
  if (!set) return false;

  if (!subtitle_.empty()) out.append("multi,");
  const MetricType type = this->GetMetricType();
  const Unit unit = GetUnit();
  const UnitRate rate = GetRate();
  out.append(String(type));
  const bool numeric = type == MetricGauge || type == MetricRate;
  const bool counter = type == MetricRate;
  if (numeric && (unit != NoUnit || (counter && rate != NoRate))) {
    out.push_back(':');
    out.append(String(unit));
  }
  if (counter && rate != NoRate) out.append(String(rate));

  out.push_back(' ');
  out.append(title_);
  if (!subtitle_.empty()) out.append(",").append(subtitle_);

  out.push_back(' ');
  if constexpr (std::is_same_v<T, std::string>) {
    appendValueString(out, std::string_view(value), formatter_.get());
  } else {
    appendValueString(out, value, formatter_.get());
  }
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

template class GenericMetric<double>;
template class GenericMetric<uint64_t>;
template class GenericMetric<std::string>;
template class GenericMetric<StateValue>;
template class GenericMetric<TimePoint>;

}  // namespace vorlap::vandrel
