#!/usr/bin/env bash
# Installs what building and testing every target needs, from Debian's
# packages. As root it runs apt-get; otherwise it names what is missing.
set -eu

packages=(
  g++ cmake make python3 binutils file
  g++-multilib                                   # linux32
  g++-mingw-w64-i686 g++-mingw-w64-x86-64        # win32, win64
  qemu-user                                      # runs the linux32 build
  wine wine64                                    # runs the win64 build
  libgtest-dev libbenchmark-dev                  # unit tests, benchmarks
  clang libclang-rt-14-dev                       # sanitizers, fuzzing
  valgrind time                                  # leak checks; peak memory in the benchmarks
  groff-base dpkg unzip lintian                  # manual page and package checks
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this script as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
