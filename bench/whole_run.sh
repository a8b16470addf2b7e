#!/usr/bin/env bash
# Whole runs of bytepatch against the floor program (bench/floor.cpp: the
# least work a safe in-place edit needs), GNU sed, perl and python3, each
# making the same real edit of the same content, on tmpfs and, as root, on
# XFS and ext4 images that this script makes, mounts and always takes down
# again. Every time is also given as a ratio to the floor's.
#
# hyperfine does the timing: the runs, a warm-up, and before every run
# (outside the timing) putting back the pristine input with no backup, so
# that a tool which leaves unchanged bytes alone is measured on a real edit
# and not on a file it has already edited. hyperfine runs all the runs of
# one command before the next, so each round is one hyperfine call that
# runs every tool once, the order shifting by one each round: a drift of a
# shared machine then falls on all tools alike, which the ratios need more
# than anything. The median, the spread (max - min) / median and the ratios
# are taken over the rounds.
#
# Outside the timing, once per tool and case: one run under GNU time for the
# peak resident size, whose output and backup are compared with the bytes
# they must hold, and one run under strace for the bytes the tool asked the
# kernel to write to the target and to the backup (a temporary file renamed
# over the target counts as the target, and one renamed to the backup as
# the backup; a backup made by a hard link or a rename of the original
# counts nothing; copy_file_range and clones count toward the file they
# fill). On the loop images it also gives what reached the block device,
# metadata and journal included, once synced.
#
# The case "none" holds no occurrence: the edit is then nothing at all, and
# what a tool costs is measured against grep -cF, a bare read and count of
# the same file, which takes part in that case alone (elsewhere it would
# stop at the first match, its output going to /dev/null).
set -eu
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: whole_run.sh [options]
  --size-mib N      size of each test file in MiB (default 256)
  --runs N          timed runs of every tool in every case, one per round (default 5)
  --bytepatch PATH  program to measure (default build/linux64/bytepatch)
  --floor PATH      floor program (default build/linux64/bench/floor)
  --baseline PATH   an earlier build of bytepatch, timed as the tool "baseline" in the
                    same rounds, so that bytepatch / baseline tells a change from noise
  --fs LIST         file systems, comma-separated from tmpfs,xfs,ext4 (default all three;
                    xfs and ext4 need root, losetup and mkfs, else they are skipped)
  --cases LIST      from few,typical,none,worst_aaaaaaab,worst_8190a_b (default all five)
  --tools LIST      from bytepatch,floor,grep,sed,perl,python3 (default all six;
                    grep only reads, in the case none)
  --dir DIR         tmpfs directory for the pristine inputs and the tmpfs runs (default /dev/shm)
  --image-dir DIR   where the XFS and ext4 image files go (default /var/tmp)
  --tsv FILE        also write every figure to FILE, one tab-separated line per row
  --markdown FILE   also write every figure to FILE as one Markdown table
  --json-dir DIR    keep hyperfine's JSON export of every round in DIR
Needs python3, hyperfine and GNU time, strace for the byte counts, and
mkfs.xfs and mkfs.ext4 for those file systems (Debian packages hyperfine,
time, strace, xfsprogs, e2fsprogs; installed with apt-get when missing and
run as root).
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
size_mib=256
runs=5
bytepatch="$root/build/linux64/bytepatch"
floor="$root/build/linux64/bench/floor"
baseline=""
fs_list="tmpfs,xfs,ext4"
case_list="few,typical,none,worst_aaaaaaab,worst_8190a_b"
tool_list="bytepatch,floor,grep,sed,perl,python3"
dir="/dev/shm"
image_dir="/var/tmp"
tsv=""
markdown=""
json_dir=""

script=whole_run.sh
# shellcheck source=bench_lib.sh
. "$root/bench/bench_lib.sh" || { echo "$script: cannot read $root/bench/bench_lib.sh" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib|--runs|--bytepatch|--floor|--baseline|--fs|--cases|--tools|--dir|--image-dir|--tsv|--markdown|--json-dir)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --size-mib) size_mib="$2" ;;
        --runs) runs="$2" ;;
        --bytepatch) bytepatch="$2" ;;
        --floor) floor="$2" ;;
        --baseline) baseline="$2" ;;
        --fs) fs_list="$2" ;;
        --cases) case_list="$2" ;;
        --tools) tool_list="$2" ;;
        --dir) dir="$2" ;;
        --image-dir) image_dir="$2" ;;
        --tsv) tsv="$2" ;;
        --markdown) markdown="$2" ;;
        --json-dir) json_dir="$2" ;;
      esac
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

pick "$fs_list" --fs "tmpfs xfs ext4"; file_systems=("${picked[@]}")
pick "$case_list" --cases "few typical none worst_aaaaaaab worst_8190a_b"; cases=("${picked[@]}")
pick "$tool_list" --tools "bytepatch floor grep sed perl python3"; tools=("${picked[@]}")

[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] && [ "$size_mib" -lt 4096 ] || die "--size-mib takes 1 to 4095"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive whole number"
[ -x "$bytepatch" ] || die "no program at $bytepatch (build it, or give --bytepatch)"
[ -x "$floor" ] || die "no floor program at $floor (build the benchmarks, or give --floor)"
command -v python3 >/dev/null || die "python3 is needed to make the inputs and sum up the runs"
# The interpreter itself, not a launcher in front of it that would be timed
# along with it.
python="$(python3 -c 'import sys; print(sys.executable)')" || die "python3 does not run"
bytepatch="$(cd "$(dirname "$bytepatch")" && pwd)/$(basename "$bytepatch")"
floor="$(cd "$(dirname "$floor")" && pwd)/$(basename "$floor")"
if [ -n "$baseline" ]; then
  [ -x "$baseline" ] || die "no program at $baseline (give --baseline an earlier build of bytepatch)"
  baseline="$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")"
  with_baseline=()
  for tool in "${tools[@]}"; do
    with_baseline+=("$tool")
    [ "$tool" != bytepatch ] || with_baseline+=(baseline)
  done
  tools=("${with_baseline[@]}")
fi
# Absolute names for the files asked for, made empty now so that a run that
# fails half way leaves no figures from an earlier one.
absolute() { REPLY="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
if [ -n "$tsv" ]; then
  : >"$tsv" || die "cannot write $tsv"
  absolute "$tsv"; tsv="$REPLY"
fi
if [ -n "$markdown" ]; then
  : >"$markdown" || die "cannot write $markdown"
  absolute "$markdown"; markdown="$REPLY"
fi
if [ -n "$json_dir" ]; then
  mkdir -p "$json_dir" || die "cannot make $json_dir"
  json_dir="$(cd "$json_dir" && pwd)"
fi

# hyperfine times, GNU time gives the peak resident size, strace the bytes
# written, and the file systems asked for need their mkfs. As root the
# missing ones are installed; anyone else is told what to install.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
{ [ -x /usr/bin/time ] && /usr/bin/time --version 2>&1 | grep -q GNU; } || missing+=(time)
command -v strace >/dev/null || missing+=(strace)
for fs in "${file_systems[@]}"; do
  case "$fs" in
    xfs) command -v mkfs.xfs >/dev/null || missing+=(xfsprogs) ;;
    ext4) command -v mkfs.ext4 >/dev/null || missing+=(e2fsprogs) ;;
  esac
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    die "missing packages: ${missing[*]}; install them (Debian: sudo apt-get install ${missing[*]}) or run this as root"
  fi
  note "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      die "apt-get could not install ${missing[*]}"
  fi
  command -v hyperfine >/dev/null && [ -x /usr/bin/time ] || die "${missing[*]} still missing after apt-get"
fi

size=$((size_mib * 1024 * 1024))

# A tool that is not there is left out with a line saying so; the ones the
# report is about must be there.
skipped_tools=()
usable=()
for tool in "${tools[@]}"; do
  case "$tool" in
    sed) sed --version 2>/dev/null | grep -q GNU || { skipped_tools+=("sed (GNU sed not installed)"); continue; } ;;
    perl) command -v perl >/dev/null || { skipped_tools+=("perl (not installed)"); continue; } ;;
  esac
  usable+=("$tool")
done
tools=("${usable[@]}")
[ ${#tools[@]} -gt 0 ] || die "no tool left to measure"

# Pristine input and expected output of every case, the target, its backup
# and a tool's temporary copy.
needed_kib=$(( (${#cases[@]} * 2 + 3) * size / 1024 ))
[ -d "$dir" ] && [ -w "$dir" ] || die "$dir is not a writable directory; give --dir"
dir_type="$(stat -f -c %T "$dir")" || die "cannot tell the file system of $dir"
[ "$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')" -gt "$needed_kib" ] ||
  die "no room for $((needed_kib / 1024)) MiB in $dir; give --dir, --size-mib or --cases"

# Set before the trap, so that the clean-up never meets an unset name.
work=""
loop_device=""
mount_dir=""
image_holder=""


clean_up() {
  local status=$?
  set +e
  trap - EXIT INT TERM HUP
  image_down || status=1
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}
trap clean_up EXIT
trap 'note "interrupted"; exit 130' INT
trap 'note "terminated"; exit 143' TERM
trap 'note "hung up"; exit 129' HUP

work="$(mktemp -d "$dir/bytepatch-bench.XXXXXX")"
mkdir "$work/cases" "$work/results" "$work/rounds"

# Byte counts need strace, and a kernel that lets it trace.
if ! command -v strace >/dev/null; then
  count_note="strace not installed: no byte counts"
elif ! strace -f -qq -o /dev/null true 2>/dev/null; then
  count_note="strace cannot trace here: no byte counts"
else
  count_note=""
fi

# Sums, from strace -y output, the bytes each path was asked to take, and
# follows renames and links so that a temporary file renamed over the
# target counts as the target. For each pair of a tool and its log, adds
# "B tool target-bytes backup-bytes" to the results file.
cat >"$work/count.py" <<'EOF'
import os, re, sys
cwd, target, clone_size, results = sys.argv[1], os.path.normpath(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
written = {}
fd_path = re.compile(r'(?:-?\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>')
quoted = re.compile(r'"((?:[^"\\]|\\.)*)"')
line_re = re.compile(r'^(?:\[pid +)?(\d*)\]? *(.*)$')
pending = {}

def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8", "surrogateescape")

def path_arg(args, index):
    # Names given relative to a directory descriptor, or to the working
    # directory, become absolute.
    names = [unescape(n) for n in quoted.findall(args)]
    dirs = [unescape(d) for d in fd_path.findall(args)]
    name = names[index]
    if os.path.isabs(name):
        return os.path.normpath(name)
    base = dirs[index] if len(dirs) > index else cwd
    return os.path.normpath(os.path.join(base, name))

# The last path seen for each descriptor: a file made with O_TMPFILE is
# linked to its name through /proc/self/fd/N, or through N itself.
descriptor_paths = {}
numbered_path = re.compile(r'(\d+)<((?:[^>\\]|\\.)*)>')

def account(call, args, result):
    if result < 0:
        return
    for number, path in numbered_path.findall(args):
        descriptor_paths[int(number)] = unescape(path)
    paths = [unescape(p) for p in fd_path.findall(args)]
    if call in ("write", "writev", "pwrite64", "pwritev", "pwritev2", "sendfile"):
        if paths:
            written[paths[0]] = written.get(paths[0], 0) + result
    elif call in ("copy_file_range", "splice"):
        if len(paths) >= 2:
            written[paths[1]] = written.get(paths[1], 0) + result
    elif call == "ioctl" and ("FICLONE" in args or "BTRFS_IOC_CLONE" in args) and paths:
        length = re.search(r'src_length=(\d+)', args)
        count = int(length.group(1)) if length and int(length.group(1)) > 0 else clone_size
        written[paths[0]] = written.get(paths[0], 0) + count
    elif call in ("rename", "renameat", "renameat2"):
        old, new = path_arg(args, 0), path_arg(args, 1)
        written[new] = written.pop(old, 0)
    elif call in ("link", "linkat"):
        old, new = path_arg(args, 0), path_arg(args, 1)
        through = re.match(r'/proc/self/fd/(\d+)$', old)
        if through:
            old = descriptor_paths.get(int(through.group(1)), old)
        elif "AT_EMPTY_PATH" in args and paths:
            old = paths[0]
        written[new] = written.get(old, 0)

call_re = re.compile(r'^(\w+)\((.*)\) += (-?\d+)')
unfinished_re = re.compile(r'^(\w+)\((.*) <unfinished \.\.\.>$')
resumed_re = re.compile(r'^<\.\.\. (\w+) resumed>(.*)\) += (-?\d+)')
pairs = sys.argv[5:]
for tool, log in zip(pairs[0::2], pairs[1::2]):
    written.clear()
    pending.clear()
    descriptor_paths.clear()
    with open(log, encoding="latin-1") as lines:
        for raw in lines:
            pid_line = line_re.match(raw.rstrip("\n"))
            pid, text = pid_line.group(1), pid_line.group(2)
            m = call_re.match(text)
            if m:
                account(m.group(1), m.group(2), int(m.group(3)))
                continue
            m = unfinished_re.match(text)
            if m:
                pending[pid] = m.group(2)
                continue
            m = resumed_re.match(text)
            if m:
                account(m.group(1), pending.pop(pid, "") + m.group(2), int(m.group(3)))
    with open(results, "a") as out:
        out.write("B %s %d %d\n" % (tool, written.get(target, 0), written.get(target + ".bak", 0)))
EOF

# The inputs. few, typical and none: the signature FF 2A 01 00 (so
# bytepatch asks nothing), then random bytes with ".mbm" only where planted:
# few has it right after the signature, in the middle and at the end,
# typical every 4 KiB, none nowhere. The worst cases: the signature and then nothing but 'a', with a 'b'
# planted so that the find string ends right after the signature, in the
# middle and at the end: every position looks like a start, and the edit is
# still real. Each case also gets its expected output and its count.
"$python" - "$work/cases" "$size" "${cases[@]}" <<'EOF' || die "could not make the inputs"
import random, sys
where, size, wanted = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
signature = b"\xff\x2a\x01\x00"
finds = {"few": (b".mbm", b".png"), "typical": (b".mbm", b".png"), "none": (b".mbm", b".png"),
         "worst_aaaaaaab": (b"aaaaaaab", b"aaaaaaac"),
         "worst_8190a_b": (b"a" * 8190 + b"b", b"a" * 8190 + b"c")}
random_base = None

def random_content():
    global random_base
    if random_base is None:
        generator = random.Random(1)
        data = bytearray()
        while len(data) < size:
            data += generator.randbytes(min(1 << 20, size - len(data)))
        # No ".m" or ".p" by chance, so ".mbm" and ".png" occur only where planted.
        data = data.replace(b".m", b".\xed").replace(b".p", b".\xf0")
        data[0:4] = signature
        random_base = bytes(data)
    return bytearray(random_base)

for case in wanted:
    find, replace = finds[case]
    if case in ("few", "typical", "none"):
        data = random_content()
        if case == "few":
            spots = [4, size // 2, size - 4]
        elif case == "typical":
            spots = list(range(2048, size - 3, 4096))
        else:
            spots = []
        for at in spots:
            # Nor a '.' just before one, where a broken partial match would
            # make the count depend on how a tool treats the byte that breaks it.
            if data[at - 1] == ord(".") and at - 1 >= 4:
                data[at - 1] = ord("-")
            data[at:at + 4] = find
    else:
        if size < 3 * len(find) + 8:
            sys.exit("%s needs a larger --size-mib" % case)
        data = bytearray(signature + b"a" * (size - 4))
        for end in (4 + len(find) - 1, size // 2, size - 1):
            data[end] = ord("b")
    data = bytes(data)
    with open("%s/%s.orig" % (where, case), "wb") as out:
        out.write(data)
    with open("%s/%s.expected" % (where, case), "wb") as out:
        out.write(data.replace(find, replace))
    with open("%s/%s.count" % (where, case), "w") as out:
        out.write("%d\n" % data.count(find))
EOF

# The strings of each case, set in `find` and `replace`, and the sed
# expression for them: in the C locale sed is byte-safe line by line as
# long as the strings hold no newline, and every byte special to a basic
# regex or to the replacement is escaped.
set_strings() {
  local a8190
  case "$1" in
    few|typical|none) find=".mbm"; replace=".png" ;;
    worst_aaaaaaab) find="aaaaaaab"; replace="aaaaaaac" ;;
    worst_8190a_b)
      printf -v a8190 '%8190s' ''
      a8190="${a8190// /a}"
      find="${a8190}b"; replace="${a8190}c" ;;
  esac
  local pattern="$find" substitute="$replace"
  pattern="$(printf '%s' "$pattern" | sed 's/[][\.*^$/]/\\&/g')" || die "could not escape $1 for sed"
  substitute="$(printf '%s' "$substitute" | sed 's/[\&/]/\\&/g')" || die "could not escape $1 for sed"
  sed_expression="s/$pattern/$substitute/g"
}

describe() {
  local count
  read -r count <"$work/cases/$1.count"
  case "$1" in
    few) echo "$count x '.mbm' -> '.png': after the signature, in the middle, at the end" ;;
    typical) echo "$count x '.mbm' -> '.png', one every 4 KiB" ;;
    none) echo "no '.mbm' anywhere: nothing to change" ;;
    worst_aaaaaaab) echo "all 'a', $count x 'aaaaaaab' -> 'aaaaaaac'" ;;
    worst_8190a_b) echo "all 'a', $count x (8190 'a' + 'b') -> (8190 'a' + 'c')" ;;
  esac
}

# Why a tool sits out a case, in `why`; empty when it takes part.
sits_out() {
  why=""
  # Its regex matcher did not finish 1 MiB of this input within a minute,
  # where the other tools take well under a second for 256 MiB.
  if [ "$1" = sed ] && [ "$2" = worst_8190a_b ]; then
    why="GNU sed takes over a minute for 1 MiB of this input"
  fi
  if [ "$1" = grep ] && [ "$2" != none ]; then
    why="a bare read, measured where nothing is to change"
  fi
}

# The python3 tool: the usual short script that reads the file, writes the
# backup and writes the whole file again.
cat >"$work/edit.py" <<'EOF'
import os, sys
path, find, replace = sys.argv[1], os.fsencode(sys.argv[2]), os.fsencode(sys.argv[3])
with open(path, "rb") as f:
    data = f.read()
with open(path + ".bak", "wb") as f:
    f.write(data)
with open(path, "wb") as f:
    f.write(data.replace(find, replace))
EOF

# Sets `command` to the tool's command line for the current case.
build_command() {
  local tool="$1" case="$2" target="$3"
  case "$tool" in
    bytepatch)
      case "$case" in
        few|typical|none) command=("$bytepatch" "$target") ;;
        *) command=("$bytepatch" "$target" "$find" "$replace") ;;
      esac ;;
    baseline)
      case "$case" in
        few|typical|none) command=("$baseline" "$target") ;;
        *) command=("$baseline" "$target" "$find" "$replace") ;;
      esac ;;
    floor) command=("$floor" "$target" "$find" "$replace") ;;
    # A count of 0 is grep's exit 1; a failure is 2.
    grep) command=(sh -c 'grep -cF -e "$1" -- "$2" || test $? -eq 1' grep "$find" "$target") ;;
    sed) command=(sed -i.bak "$sed_expression" "$target") ;;
    # The whole file as one record, and the strings as literals.
    perl) command=(perl -0777 -pi.bak -e 's/\Q$ENV{BENCH_FIND}\E/$ENV{BENCH_REPLACE}/g' "$target") ;;
    python3) command=("$python" "$work/edit.py" "$target" "$find" "$replace") ;;
  esac
}

# Puts the pristine input back, with no backup and nothing of an earlier
# tool left, and on a disk file system flushes it so that its write-back
# does not fall into the timed run. The copy never shares the pristine
# file's extents. hyperfine runs it before every run, warm-up included.
cat >"$work/restore.sh" <<'EOF'
set -eu
run_dir="$1" pristine="$2" flush="$3"
rm -f "$run_dir/file" "$run_dir/file.bak"
shopt -s nullglob dotglob
left=("$run_dir"/*)
[ ${#left[@]} -eq 0 ] || { echo "a tool left ${left[*]} behind" >&2; exit 1; }
cp --reflink=never "$pristine" "$run_dir/file"
[ "$flush" = no ] || sync -f "$run_dir/file"
EOF
# Sets `prepare` to the command that does it.
prepare_command() {
  local flush=no
  [ -z "$loop_device" ] || flush=yes
  prepare=(bash "$work/restore.sh" "$1" "$work/cases/$2.orig" "$flush")
}
restore() {
  local -a prepare
  prepare_command "$1" "$2"
  "${prepare[@]}" || die "could not put the input of case $2 back in $1"
}

# Once per tool and case, outside the timing: a run under GNU time whose
# output and backup must hold exactly the bytes expected; adds
# "R tool peak-KiB" to the results.
run_checked() {
  local tool="$1" case="$2" run_dir="$3" results="$4"
  local target="$run_dir/file" command=() status=0 lines
  restore "$run_dir" "$case"
  build_command "$tool" "$case" "$target"
  /usr/bin/time -f %M -o "$work/rss" "${command[@]}" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/err" >&2
    die "$tool exited with $status in case $case on $fs"
  fi
  cmp -s "$target" "$work/cases/$case.expected" || die "$tool wrote the wrong output in case $case on $fs"
  # Where nothing changes, a backup is not needed; one that is made must
  # still be the original.
  if [ "$case" != none ] || [ -e "$target.bak" ] || [ -L "$target.bak" ]; then
    cmp -s "$target.bak" "$work/cases/$case.orig" || die "$tool left a backup that differs from the input in case $case on $fs"
  fi
  mapfile -t lines <"$work/rss"
  echo "R $tool ${lines[${#lines[@]} - 1]:-0}" >>"$results"
}

# Sectors the loop device has written so far (field 7 of its stat), in `sectors`.
device_sectors() {
  local fields
  read -r -a fields <"/sys/block/${loop_device##*/}/stat" || die "cannot read the statistics of $loop_device"
  sectors="${fields[6]}"
}

# One more run, untimed, under strace, for the bytes written (counted
# afterwards from its log); on a loop image also the bytes that reached the
# device once everything was synced, added as "D tool bytes".
run_counted() {
  local tool="$1" case="$2" run_dir="$3" results="$4"
  local target="$run_dir/file" command=() before=0 sectors=0 status=0
  restore "$run_dir" "$case"
  build_command "$tool" "$case" "$target"
  if [ -n "$loop_device" ]; then device_sectors; before="$sectors"; fi
  (cd "$run_dir" && strace -f -qq -y -s 0 -o "$work/strace.$tool" \
    -e trace=write,writev,pwrite64,pwritev,pwritev2,copy_file_range,sendfile,splice,ioctl,rename,renameat,renameat2,link,linkat \
    "${command[@]}" </dev/null >"$work/out" 2>"$work/err") || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/err" >&2
    die "$tool exited with $status under strace in case $case on $fs"
  fi
  if [ -n "$loop_device" ]; then
    sync -f "$target" || die "could not sync $run_dir"
    device_sectors
    echo "D $tool $(( (sectors - before) * 512 ))" >>"$results"
  fi
}

# The timed runs of one case: one hyperfine call per round, each tool once,
# the first round with a warm-up run of each; each round's JSON export goes
# to the rounds directory.
run_rounds() {
  local case="$1" run_dir="$2" prefix="$3" round turn tool count prepare_line arguments
  local -a prepare
  count=${#taking[@]}
  prepare_command "$run_dir" "$case"
  quote_words "${prepare[@]}"; prepare_line="$REPLY"
  for round in $(seq "$runs"); do
    arguments=(-N --style basic --runs 1 --prepare "$prepare_line" --export-json "$prefix.round$round.json")
    [ "$round" -ne 1 ] || arguments+=(--warmup 1)
    for turn in $(seq 0 $((count - 1))); do
      tool="${taking[$(( (turn + round - 1) % count ))]}"
      build_command "$tool" "$case" "$run_dir/file"
      quote_words "${command[@]}"
      arguments+=(--command-name "$tool" "$REPLY")
    done
    if ! hyperfine "${arguments[@]}" </dev/null >>"$work/hyperfine.log" 2>&1; then
      tail -n 20 "$work/hyperfine.log" >&2
      die "hyperfine failed in case $case on $fs, round $round"
    fi
    note "$fs, $case: round $round of $runs done"
  done
}

# Sums up one case on one file system: its table on stdout, its rows in the
# TSV and Markdown files if asked for, and each tool's median in
# $results.medians for the tracked figures. Arguments: file system, case,
# heading, the results file, the load average before and after the timed
# runs, the notes of tools that sat out ("tool|why" lines), then the JSON
# export of every round.
cat >"$work/sum_up.py" <<'EOF'
import json, statistics, sys
fs, case, heading, results, load_start, load_end, notes = sys.argv[1:8]
tools, size_mib, tsv, markdown = sys.argv[8].split(","), sys.argv[9], sys.argv[10], sys.argv[11]
rounds = sys.argv[12:]
wall, cpu = {}, {}
for path in rounds:
    with open(path) as export:
        for result in json.load(export)["results"]:
            wall.setdefault(result["command"], []).extend(result["times"])
            cpu.setdefault(result["command"], []).append(result["user"] + result["system"])
peak, target, backup, device = {}, {}, {}, {}
with open(results) as lines:
    for line in lines:
        kind, tool, *values = line.split()
        if kind == "R": peak[tool] = int(values[0])
        elif kind == "B": target[tool], backup[tool] = values
        elif kind == "D": device[tool] = values[0]
why = dict(line.split("|", 1) for line in notes.splitlines() if "|" in line)
median = {tool: statistics.median(wall[tool]) for tool in tools if tool in wall}

def ratio(a, b):
    return "%.2f" % (median[a] / median[b]) if a in median and b in median and median[b] > 0 else "-"

print()
print("== " + heading)
print("%-10s %9s %8s %8s %8s %7s %8s %10s %12s %12s %12s" % ("tool", "median s", "min s", "max s", "spread%",
      "x floor", "CPU s", "peak KiB", "target B", "backup B", "device B"))
with open(results + ".medians", "w") as medians:
    for tool in tools:
        if tool not in median:
            print("%-10s (sits out: %s)" % (tool, why.get(tool, "no runs")))
            continue
        times = wall[tool]
        low, high, middle = min(times), max(times), median[tool]
        spread = (high - low) / middle * 100 if middle > 0 else 0.0
        row = dict(median="%.3f" % middle, min="%.3f" % low, max="%.3f" % high, spread="%.1f" % spread,
                   floor=ratio(tool, "floor"), cpu="%.3f" % statistics.median(cpu[tool]),
                   peak=str(peak.get(tool, "-")), target=target.get(tool, "-"), backup=backup.get(tool, "-"),
                   device=device.get(tool, "-"))
        print("%-10s %9s %8s %8s %8s %7s %8s %10s %12s %12s %12s" % (tool, row["median"], row["min"], row["max"],
              row["spread"], row["floor"], row["cpu"], row["peak"], row["target"], row["backup"], row["device"]))
        medians.write("%s %.6f\n" % (tool, middle))
        if tsv:
            with open(tsv, "a") as out:
                out.write("\t".join([fs, case, tool, size_mib, str(len(times)), "%.6f" % middle, "%.6f" % low,
                                     "%.6f" % high, row["spread"], row["floor"], "%.6f" % statistics.median(cpu[tool]),
                                     row["peak"], row["target"], row["backup"], row["device"], load_start,
                                     load_end]) + "\n")
        if markdown:
            with open(markdown, "a") as out:
                out.write("| %s | %s | %s | %s s | %s %% | %s | %s | %s | %s |\n" % (case, fs, tool, row["median"],
                          row["spread"], row["floor"], row["peak"], row["target"], row["backup"]))
if "bytepatch" in median and "sed" in median:
    print("bytepatch / sed: %s" % ratio("bytepatch", "sed"))
print("load average (1 min): %s before the timed runs, %s after" % (load_start, load_end))
EOF

load_1min() { local one rest; read -r one rest </proc/loadavg 2>/dev/null && REPLY="$one" || REPLY="-"; }

# Brings up an XFS or ext4 file system on a fresh image. On failure it says
# why on stdout and returns 1, leaving what it built for image_down.
bring_up() {
  local fs="$1" mkfs image_mib message needed
  case "$fs" in xfs) mkfs=mkfs.xfs ;; ext4) mkfs=mkfs.ext4 ;; esac
  [ "$(id -u)" -eq 0 ] || { echo "not root (loop mounts need root)"; return 1; }
  for needed in "$mkfs" losetup mount umount mountpoint; do
    command -v "$needed" >/dev/null || { echo "$needed not found"; return 1; }
  done
  # Room for the target and its backup, or a tool's new copy beside the
  # renamed original, and what the file system keeps for itself; XFS
  # refuses anything under 300 MiB.
  image_mib=$((size_mib * 5 / 2 + 64))
  [ "$image_mib" -ge 512 ] || image_mib=512
  [ -d "$image_dir" ] && [ -w "$image_dir" ] || { echo "$image_dir is not a writable directory (give --image-dir)"; return 1; }
  [ "$(df -Pk "$image_dir" | awk 'NR == 2 { print $4 }')" -gt $((image_mib * 1024)) ] ||
    { echo "no room for a $image_mib MiB image in $image_dir (give --image-dir)"; return 1; }
  image_holder="$(mktemp -d "$image_dir/bytepatch-bench-image.XXXXXX")" || { echo "mktemp failed in $image_dir"; return 1; }
  truncate -s "${image_mib}M" "$image_holder/image" || { echo "truncate failed"; return 1; }
  case "$fs" in
    xfs) message="$(mkfs.xfs -q -f "$image_holder/image" 2>&1)" || { echo "mkfs.xfs failed: $message"; return 1; } ;;
    # Inode tables and journal written now, not by a kernel thread in the
    # background of the timed runs.
    ext4) message="$(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image_holder/image" 2>&1)" ||
      { echo "mkfs.ext4 failed: $message"; return 1; } ;;
  esac
  # Direct I/O keeps the image out of the page cache of the file system
  # that holds it, so that a sync reaches the disk once, as on a real one.
  loop_direct="direct I/O"
  if ! loop_device="$(losetup --find --show --direct-io=on "$image_holder/image" 2>/dev/null)"; then
    loop_device=""
    loop_direct="buffered"
    message="$(losetup --find --show "$image_holder/image" 2>&1)" || { echo "losetup failed: $message"; return 1; }
    loop_device="$message"
  fi
  mount_dir="$(mktemp -d)" || { echo "mktemp failed"; return 1; }
  message="$(mount -t "$fs" "$loop_device" "$mount_dir" 2>&1)" || { echo "mount failed: $message"; return 1; }
  mkdir "$mount_dir/run" || { echo "cannot make a directory in $mount_dir"; return 1; }
  return 0
}

echo "whole runs: bytepatch $bytepatch, floor $floor; $size_mib MiB files, $runs timed run(s) of each tool"
[ -z "$baseline" ] || echo "baseline: $baseline"
echo "timed by $(hyperfine --version), one call per round running each tool once, order shifting each round"
echo "peak RSS by GNU time; bytes written by ${count_note:-strace}; both from one untimed run each"
for skipped in ${skipped_tools[@]+"${skipped_tools[@]}"}; do echo "skipping $skipped"; done
[ "$runs" -ge 5 ] || echo "(fewer than 5 runs: medians and spreads say little)"
# Other work on the machine is what widens the spreads; say how busy it was.
load_average() { local one five rest; read -r one five rest </proc/loadavg && REPLY="$one (1 min), $five (5 min)"; }
if [ -r /proc/loadavg ]; then
  load_average
  echo "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') CPUs; load average at the start $REPLY"
fi
if [ -n "$tsv" ]; then
  printf 'fs\tcase\ttool\tsize_mib\truns\tmedian_s\tmin_s\tmax_s\tspread_pct\tratio_to_floor\tcpu_median_s\tpeak_rss_kib\ttarget_bytes\tbackup_bytes\tdevice_bytes\tload_start\tload_end\n' >"$tsv"
fi
if [ -n "$markdown" ]; then
  printf '| case | file system | tool | median | spread | x floor | peak RSS KiB | written to the file (B) | to the backup (B) |\n|---|---|---|---|---|---|---|---|---|\n' >"$markdown"
fi

measured_fs=()
for fs in "${file_systems[@]}"; do
  if [ "$fs" = tmpfs ]; then
    if [ "$dir_type" != tmpfs ]; then
      echo
      echo "skipping tmpfs: $dir is $dir_type (give --dir on a tmpfs)"
      continue
    fi
    run_dir="$work/run"
    mkdir "$run_dir"
    where="$dir"
  else
    # Not in a subshell: the names it sets are what the clean-up takes down.
    if ! bring_up "$fs" >"$work/reason"; then
      image_down || die "could not take down the $fs image"
      echo
      echo "skipping $fs: $(cat "$work/reason")"
      continue
    fi
    run_dir="$mount_dir/run"
    where="$mount_dir, on $loop_device ($loop_direct) backed by $image_dir ($(stat -f -c %T "$image_dir"))"
    # Whether the backup can share the file's extents is what XFS is here for.
    if [ "$fs" = xfs ] && command -v xfs_info >/dev/null; then
      where+=", $(xfs_info "$mount_dir" | grep -o 'reflink=[01]' || echo 'reflink unknown')"
    fi
  fi
  measured_fs+=("$fs")
  echo
  echo "# $fs: $where"
  for case in "${cases[@]}"; do
    set_strings "$case"
    export BENCH_FIND="$find" BENCH_REPLACE="$replace"
    results="$work/results/$fs.$case"
    : >"$results"
    taking=()
    notes=""
    for tool in "${tools[@]}"; do
      sits_out "$tool" "$case"
      if [ -n "$why" ]; then notes+="$tool|$why"$'\n'; else taking+=("$tool"); fi
    done
    # Checked first, so that a wrong tool stops the run before any timing.
    for tool in "${taking[@]}"; do run_checked "$tool" "$case" "$run_dir" "$results"; done
    if [ -z "$count_note" ]; then
      logs=()
      for tool in "${taking[@]}"; do
        run_counted "$tool" "$case" "$run_dir" "$results"
        logs+=("$tool" "$work/strace.$tool")
      done
      "$python" -S "$work/count.py" "$run_dir" "$run_dir/file" "$size" "$results" "${logs[@]}" ||
        die "could not count the bytes written in case $case on $fs"
    fi
    load_1min; load_start="$REPLY"
    run_rounds "$case" "$run_dir" "$work/rounds/$fs.$case"
    load_1min; load_end="$REPLY"
    rounds=()
    for round in $(seq "$runs"); do rounds+=("$work/rounds/$fs.$case.round$round.json"); done
    tool_names="${tools[*]}"
    "$python" "$work/sum_up.py" "$fs" "$case" "$case on $fs: $size_mib MiB, $(describe "$case"), $runs run(s)" \
      "$results" "$load_start" "$load_end" "$notes" "${tool_names// /,}" "$size_mib" "$tsv" "$markdown" \
      "${rounds[@]}" || die "could not sum up case $case on $fs"
    if [ -n "$json_dir" ]; then cp "${rounds[@]}" "$json_dir/" || die "could not copy the JSON exports to $json_dir"; fi
  done
  if [ "$fs" = tmpfs ]; then
    rm -rf "$run_dir"
  else
    image_down || die "could not take down the $fs image"
  fi
done

# The figures the project tracks: how far bytepatch is from the floor, its
# median over sed's on the common cases, and its worst cases over its
# typical one.
median_from() {
  local file="$work/results/$1.$2.medians" name value
  REPLY=""
  [ -f "$file" ] || return 0
  while read -r name value; do
    if [ "$name" = "$3" ]; then REPLY="$value"; fi
  done <"$file"
}
tracked() {
  local label="$1" a b
  median_from "$2" "$3" "$4"; a="$REPLY"
  median_from "$2" "$5" "$6"; b="$REPLY"
  if [ -n "$a" ] && [ -n "$b" ]; then
    awk -v label="$label" -v a="$a" -v b="$b" 'BEGIN { printf "  %-44s %s\n", label, (b > 0 ? sprintf("%.2f", a / b) : "-") }'
  else
    printf '  %-44s %s\n' "$label" "not measured"
  fi
}
if [ -r /proc/loadavg ]; then
  load_average
  echo
  echo "load average at the end $REPLY"
fi
echo
echo "tracked figures (ratios of medians):"
for fs in ${measured_fs[@]+"${measured_fs[@]}"}; do
  for case in "${cases[@]}"; do
    tracked "bytepatch / floor, $case, $fs" "$fs" "$case" bytepatch "$case" floor
    [ -z "$baseline" ] || tracked "bytepatch / baseline, $case, $fs" "$fs" "$case" bytepatch "$case" baseline
  done
done
tracked "bytepatch / sed, few, tmpfs" tmpfs few bytepatch few sed
tracked "bytepatch / sed, typical, tmpfs" tmpfs typical bytepatch typical sed
tracked "bytepatch / sed, few, xfs" xfs few bytepatch few sed
for fs in ${measured_fs[@]+"${measured_fs[@]}"}; do
  tracked "bytepatch / grep -cF, none, $fs" "$fs" none bytepatch none grep
done
for fs in ${measured_fs[@]+"${measured_fs[@]}"}; do
  tracked "bytepatch worst aaaaaaab / typical, $fs" "$fs" worst_aaaaaaab bytepatch typical bytepatch
  tracked "bytepatch worst 8190a+b / typical, $fs" "$fs" worst_8190a_b bytepatch typical bytepatch
done
