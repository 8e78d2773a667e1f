#include "base/memory.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {
namespace {

struct Range {
  uintptr_t begin, end;
  bool found = false;
};

bool HasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
    }
  }
  return false;
}

// Whether the range lies in a segment of this object that is loaded from the file, never
// writable and never relocated.
int FindReadOnly(dl_phdr_info* info, size_t, void* arg) {
  auto* r = static_cast<Range*>(arg);
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W) && from <= r->begin && r->end <= from + ph.p_filesz) inside = true;
  }
  if (!inside) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_GNU_RELRO && r->begin < from + ph.p_memsz && from < r->end) return 1;
  }
  r->found = !HasTextRelocations(info);
  return 1;
}

}  // namespace

bool DropCarriedPages(std::string_view data) {
  if (data.empty()) return false;
  Range r{reinterpret_cast<uintptr_t>(data.data()), reinterpret_cast<uintptr_t>(data.data()) + data.size()};
  dl_iterate_phdr(FindReadOnly, &r);
  if (!r.found) return false;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (r.begin + page - 1) & ~(page - 1);
  const uintptr_t last = r.end & ~(page - 1);
  // A page of a private file mapping that was never written is the file's own page: dropping it
  // loses nothing.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  return true;
}

}  // namespace base
