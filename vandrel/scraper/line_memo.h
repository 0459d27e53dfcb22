// LineMemo: what the line parser found at each line position of one spool
// file when it last read it, so that the next read of a line that begins the
// same way skips most of the work (UnmarshalMetricsLineAt, line_parser.h).
//
// For each position it keeps a 64-bit hash and the length of the line's head
// as written (the bytes from the check up to the end of the title or
// subtitle, after the ends were trimmed) and the stored metric that head
// named, with the kind, unit and rate it gave. The grammar reads the head
// greedily up to the first blank after the title or subtitle, so any line
// that starts with the same head followed by a blank has the same check,
// kind field, title and subtitle, passes the same checks and names the same
// metric of the same store; only the value and threshold after it remain to
// be read. A head is known by its length and hash, not by a copy: two heads
// of one position taken for each other would need equal lengths and a 64-bit
// hash collision between them.
//
// Ownership: the memo keeps plain pointers to the metrics, which the store
// owns: it belongs to one Store, which must outlive it, and must be Cleared
// whenever that store is Reset (the only way a store lets go of a metric).
// Per line it costs 24 bytes.
//
// Thread-compatible: one thread at a time (in this service, the scanner's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vandrel/enums.h"
#include "vandrel/interfaces.h"

namespace vorlap::vandrel::scraper {

class LineMemo {
 public:
  // What a head named.
  struct Found {
    Identifiable* metric = nullptr;  // owned by the store
    MetricType type = MetricUnknown;
    Unit unit = NoUnit;
    UnitRate rate = NoRate;
  };

  LineMemo() = default;
  LineMemo(LineMemo&&) = default;
  LineMemo& operator=(LineMemo&&) = default;

  // The entry at `position` when `line` starts with its head; `*head_size`
  // is then the head's length. Null when the position holds nothing or
  // `line` begins differently. Valid until the next call on the memo. The
  // caller still has to match the rest of the line.
  const Found* Find(std::size_t position, std::string_view line, std::size_t* head_size) const;

  // A hint that the line at `position` comes soon: starts loading the
  // metric its entry names into the cache (a reader asks a few lines ahead).
  // No effect on anything else.
  void Prefetch(std::size_t position) const {
    if (position < entries_.size()) __builtin_prefetch(entries_[position].metric);
  }

  // Remembers that `head` named `found` at `position` (replacing what was
  // there); `found.metric` must be a metric of the memo's store.
  void Remember(std::size_t position, std::string_view head, Found found);

  // Forgets the entry at `position`, if any.
  void Forget(std::size_t position);

  // Forgets everything.
  void Clear();

  // Gives back spare capacity once a read is done (the first read of a file
  // grows the memo a line at a time).
  void ShrinkToFit();

  // Positions that hold an entry.
  std::size_t size() const { return live_; }

 private:
  struct Entry {
    uint64_t hash = 0;               // HeadHash of the head
    Identifiable* metric = nullptr;  // owned by the store
    uint32_t length = 0;             // of the head; 0: no entry
    uint8_t type = 0;                // MetricType
    uint8_t unit = 0;                // Unit
    uint8_t rate = 0;                // UnitRate
  };
  static_assert(sizeof(Entry) == 24);

  static uint64_t HeadHash(std::string_view head);

  std::vector<Entry> entries_;  // by position
  std::size_t live_ = 0;        // entries with a head
  mutable Found found_;         // what Find returns
};

}  // namespace vorlap::vandrel::scraper
