// The one system call that resolves a name beneath a root, kept in a unit of
// its own that no fuzzing build instruments for coverage: how often it must
// be tried depends on what else the machine does at that moment, which no
// input decides.
#pragma once

#include <cstdint>
#include <sys/types.h>

// openat2(2) with `flags`, `mode` and `resolve`. A lookup kept beneath a root
// (RESOLVE_IN_ROOT) that the kernel refuses with EAGAIN, because a rename
// anywhere on the machine might have let a ".." escape it, is tried again, as
// the kernel asks. The descriptor, or -1 with errno set (ENOSYS on kernels
// before 5.6).
int zev_openat2(int dir, const char *name, int flags, mode_t mode, uint64_t resolve);
