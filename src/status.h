// The status codes that every operation and command returns: 0 for success, a
// small positive code for a failure. The dispatcher prints the code in the
// command's result line, so the values are the program's interface; 11 and 14
// are not used. Header-only: one list of names that every unit and every test
// shares.
#pragma once

inline constexpr int ZEV_OK = 0;
inline constexpr int ZEV_NO_STORE = 1;         // the command needs a store and none is held
inline constexpr int ZEV_STORE_HELD = 2;       // the command needs none and one is held
inline constexpr int ZEV_ADMIN_RESERVED = 3;   // "admin" may not be added or deleted
inline constexpr int ZEV_BAD_USAGE = 4;        // argument count, command word, over-long line
inline constexpr int ZEV_NO_SUCH_USER = 5;     // no entry has the name
inline constexpr int ZEV_USER_EXISTS = 6;      // an entry has the name already
inline constexpr int ZEV_INVALID_USER = 7;     // the name breaks the user-name rule
inline constexpr int ZEV_INVALID_PASSWORD = 8; // the password breaks the password rule
inline constexpr int ZEV_PASSWORD_MISMATCH = 9;
inline constexpr int ZEV_CANNOT_READ = 10; // the store file cannot be opened or read
inline constexpr int ZEV_CORRUPT_FILE = 12;
inline constexpr int ZEV_CANNOT_WRITE = 13; // the store file cannot be written
inline constexpr int ZEV_NO_SALT = 13;      // no salt could be drawn: the same code
inline constexpr int ZEV_NO_MEMORY = 15;
