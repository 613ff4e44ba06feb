// The guard over mapped views of files. On this platform another process may cut a file short
// while we hold views of it (no share modes stop it), and touching a view's page past the new
// end raises SIGBUS. The guard keeps a process-wide table of the views that are live; a SIGBUS
// inside one of them maps a page of zeros over the faulting page, marks the view cut and lets
// the access go on, so a reader copies zeros instead of dying, then sees the mark and treats the
// read as short. A SIGBUS anywhere else goes to the handler that was there before (or ends the
// process as it would have).
#pragma once

#include <cstddef>

namespace QevPlatform::MapGuard {

// Registers the view [p, p + size): false when the table is full (the caller maps no view then).
// Installs the handler on first use.
bool Register(const void* p, size_t size);
// Forgets the view that starts at p; the caller unmaps it after this.
void Unregister(const void* p);
// Whether the view that starts at p lost bytes to a cut since it was registered. One load of a
// process-wide count while no view was ever cut.
bool IsCut(const void* p);

} // namespace QevPlatform::MapGuard
