/*
 * Judges a user name or a password and answers with a single failure code for each, whichever rule
 * was broken. Length comes first, so an over-long text is turned away before its characters are
 * scanned.
 */
#include "validation.h"

#include <cstring>
#include <string_view>

#include "status.h"

namespace {

// Bytes are compared as signed characters, so 0x80..0xFF fall below every
// range and belong to no class.
constexpr bool in_range(char c, char low, char high) {
  const auto s = static_cast<signed char>(c);
  return s >= low && s <= high;
}

bool has_blacklisted_substring(const char *password) {
  for (const char *row : BLACK_LIST) {
    // Finds the row anywhere in the password: "Passw0rd" falls to "pass", and "Abcde1" to "abc".
    if (strcasestr(password, row) != nullptr) {
      return true;
    }
  }
  return false;
}

} // namespace

int zev_is_valid_user(const char *user) {
  const size_t length = strlen(user);
  if (length < USER_MIN_LENGTH || length > USER_MAX_LENGTH) {
    return ZEV_INVALID_USER;
  }
  for (const char *p = user; *p != '\0'; ++p) {
    if (!in_range(*p, 'a', 'z')) {
      return ZEV_INVALID_USER;
    }
  }
  return 0;
}

int zev_is_valid_password(const char *password) {
  const size_t length = strlen(password);
  if (length < PASSWORD_MIN_LENGTH || length > PASSWORD_MAX_LENGTH) {
    return ZEV_INVALID_PASSWORD;
  }
  if (has_blacklisted_substring(password)) {
    return ZEV_INVALID_PASSWORD;
  }
  bool lower = false, upper = false, digit = false, punctuation = false;
  for (const char *p = password; *p != '\0'; ++p) {
    if (in_range(*p, 'a', 'z')) {
      lower = true;
    } else if (in_range(*p, 'A', 'Z')) {
      upper = true;
    } else if (in_range(*p, '0', '9')) {
      digit = true;
    } else if (PUNCTUATION.find(*p) != std::string_view::npos) {
      // A second mark fails even if it repeats the first: "Ze7.a." is refused at its last dot.
      if (punctuation) {
        return ZEV_INVALID_PASSWORD;
      }
      punctuation = true;
    } else {
      return ZEV_INVALID_PASSWORD;
    }
  }
  // A mark is optional, so "Zebra7" passes without one, while "zebra7" lacks a capital and fails.
  if (!lower || !upper || !digit) {
    return ZEV_INVALID_PASSWORD;
  }
  return 0;
}
