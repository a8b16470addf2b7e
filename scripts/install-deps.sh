#!/usr/bin/env bash
# Installs what building and testing every target needs, from Debian's
# packages. As root it runs apt-get; otherwise it names what is missing.
set -eu
cd "$(dirname "$0")/.."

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

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root, or: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  install "${missing[@]}"
fi

# 32-bit Wine runs the win32 build, where the kernel starts 32-bit x86
# programs itself (the probe needs python3, from the list above). Elsewhere
# it could not run, and Debian's `wine` command, which takes the 32-bit
# loader whenever it is there, would then fail for the win64 build too.
installed wine32:i386 && exit 0
if ! reason=$(python3 cmake/i386_probe.py probe); then
  echo "install-deps: wine32:i386 left out: $reason"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: wine32:i386" >&2
  echo "install-deps: run this script as root, or: sudo dpkg --add-architecture i386 &&" \
       "sudo apt-get update && sudo apt-get install wine32:i386" >&2
  exit 1
fi
echo "install-deps: installing wine32:i386"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
install wine32:i386
