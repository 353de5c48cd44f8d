#!/usr/bin/env bash
# Checks for the Debian packages of the uses given, as scripts/packages.txt
# lists them, and installs the missing ones with apt-get when run as root (or
# with sudo); otherwise prints the apt-get line to run and fails.
#
# Usage: scripts/deps.sh USE...
#        scripts/deps.sh --list USE...   the packages, one a line; nothing installed
#   USE: a name in one of the file's section headers (build, tests, afl, ...)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
package_file="$(dirname "$0")/packages.txt"

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--list] USE..." >&2
  exit 2
fi

# The packages of every section whose header names one of the uses; a use
# that no header names is refused, so that a misspelt one installs nothing
# silently.
packages_of() {
  awk -v uses="$*" -v llvm="$(zev_llvm_version)" -v file="$package_file" '
    BEGIN { split(uses, asked, " "); for (i in asked) wanted[asked[i]] = 1 }
    /^[ \t]*(#|$)/ { next }
    /^\[/ {
      gsub(/\[|\]/, " ")
      taken = 0
      for (i = 1; i <= NF; i++) { named[$i] = 1; if ($i in wanted) taken = 1 }
      next
    }
    taken { gsub(/@LLVM@/, llvm, $1); print $1 }
    END {
      for (use in wanted) if (!(use in named)) {
        printf "zev: no use \"%s\" in %s\n", use, file > "/dev/stderr"
        exit 2
      }
    }' "$package_file"
}

listed="$(packages_of "$@")" || exit 2
packages=()
[ -z "$listed" ] || mapfile -t packages <<<"$listed"
if [ "$list_only" -eq 1 ]; then
  printf '%s\n' ${packages[@]+"${packages[@]}"}
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt=(apt-get)
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  apt=(sudo apt-get)
else
  echo "zev: missing packages: ${missing[*]}" >&2
  echo "zev: install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "zev: installing ${missing[*]}" >&2
"${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
