// The workspace as a fuzz target has it: ready for the next input, or the
// target ends, saying why. The workspace itself only reports (workspace.h).
#pragma once

#include "workspace.h"

// The workspace of a fuzz target about to run an input: made, and, with
// `put_back`, put back as made. A target that cannot have it says why, once,
// and ends here, the one place where a target stops for its workspace: with
// status 1 where the machine cannot run it (no inotify instance or watch, no
// openat2), by a trap where no directory had room for it.
Workspace &zev_target_workspace(bool put_back);
