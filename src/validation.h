// The rules a user name and a password must meet before they are stored.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "status.h"

// The bounds of a valid user name's and a valid password's length, in bytes,
// inclusive at both ends.
inline constexpr size_t USER_MIN_LENGTH = 4;
inline constexpr size_t USER_MAX_LENGTH = 10;
inline constexpr size_t PASSWORD_MIN_LENGTH = 6;
inline constexpr size_t PASSWORD_MAX_LENGTH = 12;

// The punctuation marks a password may hold, at most one of them in all.
inline constexpr std::string_view PUNCTUATION = ".:,!?";

// Forbidden substrings of a password, matched without regard to ASCII case.
// The size comes from the rows, so there is no count to keep in step with them.
inline constexpr std::array BLACK_LIST = {
    "123", "321", "abc", "xyz", "pass", "senha", "xpto", "cenas", "alice", "bob",
};

// ZEV_OK when `user` is USER_MIN_LENGTH to USER_MAX_LENGTH lower-case ASCII
// letters; ZEV_INVALID_USER otherwise.
int zev_is_valid_user(const char *user);

// 0 when `password` has PASSWORD_MIN_LENGTH to PASSWORD_MAX_LENGTH characters
// drawn from the ASCII letters, the digits and PUNCTUATION, with at least one lower-case letter,
// one capital and one digit, at most one punctuation character, and no BLACK_LIST row in any case;
// ZEV_INVALID_PASSWORD otherwise.
int zev_is_valid_password(const char *password);
