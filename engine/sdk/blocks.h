// The small-block allocator behind an engine's operator new and delete. The C library's allocator
// costs the interpreter a hundred or more instructions for each allocation and each release, and
// an engine call makes dozens of small ones (texts, map nodes, events); here a small block comes
// off a free list of its size class, or off the end of a chunk, in a few. Blocks of up to
// kMaxSmall bytes are never given back to the C library, only reused for the same class: an
// engine's peak of small blocks bounds what they hold. Larger blocks go to malloc and free.
// Single-threaded, as engines are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdk {

class SmallBlocks {
 public:
  // Every block is aligned to this, as operator new promises.
  static constexpr size_t kAlign = 16;
  static constexpr size_t kMaxSmall = 512;
  static constexpr size_t kChunk = 64 * 1024;

  // nullptr when the memory runs out.
  void* Allocate(size_t n);
  // p from Allocate, or nullptr.
  void Release(void* p);

  // Takes a chunk now when there is none, so that the first small blocks need none: an engine
  // does so while it is initialized, which the build runs ahead, so that the first call of a
  // session does not grow the engine's memory (the interpreter then copies all of it).
  void Reserve();

  // Chunks taken from the C library so far, for tests.
  size_t Chunks() const { return chunks_; }

 private:
  static constexpr size_t kClasses = kMaxSmall / kAlign + 1;
  bool NewChunk();
  struct Free {
    Free* next;
  };
  Free* free_[kClasses] = {};
  char* next_ = nullptr;  // the unused end of the current chunk
  char* end_ = nullptr;
  size_t chunks_ = 0;
};

}  // namespace sdk
