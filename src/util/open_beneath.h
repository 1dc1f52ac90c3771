// Opening a file whose name came from outside the PC (a terminal) so that it
// cannot leave the working directory, whatever the directory holds: no
// absolute name, no "..", and no symbolic link that leads out of it (a link
// in a shared working directory is easy for anyone with write access there).
// Every such open goes through this one place.
#pragma once

#include <sys/types.h>

namespace zarn::util {

// Opens path relative to the working directory, as openat(2) with flags and
// mode, resolving it beneath the working directory (openat2 RESOLVE_BENEATH;
// on a kernel without openat2, the walk below). O_CLOEXEC is always added.
// -1 with errno on failure; an escape fails with EXDEV or ELOOP.
int OpenBeneath(const char* path, int flags, mode_t mode = 0);

// The fallback: one component at a time with O_NOFOLLOW, so every symbolic
// link is refused (ELOOP), and ".." or an absolute name fails with EXDEV.
int OpenBeneathByWalk(const char* path, int flags, mode_t mode = 0);

// Removes the file path names; its directories resolve as in OpenBeneath, and
// a link as the last part is removed itself, never its target. 0 or -1.
int UnlinkBeneath(const char* path);

// Whether errno of a failed OpenBeneath says that the name leads outside.
bool LeadsOutside(int err);

// Whether path resolves beneath the working directory: a path that does not
// exist yet counts as inside, one that leads out through a link does not.
bool ResolvesBeneath(const char* path);

}  // namespace zarn::util
