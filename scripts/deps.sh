#!/usr/bin/env bash
# Checks for the Debian packages that building, testing and fuzzing need and
# installs the missing ones with apt-get when run as root (or with sudo).
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# libFuzzer and the sanitizers' runtime belong to one clang release.
packages=(clang "libclang-rt-$(zev_llvm_version)-dev" libbsd-dev libgtest-dev cmake make "$@")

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
