// The rules a user name and a password must meet before they are stored.
#pragma once

#include <array>

#include "status.h"

// Forbidden substrings of a password, matched without regard to ASCII case.
// The size comes from the rows, so there is no count to keep in step with them.
inline constexpr std::array BLACK_LIST = {
    "123", "321", "abc", "xyz", "pass", "senha", "xpto", "cenas", "alice", "bob",
};

// ZEV_OK when `user` is 4 to 10 lower-case ASCII letters; ZEV_INVALID_USER
// otherwise.
int zev_is_valid_user(const char *user);

// 0 when `password` has 6 to 12 characters drawn from the ASCII letters, the
// digits and ".:,!?", with at least one lower-case letter, one capital and one
// digit, at most one punctuation character, and no BLACK_LIST row in any case;
// ZEV_INVALID_PASSWORD otherwise.
int zev_is_valid_password(const char *password);
