// EntryPool<N>: the memory of the meter's small per-point objects (a data
// point, PointNode, and the block of a short open attribute value), in
// entries of N bytes carved from blocks and reused through a free list; one
// pool per size for the process (SharedEntryPool<N>). A service holds one
// point and one value block per metric: here they cost their own size,
// without the allocator's header and its rounding.
//
// Ownership: the blocks are kept for the process's life (entries may be
// given back during exit). Thread-safe: one lock around each call.
#pragma once

#include <cstddef>
#include <new>

#include "platform/base/mutex.h"

namespace vorlap::otel::internal {

template <size_t kEntryBytes>
class EntryPool {
 public:
  void* Allocate() {
    MutexLock lock(mu_);
    if (free_ != nullptr) {
      FreeEntry* e = free_;
      free_ = e->next;
      return e;
    }
    if (next_ == end_) {
      auto* block = static_cast<char*>(::operator new(kBlockBytes));
      next_ = block;
      end_ = block + kBlockBytes / kEntryBytes * kEntryBytes;
    }
    void* e = next_;
    next_ += kEntryBytes;
    return e;
  }
  void Free(void* p) {
    MutexLock lock(mu_);
    auto* e = static_cast<FreeEntry*>(p);
    e->next = free_;
    free_ = e;
  }

 private:
  struct FreeEntry {
    FreeEntry* next;
  };
  // Entries stay 8-byte aligned: blocks are, and entries are a multiple of 8.
  static_assert(kEntryBytes % alignof(FreeEntry) == 0 && kEntryBytes >= sizeof(FreeEntry));
  static constexpr size_t kBlockBytes = 4096 - 16;  // a page with the allocator's header
  Mutex mu_;
  FreeEntry* free_ VORLAP_GUARDED_BY(mu_) = nullptr;
  char* next_ VORLAP_GUARDED_BY(mu_) = nullptr;  // the current block's first unused entry
  char* end_ VORLAP_GUARDED_BY(mu_) = nullptr;
};

// The process's pool of N-byte entries (one for every meter).
template <size_t N>
EntryPool<N>& SharedEntryPool() {
  static auto* const pool = new EntryPool<N>;  // never destroyed: entries may go during exit
  return *pool;
}

}  // namespace vorlap::otel::internal
