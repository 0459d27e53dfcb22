// The abstract interfaces of the metric model.
//
// Identifiable is what the store holds: every metric of every kind has a kind,
// an identifier list and a title. Metric<T> is a single-value metric of value
// type T; CompositeMetric<T> collects many values (the histogram); Counter
// counts up; Formatter says how a float is printed; Marshaler prints lines of
// the metric line format.
//
// Thread-safety is stated by each implementation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vandrel/enums.h"

namespace vorlap::vandrel {

class Identifiable {
 public:
  virtual ~Identifiable() = default;

  // A new list: [title] for a single metric, [title, subtitle] for a member
  // of a multi metric (statistics metrics: always their two items).
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // The title, or "title,subtitle" (statistics metrics: "item0 item1").
  virtual std::string GetTitle() const = 0;

  // Allocation-free views of the identifier: the first entry and the second
  // (empty when there is none). They live as long as the object; both never
  // change after creation.
  virtual std::string_view GetName() const = 0;
  virtual std::string_view GetSubtitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The lines of the metric line format that represent the object, each
  // without the check name and without a line break.
  virtual std::vector<std::string> MarshalLines() const = 0;
};

template <typename T>
class Metric : public Identifiable, public Marshaler {
 public:
  // The current value (the zero value of T until one was set).
  virtual T GetValue() const = 0;
  virtual void SetValue(T value) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  // A negative `n` is ignored.
  virtual void IncrementBy(int64_t n) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // A printf-style format for one value, e.g. "%.1f".
  virtual std::string GetFormatString() const = 0;
};

template <typename T>
class CompositeMetric : public Identifiable, public Marshaler {
 public:
  virtual void Append(T value) = 0;
  // The values still inside the window, oldest first (expired ones are
  // dropped on the way, hence mutable state behind a const call).
  virtual std::vector<T> GetValues() const = 0;
};

}  // namespace vorlap::vandrel
