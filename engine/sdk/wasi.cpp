// Host functions that engines must not import, answered inside the module instead. The linker
// takes a definition from here only where the C library refers to it.
#include <cstdint>

#if defined(__wasi__)
// Formatted output (snprintf included) reaches for fd_seek through the standard streams; the
// runtime refuses that import. Engines have no seekable files: ESPIPE.
extern "C" int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t, int64_t, int32_t, int32_t) { return 70; }
#endif
