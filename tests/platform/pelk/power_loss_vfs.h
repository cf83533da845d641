// A power cut for the SQLite store's tests: an SQLite VFS over the default one that
// remembers, for every file written through it, what the file held when it was last synced,
// and at a chosen write or sync puts every file back to that and ends the process at once.
// That is what a power loss leaves on a disk that keeps exactly what was synced (a disk may
// keep more, never less), the model of SQLite's own crash tests. Files made and never synced
// go away; the shared-memory index goes (it lives in memory); deleting or renaming a file
// counts as done at once.
//
// For a child process only: install() makes the shim the default VFS of the process, and the
// cut ends the process with CUT_EXIT without running any destructor.
#ifndef TESTS_PLATFORM_PELK_POWER_LOSS_VFS_H
#define TESTS_PLATFORM_PELK_POWER_LOSS_VFS_H

namespace power_loss {

constexpr int CUT_EXIT = 42;

// Registers the shim as the default VFS of this process (once).
void install();
// Cuts the power at the events-th write, truncation or sync from now (the event does not
// happen); 0 never cuts.
void arm(long events);
// The writes, truncations and syncs seen so far.
long events();

}  // namespace power_loss

#endif
