// The worker runtime's part in a copy's entry. Package-private.
#pragma once

namespace workersandbox {

// A copy an origin forked: the processor it runs on (the origin keeps every processor), and its
// one thread as the only one counted, since the fork left only the thread that made it.
void SetCopyRuntime();

}  // namespace workersandbox
