// TextArena: an append-only store of texts for an owner that keeps many
// short texts for its whole life (one per instrument, say): each text is
// copied into large shared blocks, so it costs its bytes only, with no
// allocation, no heap header and no string object of its own.
//
// A view returned by Add stays valid, with the same address and content,
// until the arena is destroyed; texts are never removed one by one. A text
// larger than a quarter block gets a block of its own, so little of a block
// is left unused.
//
// Ownership: owns its blocks. Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vorlap {

class TextArena {
 public:
  static constexpr size_t kBlockSize = 16 * 1024;

  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `text` kept by the arena.
  std::string_view Add(std::string_view text) {
    if (text.empty()) return {};
    char* at = nullptr;
    if (text.size() > kBlockSize / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      at = blocks_.back().get();
      // The current block (if any) stays current: move it back to the end.
      if (blocks_.size() > 1 && left_ > 0) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
    } else {
      if (text.size() > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
        left_ = kBlockSize;
      }
      at = blocks_.back().get() + (kBlockSize - left_);
      left_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    bytes_ += text.size();
    return {at, text.size()};
  }

  // Bytes of text held (not counting what the blocks leave unused).
  size_t bytes() const { return bytes_; }
  // Blocks allocated (shared ones and texts' own).
  size_t block_count() const { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;  // the last one is the current shared block while left_ > 0
  size_t left_ = 0;                              // bytes free at the end of the current block
  size_t bytes_ = 0;
};

}  // namespace vorlap
