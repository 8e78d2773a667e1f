#include "sdk/blocks.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sdk {

// Each block starts with a header of one alignment unit that holds its size class; class 0 marks
// a large block from malloc.
void* SmallBlocks::Allocate(size_t n) {
  if (n > kMaxSmall) {
    if (n > SIZE_MAX - kAlign) return nullptr;
    char* base = static_cast<char*>(std::malloc(n + kAlign));
    if (!base) return nullptr;
    *reinterpret_cast<size_t*>(base) = 0;
    return base + kAlign;
  }
  const size_t cls = n == 0 ? 1 : (n + kAlign - 1) / kAlign;
  if (Free* f = free_[cls]) {
    free_[cls] = f->next;
    return f;
  }
  const size_t size = (cls + 1) * kAlign;
  // The rest of an old chunk too short for the block stays unused.
  if (static_cast<size_t>(end_ - next_) < size && !NewChunk()) return nullptr;
  char* base = next_;
  next_ += size;
  *reinterpret_cast<size_t*>(base) = cls;
  return base + kAlign;
}

bool SmallBlocks::NewChunk() {
  char* chunk = static_cast<char*>(std::aligned_alloc(kAlign, kChunk));
  if (!chunk) return false;
#if defined(__SANITIZE_ADDRESS__)
  // Chunks are never given back: they serve as long as the engine lives.
  __lsan_ignore_object(chunk);
#endif
  ++chunks_;
  next_ = chunk;
  end_ = chunk + kChunk;
  return true;
}

void SmallBlocks::Reserve() {
  if (next_ == end_) (void)NewChunk();
}

void SmallBlocks::Release(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kAlign;
  const size_t cls = *reinterpret_cast<size_t*>(base);
  if (cls == 0) return std::free(base);
  Free* f = static_cast<Free*>(p);
  f->next = free_[cls];
  free_[cls] = f;
}

}  // namespace sdk

#if defined(__wasi__)
// The engine's operator new and delete. Over-aligned allocations keep the C library's aligned
// allocator and its free; nothing else in an engine reaches it.
namespace {

sdk::SmallBlocks blocks;
[[maybe_unused]] const bool reserved = (blocks.Reserve(), true);

void* New(size_t n) {
  void* p = blocks.Allocate(n);
  if (!p) std::abort();  // engines build without exceptions
  return p;
}

void* NewAligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(a);
  void* p = nullptr;
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) return nullptr;
  return p;
}

}  // namespace

void* operator new(size_t n) { return New(n); }
void* operator new[](size_t n) { return New(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return blocks.Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return blocks.Allocate(n); }
void operator delete(void* p) noexcept { blocks.Release(p); }
void operator delete[](void* p) noexcept { blocks.Release(p); }
void operator delete(void* p, size_t) noexcept { blocks.Release(p); }
void operator delete[](void* p, size_t) noexcept { blocks.Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { blocks.Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { blocks.Release(p); }

void* operator new(size_t n, std::align_val_t a) {
  void* p = NewAligned(n, a);
  if (!p) std::abort();
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return NewAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return NewAligned(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
