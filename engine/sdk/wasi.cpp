// Host functions that engines must not import, and C library functions that the interpreter runs
// slowly, answered inside the module instead. The linker takes a definition from here only where
// something refers to it.
#include <cstddef>
#include <cstdint>

#if defined(__wasi__)
// Formatted output (snprintf included) reaches for fd_seek through the standard streams; the
// runtime refuses that import. Engines have no seekable files: ESPIPE.
extern "C" int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t, int64_t, int32_t, int32_t) { return 70; }

// Copies and fills as the bulk-memory instructions, one instruction each, where the C library's
// loops cost the interpreter several instructions a byte; every string copy of an engine call
// passes here. memory.copy allows the ranges to overlap, as memmove needs. This file alone is
// compiled with the bulk-memory feature (sdk/CMakeLists.txt); the optimizer after the link is
// told of it (engine/CMakeLists.txt).
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  __builtin_memcpy(dst, src, n);
  return dst;
}
extern "C" void* memmove(void* dst, const void* src, size_t n) {
  __builtin_memmove(dst, src, n);
  return dst;
}
extern "C" void* memset(void* dst, int c, size_t n) {
  __builtin_memset(dst, c, n);
  return dst;
}

// Comparisons eight bytes at a time, for the member names and texts an engine compares.
extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, p, 8);
    __builtin_memcpy(&y, q, 8);
    if (x != y) break;  // the difference is among these eight bytes
  }
  // Then four, where the equal names and texts of a few bytes end.
  if (n >= 4) {
    uint32_t x, y;
    __builtin_memcpy(&x, p, 4);
    __builtin_memcpy(&y, q, 4);
    if (x == y) {
      n -= 4;
      p += 4;
      q += 4;
    }
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return *p - *q;
  }
  return 0;
}
#endif
