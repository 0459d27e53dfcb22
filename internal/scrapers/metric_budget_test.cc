// MetricBudget: which cap admits or stops a file's next new metric, and how
// much room is left, from the caps and the counts it was told.
#include "internal/scrapers/metric_budget.h"

#include <gtest/gtest.h>

namespace vorlap::internal::scrapers {
namespace {

using Cap = MetricBudget::Cap;

TEST(MetricBudgetTest, AdmitsWithinBothCaps) {
  struct Case {
    const char* name;
    int64_t per_file, total;
    int64_t others;  // metrics of the other stores
    int64_t held;    // metrics of the asking file's store
    Cap want;
    int64_t want_room;
  } cases[] = {
      {"empty", 3, 10, 0, 0, Cap::kNone, 3},
      {"one below the per-file cap", 3, 10, 0, 2, Cap::kNone, 1},
      {"at the per-file cap", 3, 10, 0, 3, Cap::kPerFile, 0},
      {"over the per-file cap", 3, 10, 0, 5, Cap::kPerFile, 0},
      {"others leave less than the per-file cap", 3, 10, 8, 0, Cap::kNone, 2},
      {"others fill the total", 3, 10, 10, 0, Cap::kTotal, 0},
      {"the file fills the rest of the total", 5, 10, 7, 3, Cap::kTotal, 0},
      {"both caps at once: per-file first", 3, 6, 3, 3, Cap::kPerFile, 0},
      {"total over by others", 3, 10, 12, 1, Cap::kTotal, 0},
      {"zero caps", 0, 0, 0, 0, Cap::kPerFile, 0},
      {"zero total only", 3, 0, 0, 0, Cap::kTotal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricBudget budget(c.per_file, c.total);
    budget.Account(0, c.others);
    budget.Account(0, c.held);
    EXPECT_EQ(budget.Admit(c.held), c.want);
    EXPECT_EQ(budget.Room(c.held), c.want_room);
    EXPECT_EQ(budget.used(), c.others + c.held);
  }
}

// The counts move as stores grow and (after a reset elsewhere) shrink; room
// freed by one store is room for another.
TEST(MetricBudgetTest, AccountMovesTheTotalBetweenStores) {
  MetricBudget budget(4, 6);
  budget.Account(0, 4);  // a: full
  EXPECT_EQ(budget.Admit(4), Cap::kPerFile);
  EXPECT_EQ(budget.Room(0), 2) << "b: what the total leaves";
  budget.Account(0, 2);  // b takes it
  EXPECT_EQ(budget.Admit(2), Cap::kTotal);
  budget.Account(4, 1);  // a shrinks
  EXPECT_EQ(budget.used(), 3);
  EXPECT_EQ(budget.Admit(2), Cap::kNone);
  EXPECT_EQ(budget.Room(2), 2) << "b: the per-file cap binds again";
}

}  // namespace
}  // namespace vorlap::internal::scrapers
