// MetricBlocks<Kind>: where a Store makes the records of one single-value
// kind (an implementation detail of store.h).
//
// Records are made side by side in blocks of kPerBlock, each block one
// allocation with one reference count. A record is handed out as a
// std::shared_ptr that shares its block's count (an aliasing pointer), so a
// record costs its own size: no control block and no allocator header of its
// own (a store may hold 100,000 records). A block, and every record in it,
// lives until the last pointer to any of its records is gone; records never
// move.
//
// Ownership: the object holds a share of the block being filled; each record
// handed out holds a share of its block. Not thread-safe: the Store's
// metrics mutex guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vorlap::vandrel {

template <typename Kind>
class MetricBlocks {
 public:
  // Few enough that a store's last, partly filled block of a kind wastes
  // little; many enough that the block's own header is a small share.
  static constexpr std::size_t kPerBlock = 16;

  MetricBlocks() = default;
  MetricBlocks(const MetricBlocks&) = delete;
  MetricBlocks& operator=(const MetricBlocks&) = delete;

  // A new record, constructed from `args` (the kind's constructor takes its
  // pass key first, which Kind grants this class).
  template <typename... Args>
  std::shared_ptr<Kind> Make(Args&&... args) {
    if (current_ == nullptr || current_->used == kPerBlock) current_ = std::make_shared<Block>();
    Block& block = *current_;
    Kind* record = ::new (block.At(block.used)) Kind(typename Kind::PassKey{}, std::forward<Args>(args)...);
    ++block.used;
    return std::shared_ptr<Kind>(current_, record);
  }

  // Lets go of the block being filled: later records start a new one.
  void Release() { current_.reset(); }

 private:
  struct Block {
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      for (std::size_t i = 0; i < used; ++i) std::launder(reinterpret_cast<Kind*>(At(i)))->~Kind();
    }
    void* At(std::size_t i) { return bytes + i * sizeof(Kind); }

    alignas(Kind) unsigned char bytes[kPerBlock * sizeof(Kind)];
    std::size_t used = 0;  // records made, in place order
  };

  std::shared_ptr<Block> current_;
};

}  // namespace vorlap::vandrel
