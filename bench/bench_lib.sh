# Shared by the benchmark scripts that source it (whole_run.sh, folder_run.sh,
# sparse_run.sh): messages, the tools they need, loop images that are
# always taken down, and interleaved rounds timed by hyperfine.
#
# The sourcing script sets `script` (its name, for every message) first,
# and `work` (its scratch directory, or empty) before the first round.
# It installs no trap of its own for the image: it calls bench_trap, whose
# clean-up takes the image down and removes `work` however the script ends.

die() { echo "$script: $*" >&2; exit 1; }
note() { echo "$script: $*" >&2; }

# Makes sure the commands are there: as root, missing Debian packages are
# installed with apt-get; anyone else is told what to install. Arguments:
# pairs of a command and the package that holds it; the command gnu-time
# stands for GNU time at /usr/bin/time, which the shell's `time` would hide.
bench_require() {
  local pairs=("$@") missing=() index
  has() {
    if [ "$1" = gnu-time ]; then
      [ -x /usr/bin/time ] && /usr/bin/time --version 2>&1 | grep -q GNU
    else
      command -v "$1" >/dev/null
    fi
  }
  for ((index = 0; index + 1 < ${#pairs[@]}; index += 2)); do
    has "${pairs[index]}" || missing+=("${pairs[index + 1]}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    die "missing packages: ${missing[*]}; install them (Debian: sudo apt-get install ${missing[*]}) or run this as root"
  fi
  note "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
      die "apt-get could not install ${missing[*]}"
  fi
  for ((index = 0; index + 1 < ${#pairs[@]}; index += 2)); do
    has "${pairs[index]}" || die "${pairs[index]} still missing after installing ${pairs[index + 1]}"
  done
}

# A command as one line that hyperfine -N splits back into the same words:
# each word in single quotes.
quote_words() {
  local word line=""
  for word in "$@"; do line+="'${word//\'/\'\\\'\'}' "; done
  REPLY="${line% }"
}

# Sets `picked` to the names of the list (comma-separated) in the order
# of the known names, whatever order they were given in; `what` names the
# option in a refusal.
pick() {
  local given="$1" what="$2" known="$3" name
  picked=()
  for name in ${given//,/ }; do
    [[ " $known " == *" $name "* ]] || die "unknown name in $what: $name (known: $known)"
  done
  for name in $known; do
    if [[ ",$given," == *",$name,"* ]]; then picked+=("$name"); fi
  done
  [ ${#picked[@]} -gt 0 ] || die "$what is empty"
}
load_1min() { local one rest; if read -r one rest </proc/loadavg 2>/dev/null; then REPLY="$one"; else REPLY="-"; fi; }

# The loop image: set before the trap, so that the clean-up never meets an
# unset name.
loop_device=""
mount_dir=""
image_holder=""

# Brings up an XFS file system of the given MiB on a fresh image in the
# given directory, mounted on a fresh directory in `mount_dir`. On failure
# it says why on stdout and returns 1, leaving what it built for
# image_down. Direct I/O keeps the image out of the page cache of the file
# system that holds it, so that a sync reaches the disk once, as on a real
# one.
image_up() {
  local image_mib="$1" image_dir="$2" message needed
  [ "$(id -u)" -eq 0 ] || { echo "not root (loop mounts need root)"; return 1; }
  for needed in mkfs.xfs losetup mount umount mountpoint; do
    command -v "$needed" >/dev/null || { echo "$needed not found"; return 1; }
  done
  [ "$image_mib" -ge 512 ] || image_mib=512
  [ -d "$image_dir" ] && [ -w "$image_dir" ] || { echo "$image_dir is not a writable directory (give --image-dir)"; return 1; }
  [ "$(df -Pk "$image_dir" | awk 'NR == 2 { print $4 }')" -gt $((image_mib * 1024)) ] ||
    { echo "no room for a $image_mib MiB image in $image_dir (give --image-dir)"; return 1; }
  image_holder="$(mktemp -d "$image_dir/bytepatch-bench-image.XXXXXX")" || { echo "mktemp failed in $image_dir"; return 1; }
  truncate -s "${image_mib}M" "$image_holder/image" || { echo "truncate failed"; return 1; }
  message="$(mkfs.xfs -q -f "$image_holder/image" 2>&1)" || { echo "mkfs.xfs failed: $message"; return 1; }
  loop_direct="direct I/O"
  if ! loop_device="$(losetup --find --show --direct-io=on "$image_holder/image" 2>/dev/null)"; then
    loop_device=""
    loop_direct="buffered"
    message="$(losetup --find --show "$image_holder/image" 2>&1)" || { echo "losetup failed: $message"; return 1; }
    loop_device="$message"
  fi
  mount_dir="$(mktemp -d)" || { echo "mktemp failed"; return 1; }
  message="$(mount -t xfs "$loop_device" "$mount_dir" 2>&1)" || { echo "mount failed: $message"; return 1; }
  return 0
}

# Takes down whatever of the loop file system is up: unmount (retrying
# while a killed tool still lets go of its files), detach every loop device
# on the image (also one attached just as a signal came), remove the image.
image_down() {
  local failed=0 device attempt
  if [ -n "$mount_dir" ]; then
    if mountpoint -q "$mount_dir"; then
      for attempt in 1 2 3 4 5; do
        umount "$mount_dir" 2>/dev/null && break
        sleep 1
      done
      if mountpoint -q "$mount_dir"; then
        umount "$mount_dir" || { note "could not unmount $mount_dir"; failed=1; }
      fi
    fi
    if ! mountpoint -q "$mount_dir"; then rmdir "$mount_dir" || failed=1; fi
    mount_dir=""
  fi
  if [ -n "$image_holder" ]; then
    if [ -n "$loop_device" ]; then losetup -d "$loop_device" || { note "could not detach $loop_device"; failed=1; }; fi
    for device in $(losetup -n -O NAME -j "$image_holder/image" 2>/dev/null); do
      losetup -d "$device" || { note "could not detach $device"; failed=1; }
    done
    rm -rf "$image_holder" || failed=1
    image_holder=""
  fi
  loop_device=""
  return "$failed"
}

bench_clean_up() {
  local status=$?
  set +e
  trap - EXIT INT TERM HUP
  # A directory under the mount is nobody's working directory any more.
  cd /
  image_down || status=1
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}
bench_trap() {
  trap bench_clean_up EXIT
  trap 'note "interrupted"; exit 130' INT
  trap 'note "terminated"; exit 143' TERM
  trap 'note "hung up"; exit 129' HUP
}

# Whether the file system of the directory shares extents: a reflink of a
# small file there either works or it does not.
reflinks_in() {
  local probe="$1/.reflink-probe"
  printf x >"$probe" || die "cannot write in $1"
  if cp --reflink=always "$probe" "$probe.copy" 2>/dev/null; then
    rm -f "$probe" "$probe.copy" || die "cannot clean up in $1"
    return 0
  fi
  rm -f "$probe" "$probe.copy" || die "cannot clean up in $1"
  return 1
}

# The timed runs of one case: one hyperfine call per round, each taking
# tool once, in an order shifting by one each round, so that a drift of a
# shared machine falls on all of them alike; the first round warms up each
# tool once. Arguments: the case, the directory the commands run in, the
# prepare command line (quoted; it should send its complaints to
# $work/prepare.log), the prefix of each round's JSON export.
# Uses `taking` (the tools) and `runs`, and calls build_command TOOL CASE,
# which sets `command`.
bench_rounds() {
  local case="$1" cwd="$2" prepare_line="$3" prefix="$4" round turn tool count arguments
  count=${#taking[@]}
  for round in $(seq "$runs"); do
    arguments=(-N --style basic --runs 1 --prepare "$prepare_line" --export-json "$prefix.round$round.json")
    [ "$round" -ne 1 ] || arguments+=(--warmup 1)
    for turn in $(seq 0 $((count - 1))); do
      tool="${taking[$(( (turn + round - 1) % count ))]}"
      build_command "$tool" "$case"
      quote_words "${command[@]}"
      arguments+=(--command-name "$tool" "$REPLY")
    done
    if ! (cd "$cwd" && hyperfine "${arguments[@]}" </dev/null >>"$work/hyperfine.log" 2>&1); then
      tail -n 20 "$work/hyperfine.log" >&2
      # hyperfine throws away what the prepare command said; it keeps it here.
      [ ! -s "$work/prepare.log" ] || tail -n 20 "$work/prepare.log" >&2
      die "hyperfine failed in case $case, round $round"
    fi
    note "$case: round $round of $runs done"
  done
}
