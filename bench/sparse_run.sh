#!/usr/bin/env bash
# A large sparse file edited by bytepatch, against what such an edit cannot
# cost less than: a read of the file's data ranges alone, and the least safe
# edit (a reflink copy for the backup, then the writes, no sync), and
# against a read of the whole file, holes included, which is what a tool
# that knows nothing of holes pays. The yardsticks are sparse_yardsticks
# (bench/sparse_yardsticks.cpp).
#
# The file (16 GiB by default) holds its data (64 MiB) in four extents:
# one at the start, one across offset 2^32, one between, one at the end;
# the rest is holes. The find string ".mbm" is planted three times: after
# the signature FF 2A 01 00 (so bytepatch asks nothing), straddling 2^32,
# and at the very end. A program that refuses the file (one that takes
# nothing of 4 GiB or more) sits out, with its exit status and message.
#
# On an XFS image that this script makes, mounts and always takes down
# (root only), since XFS both keeps holes and shares extents; on tmpfs for
# a quick check of the script (no reflinks there, so the least safe edit
# sits out). Rounds are interleaved as in whole_run.sh: each round is one
# hyperfine call running every tool once, the order shifting each round,
# the pristine file put back before every run, outside the timing. Outside
# the timing too: one run of each tool under GNU time for its peak resident
# size, whose result is checked (the file edited, the backup equal to the
# original, both with their holes).
set -eu
export LC_ALL=C
script=sparse_run.sh

usage() {
  cat <<'EOF'
usage: sparse_run.sh [options]
  --size-gib N      size of the sparse file in GiB, at least 5 (default 16)
  --data-mib N      data in it, in MiB, a multiple of 4: four extents (default 64)
  --runs N          timed runs of every tool, one per round (default 5)
  --bytepatch PATH  program to measure (default build/linux64/bytepatch)
  --yardsticks PATH the yardstick program (default build/linux64/bench/sparse_yardsticks)
  --fs NAME         xfs (default; needs root, losetup, mkfs.xfs) or tmpfs (a quick check)
  --dir DIR         tmpfs directory for the pristine file and the tmpfs runs (default /dev/shm)
  --image-dir DIR   where the XFS image goes (default /var/tmp)
  --tsv FILE        also write every figure to FILE, one tab-separated line per tool
Needs python3, hyperfine, GNU time and, for xfs, mkfs.xfs (Debian packages
hyperfine, time, xfsprogs; installed with apt-get when missing and run as
root).
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
size_gib=16
data_mib=64
runs=5
bytepatch="$root/build/linux64/bytepatch"
yardsticks="$root/build/linux64/bench/sparse_yardsticks"
fs=xfs
dir=/dev/shm
image_dir=/var/tmp
tsv=""
work=""
# shellcheck source=bench_lib.sh
. "$root/bench/bench_lib.sh" || { echo "$script: cannot read $root/bench/bench_lib.sh" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --size-gib|--data-mib|--runs|--bytepatch|--yardsticks|--fs|--dir|--image-dir|--tsv)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --size-gib) size_gib="$2" ;;
        --data-mib) data_mib="$2" ;;
        --runs) runs="$2" ;;
        --bytepatch) bytepatch="$2" ;;
        --yardsticks) yardsticks="$2" ;;
        --fs) fs="$2" ;;
        --dir) dir="$2" ;;
        --image-dir) image_dir="$2" ;;
        --tsv) tsv="$2" ;;
      esac
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

[[ "$size_gib" =~ ^[1-9][0-9]*$ ]] && [ "$size_gib" -ge 5 ] || die "--size-gib takes a whole number, at least 5"
[[ "$data_mib" =~ ^[1-9][0-9]*$ ]] && [ $((data_mib % 4)) -eq 0 ] || die "--data-mib takes a positive multiple of 4"
[ "$data_mib" -le $((size_gib * 64)) ] || die "--data-mib must leave most of the file to holes"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive whole number"
case "$fs" in xfs|tmpfs) ;; *) die "--fs takes xfs or tmpfs" ;; esac
[ -x "$bytepatch" ] || die "no program at $bytepatch (build it, or give --bytepatch)"
[ -x "$yardsticks" ] || die "no yardstick program at $yardsticks (build the benchmarks, or give --yardsticks)"
command -v python3 >/dev/null || die "python3 is needed to make the input and sum up the runs"
python="$(python3 -c 'import sys; print(sys.executable)')" || die "python3 does not run"
bytepatch="$(cd "$(dirname "$bytepatch")" && pwd)/$(basename "$bytepatch")"
yardsticks="$(cd "$(dirname "$yardsticks")" && pwd)/$(basename "$yardsticks")"
tsv_arguments=()
if [ -n "$tsv" ]; then
  printf 'fs\ttool\truns\tmedian_s\tmin_s\tmax_s\tspread_pct\tratio_to_data_read\tcpu_median_s\tpeak_rss_kib\n' >"$tsv" ||
    die "cannot write $tsv"
  tsv_arguments=(--tsv "$(cd "$(dirname "$tsv")" && pwd)/$(basename "$tsv")")
fi

if [ "$fs" = xfs ]; then
  bench_require hyperfine hyperfine gnu-time time mkfs.xfs xfsprogs
else
  bench_require hyperfine hyperfine gnu-time time
fi

[ -d "$dir" ] && [ -w "$dir" ] || die "$dir is not a writable directory; give --dir"
dir_type="$(stat -f -c %T "$dir")" || die "cannot tell the file system of $dir"
[ "$fs" = xfs ] || [ "$dir_type" = tmpfs ] || die "$dir is $dir_type, not tmpfs; give --dir"
[ "$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')" -gt $((data_mib * 4 * 1024)) ] ||
  die "no room for $((data_mib * 4)) MiB in $dir; give --dir or --data-mib"

bench_trap
work="$(mktemp -d "$dir/bytepatch-sparse.XXXXXX")" || die "mktemp failed in $dir"
mkdir "$work/rounds" || die "cannot make $work/rounds"

size=$((size_gib << 30))
# The pristine file and the one an edit must leave, both sparse, and the
# offsets of the occurrences. The data is random, with no ".m" by chance
# and no '.' right before a planted ".mbm".
"$python" - "$work" "$size" "$((data_mib << 20))" <<'EOF' || die "could not make the input"
import random, sys
where, size, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
extent = data // 4
straddle = 1 << 32
starts = [0, straddle - extent // 2, 0, size - extent]
starts[2] = ((starts[1] + extent + starts[3]) // 2) >> 20 << 20
for before, after in zip(starts, starts[1:]):
    if before + extent > after:
        sys.exit("the file is too small for its four extents")
spots = [4, straddle - 2, size - 4]
generator = random.Random(1)
with open(where + "/pristine", "wb") as pristine, open(where + "/expected", "wb") as expected:
    for start in starts:
        chunk = bytearray(generator.randbytes(extent).replace(b".m", b".\xed"))
        if start == 0:
            chunk[0:4] = b"\xff\x2a\x01\x00"
        for out, text in ((pristine, b".mbm"), (expected, b".png")):
            piece = bytearray(chunk)
            for spot in spots:
                if start <= spot < start + extent:
                    at = spot - start
                    if at > 4 and piece[at - 1] == ord("."):
                        piece[at - 1] = ord("-")
                    piece[at:at + 4] = text
            out.seek(start)
            out.write(piece)
    pristine.truncate(size)
    expected.truncate(size)
with open(where + "/offsets", "w") as out:
    out.write(" ".join(str(spot) for spot in spots) + "\n")
EOF
read -r -a offsets <"$work/offsets" || die "cannot read the offsets"

if [ "$fs" = xfs ]; then
  if ! image_up $((data_mib * 4 + 256)) "$image_dir" >"$work/reason"; then
    image_down || die "could not take down the xfs image"
    die "cannot bring up an xfs image: $(cat "$work/reason")"
  fi
  run_dir="$mount_dir/run"
  where="$mount_dir, on $loop_device ($loop_direct) backed by $image_dir ($(stat -f -c %T "$image_dir"))"
  flush=yes
else
  run_dir="$work/run"
  where="$dir"
  flush=no
fi
mkdir "$run_dir" || die "cannot make $run_dir"
target="$run_dir/file"

# Puts the pristine file back, holes as holes, with no backup and nothing
# of an earlier tool left; on the image it is synced, so that its
# write-back does not fall into the timed run. hyperfine runs it before
# every run, warm-up included.
cat >"$work/restore.sh" <<'EOF'
set -eu
run_dir="$1" pristine="$2" flush="$3"
exec 2>>"$(dirname "$0")/prepare.log"
rm -f "$run_dir/file" "$run_dir/file.bak"
shopt -s nullglob dotglob
left=("$run_dir"/*)
[ ${#left[@]} -eq 0 ] || { echo "a tool left ${left[*]} behind" >&2; exit 1; }
cp --sparse=always --reflink=never "$pristine" "$run_dir/file"
[ "$flush" = no ] || sync -f "$run_dir/file"
EOF
prepare=(bash "$work/restore.sh" "$run_dir" "$work/pristine" "$flush")
restore() { "${prepare[@]}" || die "could not put the pristine file back in $run_dir"; }

digest_of() { REPLY="$("$yardsticks" digest "$1")" || die "could not take the digest of $1"; }
restore
digest_of "$target"; restored="$REPLY"
read -r _ restored_allocated _ <<<"$restored"
digest_of "$work/pristine"; pristine_digest="${REPLY##* }"
digest_of "$work/expected"; expected_digest="${REPLY##* }"
[ "${restored##* }" = "$pristine_digest" ] || die "the restored file differs from the pristine one"

tools=(bytepatch data clone whole)
build_command() {
  case "$1" in
    bytepatch) command=("$bytepatch" "$target") ;;
    data) command=("$yardsticks" data "$target") ;;
    whole) command=("$yardsticks" whole "$target") ;;
    clone) command=("$yardsticks" clone-edit "$target" .png "${offsets[@]}") ;;
  esac
}

# Checks what an edit left: the file holds the edit, the backup the
# original, and neither of them its holes filled. Sets `left` to the data
# bytes of the file and of the backup.
check_edit() {
  local tool="$1" file_size file_allocated file_digest bak_size bak_allocated bak_digest
  [ -f "$target.bak" ] || die "$tool left no backup"
  digest_of "$target"
  read -r file_size file_allocated file_digest <<<"$REPLY"
  digest_of "$target.bak"
  read -r bak_size bak_allocated bak_digest <<<"$REPLY"
  [ "$file_size" -eq "$size" ] && [ "$bak_size" -eq "$size" ] || die "$tool changed the size of the file or its backup"
  [ "$file_digest" = "$expected_digest" ] || die "$tool wrote the wrong bytes"
  [ "$bak_digest" = "$pristine_digest" ] || die "$tool left a backup that differs from the original"
  # A copy that fills the holes is what this case is here to show up, and
  # stops the script; a few blocks of zeros at the edges of the data ranges
  # are only said.
  [ "$file_allocated" -le $((restored_allocated * 2)) ] || die "$tool filled the holes of the file ($file_allocated bytes of data)"
  [ "$bak_allocated" -le $((restored_allocated * 2)) ] || die "$tool filled the holes of the backup ($bak_allocated bytes of data)"
  left="$file_allocated/$bak_allocated"
  if [ "$file_allocated" -gt "$restored_allocated" ] || [ "$bak_allocated" -gt "$restored_allocated" ]; then
    left+=" (more than the original: some of its holes were written as zeros)"
  fi
}

: >"$work/peak"
: >"$work/notes"
taking=()
echo "sparse file: ${size_gib} GiB holding ${data_mib} MiB of data in four extents, '.mbm' -> '.png' at ${offsets[*]}"
echo "on $fs: $where"
echo "bytepatch $bytepatch; yardsticks $yardsticks"
echo "timed by $(hyperfine --version), one call per round running each tool once, order shifting each round; $runs round(s)"
[ "$runs" -ge 5 ] || echo "(fewer than 5 runs: medians and spreads say little)"
if ! reflinks_in "$run_dir"; then
  echo "clone|no reflinks on $fs" >>"$work/notes"
fi
for tool in "${tools[@]}"; do
  if grep -q "^$tool|" "$work/notes"; then continue; fi
  restore
  build_command "$tool"
  status=0
  /usr/bin/time -f %M -o "$work/rss" "${command[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    # Only the program measured may refuse the file; a yardstick that fails
    # is a fault of the script or the machine.
    [ "$tool" = bytepatch ] || { cat "$work/err" >&2; die "$tool exited with $status"; }
    echo "bytepatch|refuses the file: exit $status, $(grep -m1 . "$work/err" || echo 'no message')" >>"$work/notes"
    continue
  fi
  case "$tool" in
    bytepatch|clone)
      check_edit "$tool"
      echo "$tool: edit checked; bytes of data in the file / its backup: $left (the original: $restored_allocated)" ;;
    *)
      digest_of "$target"
      [ "$REPLY" = "$restored" ] || die "$tool changed the file" ;;
  esac
  echo "$tool $(tail -n 1 "$work/rss")" >>"$work/peak"
  taking+=("$tool")
done
[ ${#taking[@]} -gt 0 ] || die "no tool left to time"

quote_words "${prepare[@]}"; prepare_line="$REPLY"
load_1min; load_start="$REPLY"
bench_rounds sparse "$run_dir" "$prepare_line" "$work/rounds/sparse"
load_1min; load_end="$REPLY"
rounds=()
for round in $(seq "$runs"); do rounds+=("$work/rounds/sparse.round$round.json"); done
"$python" "$root/bench/sum_rounds.py" --heading "sparse ${size_gib} GiB, ${data_mib} MiB of data, 3 occurrences, on $fs, $runs run(s)" \
  --tools "$(IFS=,; echo "${tools[*]}")" --yardstick data --peak "$work/peak" --notes "$work/notes" \
  --medians "$work/medians" ${tsv_arguments[@]+"${tsv_arguments[@]}"} --label "$fs" \
  --ratio bytepatch/data --ratio bytepatch/clone --ratio bytepatch/whole --ratio whole/data \
  "${rounds[@]}" || die "could not sum up the rounds"
echo "load average (1 min): $load_start before the timed runs, $load_end after"
peak_kib="$(awk '$1 == "bytepatch" { print $2 }' "$work/peak")" || die "cannot read $work/peak"
if [ -n "$peak_kib" ]; then echo "peak resident size of bytepatch: $peak_kib KiB"; else echo "peak resident size of bytepatch: not measured"; fi
