#!/usr/bin/env bash
# Whole runs of bytepatch on a large file in memory-backed storage, timed
# in turn with the floor program (the I/O of a run and nothing else), perl,
# python3 and GNU sed doing the same replacement, and bytepatch on its worst
# cases. Each tool starts from the same input with no backup present, and
# its output and backup are compared with what they must be.
#
# The machine is shared, so the figure that counts is each tool's fastest
# run; the median is printed beside it to show how noisy the runs were.
set -eu
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: whole_run.sh [--size-mib N] [--runs N] [--bytepatch PATH] [--floor PATH] [--dir DIR]
  --size-mib N      size of each test file in MiB (default 256)
  --runs N          timed runs of every tool, taken in turn (default 5)
  --bytepatch PATH  program to measure (default build/linux64/bytepatch)
  --floor PATH      floor program (default build/linux64/bench/floor)
  --dir DIR         where the files go (default /dev/shm, else $TMPDIR or /tmp)
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
size_mib=256
runs=5
bytepatch="$root/build/linux64/bytepatch"
floor="$root/build/linux64/bench/floor"
dir=""

while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib="${2:?}"; shift 2 ;;
    --runs) runs="${2:?}"; shift 2 ;;
    --bytepatch) bytepatch="${2:?}"; shift 2 ;;
    --floor) floor="${2:?}"; shift 2 ;;
    --dir) dir="${2:?}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
  esac
done

die() { echo "whole_run: $*" >&2; exit 1; }

[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] && [ "$size_mib" -lt 4096 ] || die "--size-mib takes 1 to 4095"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive whole number"
[ -x "$bytepatch" ] || die "no program at $bytepatch (build it, or give --bytepatch)"
[ -x "$floor" ] || die "no floor program at $floor (build the benchmarks, or give --floor)"
command -v python3 >/dev/null || die "python3 is needed"
# The interpreter itself, not a launcher in front of it that would be timed
# along with it.
python="$(python3 -c 'import sys; print(sys.executable)')"
bytepatch="$(cd "$(dirname "$bytepatch")" && pwd)/$(basename "$bytepatch")"
floor="$(cd "$(dirname "$floor")" && pwd)/$(basename "$floor")"

size=$((size_mib * 1024 * 1024))
# Inputs, expected output, the working copy, its backup, and python's copies.
needed_kib=$((size / 1024 * 8))
has_room() {
  [ -d "$1" ] && [ -w "$1" ] &&
    [ "$(df -Pk "$1" | awk 'NR == 2 { print $4 }')" -gt "$needed_kib" ]
}
if [ -z "$dir" ]; then
  for candidate in /dev/shm "${TMPDIR:-/tmp}"; do
    if has_room "$candidate"; then dir="$candidate"; break; fi
  done
  [ -n "$dir" ] || die "no room for $((needed_kib / 1024)) MiB in /dev/shm or ${TMPDIR:-/tmp}; give --dir"
else
  has_room "$dir" || die "no room for $((needed_kib / 1024)) MiB in $dir"
fi

work="$(mktemp -d "$dir/bytepatch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Several hundred MiB of memory-backed files must not outlive a killed run.
trap 'exit 130' INT TERM HUP

# Peak resident size: GNU time where installed (Debian package "time"),
# otherwise a python3 wrapper that takes the usage of its one child from
# wait4 (getrusage(RUSAGE_CHILDREN) would also count what ran before it).
if [ -x /usr/bin/time ] && /usr/bin/time --version 2>&1 | grep -q GNU; then
  rss_method="GNU time"
else
  rss_method="wait4 rusage (GNU time not installed)"
  cat >"$work/measure.py" <<'EOF'
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[2:])
# wait4 gives the usage of this one child alone.
_, status, usage = os.wait4(child.pid, 0)
elapsed = time.perf_counter() - start
child.returncode = os.waitstatus_to_exitcode(status)
with open(sys.argv[1], "w") as out:
    out.write("%.6f %.6f %d\n" % (elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss))
sys.exit(child.returncode if child.returncode >= 0 else 128 - child.returncode)
EOF
fi

has_sed=0
if sed --version 2>/dev/null | grep -q GNU; then has_sed=1; fi

# The typical input: signature FF 2A 01 00 (so bytepatch asks nothing),
# random bytes, ".mbm" every 4 KiB and nowhere else. The worst-case input is
# the signature and then nothing but 'a'.
python3 - "$work" "$size" <<'EOF'
import random, sys
work, size = sys.argv[1], int(sys.argv[2])
generator = random.Random(1)
data = bytearray()
while len(data) < size:
    data += generator.randbytes(min(1 << 20, size - len(data)))
# No ".m" or ".p" by chance, so ".mbm" and ".png" occur only where planted.
data = data.replace(b".m", b".\xed").replace(b".p", b".\xf0")
data[0:4] = b"\xff\x2a\x01\x00"
# Nor a '.' just before one, where a broken partial match would make the
# count depend on how the tool treats the byte that breaks it.
for at in range(2048, size - 3, 4096):
    if data[at - 1] == ord("."):
        data[at - 1] = ord("-")
    data[at:at + 4] = b".mbm"
with open(work + "/typical.orig", "wb") as f:
    f.write(data)
with open(work + "/typical.expected", "wb") as f:
    f.write(data.replace(b".mbm", b".png"))
with open(work + "/worst.orig", "wb") as f:
    f.write(b"\xff\x2a\x01\x00" + b"a" * (size - 4))
EOF

# User plus system time of the children, from the second line of the output
# of `times` ("0m1.234s 0m0.056s"): the first file's total less the second's.
children_cpu='FNR == 2 { for (i = 1; i <= 2; i++) { split($i, part, "m"); sub(/s$/, "", part[2]); total[FILENAME] += part[1] * 60 + part[2] } } END { printf "%.6f", total[ARGV[1]] - total[ARGV[2]] }'

a8190="$(printf 'a%.0s' $(seq 8190))"
target="$work/file"

# Runs one tool on a fresh copy of the input and records its time and peak
# resident size; fails the script when the tool fails or its output or
# backup is not what it must be.
run_tool() {
  local tool="$1" input="$2" expected="$3"
  rm -f "$target" "$target.bak"
  cp "$input" "$target"
  # bytepatch asks before it overwrites a backup; with none there, it reads
  # nothing from stdin.
  [ ! -e "$target.bak" ] || die "$target.bak is still there"
  local command=()
  case "$tool" in
    bytepatch) command=("$bytepatch" "$target") ;;
    floor) command=("$floor" "$target") ;;
    perl) command=(perl -0777 -pi.bak -e 's/\.mbm/.png/g' "$target") ;;
    python3) command=("$python" -c '
import sys
path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
with open(path + ".bak", "wb") as f:
    f.write(data)
with open(path, "wb") as f:
    f.write(data.replace(b".mbm", b".png"))' "$target") ;;
    sed) command=(sed -i.bak 's/\.mbm/.png/g' "$target") ;;
    worst_8190a_b) command=("$bytepatch" "$target" "${a8190}b" "${a8190}c") ;;
    worst_aaaaaaab) command=("$bytepatch" "$target" aaaaaaab aaaaaaac) ;;
  esac
  local status=0 seconds cpu rss
  if [ "$rss_method" = "GNU time" ]; then
    # The times builtin, run in this shell, gives the children's CPU time to
    # the millisecond; its change across the run is the tool's.
    times >"$work/cpu.before"
    local start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/rss" "${command[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
    local end=$EPOCHREALTIME
    times >"$work/cpu.after"
    seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')"
    cpu="$(awk "$children_cpu" "$work/cpu.after" "$work/cpu.before")"
    rss="$(tail -n 1 "$work/rss")"
  else
    "$python" "$work/measure.py" "$work/rss" "${command[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
    read -r seconds cpu rss <"$work/rss"
  fi
  if [ "$status" -ne 0 ]; then
    cat "$work/err" >&2
    die "$tool exited with $status"
  fi
  cmp -s "$target" "$expected" || die "$tool wrote the wrong output"
  cmp -s "$target.bak" "$input" || die "$tool left a backup that differs from the input"
  echo "$seconds" >>"$work/times.$tool"
  echo "$cpu" >>"$work/cpu.$tool"
  echo "$rss" >>"$work/rss.$tool"
}

tools=(bytepatch floor perl python3)
[ "$has_sed" -eq 1 ] && tools+=(sed)
tools+=(worst_8190a_b worst_aaaaaaab)

for run in $(seq "$runs"); do
  for tool in "${tools[@]}"; do
    case "$tool" in
      worst_*) run_tool "$tool" "$work/worst.orig" "$work/worst.orig" ;;
      floor) run_tool "$tool" "$work/typical.orig" "$work/typical.orig" ;;
      *) run_tool "$tool" "$work/typical.orig" "$work/typical.expected" ;;
    esac
  done
  echo "whole_run: run $run of $runs done" >&2
done

fastest() { sort -g "$work/$1.$2" | head -n 1; }
median() {
  sort -g "$work/$1.$2" |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak_kib() { sort -g "$work/rss.$1" | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Ratio of two tools' fastest runs, by wall time and by CPU time.
ratios() {
  echo "$(ratio "$(fastest times "$1")" "$(fastest times "$2")") wall, $(ratio "$(fastest cpu "$1")" "$(fastest cpu "$2")") CPU"
}

echo
echo "whole runs: ${size_mib} MiB file in $dir, $runs run(s) each, peak RSS by $rss_method"
if [ "$rss_method" != "GNU time" ]; then
  # A child's peak counts the wrapper's own size, which it had when it
  # started; only figures above that are the tool's own.
  "$python" "$work/measure.py" "$work/rss" true
  read -r _ _ floor_kib <"$work/rss"
  echo "(peak RSS figures at or below $floor_kib KiB, the wrapper's own size, mean 'at most that')"
fi
[ "$has_sed" -eq 1 ] || echo "(GNU sed not installed: no sed runs)"
printf '%-16s %9s %9s %9s %9s %9s %9s %13s\n' tool "median s" "fastest s" "x bp" \
  "med CPU s" "min CPU s" "x bp" "peak RSS KiB"
for tool in "${tools[@]}"; do
  printf '%-16s %9.3f %9.3f %9s %9.3f %9.3f %9s %13s\n' "$tool" \
    "$(median times "$tool")" "$(fastest times "$tool")" "$(ratio "$(fastest times "$tool")" "$(fastest times bytepatch)")" \
    "$(median cpu "$tool")" "$(fastest cpu "$tool")" "$(ratio "$(fastest cpu "$tool")" "$(fastest cpu bytepatch)")" \
    "$(peak_kib "$tool")"
done

file_kib=$((size / 1024))
echo
echo "targets (fastest runs; x bp is the time over bytepatch's):"
echo "  bytepatch / floor         $(ratios bytepatch floor)  (target <= 1.00)"
echo "  perl / bytepatch          $(ratios perl bytepatch)  (target >= 2)"
echo "  python3 / bytepatch       $(ratios python3 bytepatch)  (target >= 2)"
if [ "$has_sed" -eq 1 ]; then
  echo "  sed / bytepatch           $(ratios sed bytepatch)  (reported)"
fi
echo "  worst 8190a+b / typical   $(ratios worst_8190a_b bytepatch)  (target <= 1.2)"
echo "  worst aaaaaaab / typical  $(ratios worst_aaaaaaab bytepatch)  (target <= 1.2)"
echo "  bytepatch peak RSS        $(peak_kib bytepatch) KiB  (target <= $((file_kib + 2048)) KiB: file + 2 MiB)"
