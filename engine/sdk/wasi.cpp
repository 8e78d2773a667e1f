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
// compiled with the bulk-memory feature (sdk/CMakeLists.txt), which also marks the module as
// using it for the optimizer after the link.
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
#endif
