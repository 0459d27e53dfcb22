// MetricBudget: the caps on how many metrics spool files may put into their
// stores: at most `per_file` in one file's store, at most `total` in all the
// stores of the budget together. The one place that says whether a file may
// take one more new metric, and which cap stops it when it may not.
//
// The budget knows the stores only by the counts it is told: whoever fills a
// store tells the budget how the store's count moved (Account), and asks how
// much room a file holding so many metrics has left (Room, Admit). A budget
// belongs to one set of stores (the scanner keeps one for all its files; a
// one-off read of a file has one of its own).
//
// Ownership: a plain value. Thread-safety: none; one thread at a time.
#pragma once

#include <cstdint>

namespace vorlap::internal::scrapers {

class MetricBudget {
 public:
  // Which cap keeps a file from taking another metric.
  enum class Cap {
    kNone,     // neither: the metric is admitted
    kPerFile,  // the file's store holds `per_file` metrics
    kTotal,    // all the stores together hold `total` metrics
  };

  // Caps of zero or less admit nothing.
  MetricBudget(int64_t per_file, int64_t total) : per_file_(per_file), total_(total) {}

  // Whether a file whose store holds `held` metrics (already accounted) may
  // take one more new metric: kNone if so, else the cap that stops it (the
  // per-file cap when both do).
  Cap Admit(int64_t held) const {
    if (held >= per_file_) return Cap::kPerFile;
    if (used_ >= total_) return Cap::kTotal;
    return Cap::kNone;
  }

  // How many more new metrics a file whose store holds `held` (already
  // accounted) may take before a cap stops it: zero exactly when Admit does
  // not admit.
  int64_t Room(int64_t held) const {
    const int64_t room = per_file_ - held < total_ - used_ ? per_file_ - held : total_ - used_;
    return room > 0 ? room : 0;
  }

  // A store of this budget went from `before` to `after` metrics (a new
  // store starts at zero).
  void Account(int64_t before, int64_t after) { used_ += after - before; }

  // Metrics in all the stores, as accounted.
  int64_t used() const { return used_; }

 private:
  const int64_t per_file_;
  const int64_t total_;
  int64_t used_ = 0;
};

}  // namespace vorlap::internal::scrapers
