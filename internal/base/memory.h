// The process's own memory: pages it no longer needs handed back to the system.
#pragma once

#include <string_view>

namespace base {

// Drops this process's resident pages of `data`, a file carried inside the program (in a
// read-only segment of the executable or of a library) that has been read and is not needed
// again soon. Touched again, the pages are read back from the file, so the data stays as it
// was. Only the whole pages inside `data` are dropped. Returns false, and does nothing, unless
// `data` lies inside a loaded segment that nothing ever writes: one without write permission,
// outside the part made read-only after relocation, of an object without text relocations.
bool DropCarriedPages(std::string_view data);

}  // namespace base
