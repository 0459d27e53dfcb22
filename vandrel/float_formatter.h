// FloatFormatter: the Formatter that sets how many digits after the point a
// float metric is written with; DefaultFloatFormatter (one digit) is the one
// used when a metric has none.
//
// Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class FloatFormatter final : public Formatter {
 public:
  explicit FloatFormatter(uint64_t precision) : precision(precision) {}

  // "%f" for precision 0 (six digits), else "%.<precision>f".
  std::string GetFormatString() const override;

  // Digits after the point the format prints: 6 for precision 0, else the
  // precision (capped at 1074, where a double's exact decimal ends).
  int Digits() const;

  const uint64_t precision;
};

// The process-wide default float formatter, precision 1 ("%.1f").
const std::shared_ptr<const FloatFormatter>& DefaultFloatFormatter();

}  // namespace vorlap::vandrel
