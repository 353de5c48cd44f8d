// What a function of the resolver, the file layer, the workspace or the
// root's layout came to, as one value: done, to be tried again, or failed at
// a step, with the errno of that step and the name the caller gave. Nothing
// of it is carried in the global errno, an out-parameter or an exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class zev_step : uint8_t {
  none,  // done: nothing failed
  again, // not done, and worth doing again: a file changed hands meanwhile
  // The file layer's, which a save or a read reports to the store:
  open,       // the name cannot be read or written: nothing was written
  write,      // writing, syncing, keeping the old file's access, or renaming failed
  changed,    // the file at the name is not the one the content was read from
  descriptor, // a /proc link to a regular file that is not the process's own output
  // The resolver's, the workspace's and the root's:
  look_up, // a name cannot be followed, or an entry not used under the rules
  make,    // a file cannot be made, written or closed
  room,    // no directory could hold the fuzz targets' workspace
  confine, // the kernel cannot keep names beneath a directory
  changes, // no inotify instance to see what an input changes
  watch,   // no inotify watch for a directory of the root
};

// Never dropped: whoever gets one looks at it.
struct [[nodiscard]] zev_result {
  zev_step step = zev_step::none;
  int error = 0;    // the errno of the step that failed; 0 when done
  std::string name; // the name the caller gave, of what failed
  std::string left; // a temporary file that a failed save could not remove, by path

  bool ok() const { return step == zev_step::none; }
};

inline zev_result zev_done() {
  return {};
}

inline zev_result zev_failed(zev_step step, int error, std::string_view name = {}) {
  return {step, error, std::string(name), {}};
}

// `result` as a failure of the step `step`, its errno and name kept: how a
// caller reports a failure of a step below as one of its own.
inline zev_result zev_as_step(zev_result result, zev_step step) {
  if (!result.ok()) {
    result.step = step;
  }
  return result;
}
