// Fault injection for the library's calls into the C library. The fault test
// executable is linked with --wrap for each function named in `Call` and for
// fopen, so every call that the library's objects make to them
// arrives here first; unarmed, each wrapper passes the call on unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace fault {

// The calls that can be made to fail.
enum class Call : uint8_t { malloc, strdup, fdopen, fsync, renameat, linkat, fclose };

// Makes the nth call of `call` from now on (1 is the next one) fail with
// `error` in errno; 0 disarms. A trap fires once. A failing fclose still
// closes the stream, as a real one does.
void fail_call(Call call, int nth, int error);

// Calls of `call` that reached its wrapper since the last reset.
int calls(Call call);

// What a fopen of "/dev/urandom" opens: the device itself, nothing (the open
// fails with ENOENT), or the file `path` in place of the device.
void urandom_real();
void urandom_missing();
void urandom_from(const std::string &path);

// fopen calls that named "/dev/urandom", and fclose calls of the streams that
// they returned, since the last reset.
int urandom_opens();
int urandom_closes();

// Streams returned by the wrapped fopen or fdopen and not yet passed to fclose.
int open_streams();

// While on, openat refuses O_TMPFILE with EOPNOTSUPP, as a file system without
// nameless files does.
void refuse_nameless_files(bool on);

// Disarms every trap, restores the real device and zeroes the counters.
void reset();

} // namespace fault
