#include "vandrel/clock.h"

namespace vorlap::vandrel {

namespace {
class RealClock final : public Clock {
 public:
  ClockReading Now() const override { return {std::chrono::steady_clock::now(), TimePoint::Now()}; }
};
}  // namespace

const std::shared_ptr<const Clock>& SystemClock() {
  static const auto* const clock = new std::shared_ptr<const Clock>(std::make_shared<RealClock>());
  return *clock;
}

}  // namespace vorlap::vandrel
