#!/usr/bin/env bash
# A folder of many files edited in one command, against sed -i over the
# same files, a loop of one-file runs, and a bare read of every file.
#
# The folder: 5,000 files by default, of 1 KiB to 1 MiB with log-uniform
# sizes (a fixed seed: about 750 MiB), each beginning with the signature
# FF 2A 01 00 so that bytepatch asks nothing; 5 % of them hold a few ".mbm"
# to become ".png", the rest hold none. Two cases:
#   edit   the pristine folder;
#   again  the folder as an edit leaves it, backups included: nothing is to
#          change anywhere, which is what a second run of a batch meets.
# The tools, each run from inside the folder over the same list of names
# through xargs (so that each pays the same start; a list longer than
# xargs's buffer becomes several calls, as it would for a user):
#   many   bytepatch --find .mbm --replace .png -- FILE...
#   loop   one bytepatch FILE .mbm .png per file (xargs -I)
#   sed    sed -i over the files (edit only)
#   cat    cat of every file: the bare read every figure is divided by
# A program without the many-files form, or one whose loop stops at a file
# of the again case, sits out with its exit status and first message.
#
# On tmpfs, and as root on an XFS image that this script makes, mounts and
# always takes down. Rounds are interleaved as in whole_run.sh: one
# hyperfine call per round runs every tool once, the order shifting each
# round; before every run, outside the timing, the folder is emptied and
# the case's state copied back (and synced on the image). Outside the
# timing too: one run of each tool under GNU time for its peak resident
# size, after which the whole folder is compared with what it must hold.
set -eu
export LC_ALL=C
script=folder_run.sh

usage() {
  cat <<'EOF'
usage: folder_run.sh [options]
  --files N         files in the folder (default 5000)
  --max-kib N       largest file size in KiB; the smallest is 1 KiB (default 1024)
  --runs N          timed runs of every tool in every case, one per round (default 5)
  --bytepatch PATH  program to measure (default build/linux64/bytepatch)
  --fs LIST         from tmpfs,xfs (default both; xfs needs root, losetup and mkfs.xfs)
  --cases LIST      from edit,again (default both)
  --tools LIST      from many,loop,sed,cat (default all four; cat is always measured)
  --dir DIR         tmpfs directory for the folder states and the tmpfs runs (default /dev/shm)
  --image-dir DIR   where the XFS image goes (default /var/tmp)
  --tsv FILE        also write every figure to FILE, one tab-separated line per row
Needs python3, hyperfine, GNU time, GNU sed and xargs, and for xfs
mkfs.xfs (Debian packages hyperfine, time, xfsprogs; installed with apt-get
when missing and run as root).
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
files=5000
max_kib=1024
runs=5
bytepatch="$root/build/linux64/bytepatch"
fs_list="tmpfs,xfs"
case_list="edit,again"
tool_list="many,loop,sed,cat"
dir=/dev/shm
image_dir=/var/tmp
tsv=""
work=""
# shellcheck source=bench_lib.sh
. "$root/bench/bench_lib.sh" || { echo "$script: cannot read $root/bench/bench_lib.sh" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --files|--max-kib|--runs|--bytepatch|--fs|--cases|--tools|--dir|--image-dir|--tsv)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --files) files="$2" ;;
        --max-kib) max_kib="$2" ;;
        --runs) runs="$2" ;;
        --bytepatch) bytepatch="$2" ;;
        --fs) fs_list="$2" ;;
        --cases) case_list="$2" ;;
        --tools) tool_list="$2" ;;
        --dir) dir="$2" ;;
        --image-dir) image_dir="$2" ;;
        --tsv) tsv="$2" ;;
      esac
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

pick "$fs_list" --fs "tmpfs xfs"; file_systems=("${picked[@]}")
pick "$case_list" --cases "edit again"; cases=("${picked[@]}")
# The bare read is what every figure is divided by.
pick "$tool_list,cat" --tools "many loop sed cat"; tools=("${picked[@]}")

[[ "$files" =~ ^[1-9][0-9]*$ ]] && [ "$files" -le 99999 ] || die "--files takes 1 to 99999"
[[ "$max_kib" =~ ^[1-9][0-9]*$ ]] || die "--max-kib takes a positive whole number"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive whole number"
[ -x "$bytepatch" ] || die "no program at $bytepatch (build it, or give --bytepatch)"
command -v python3 >/dev/null || die "python3 is needed to make the folder and sum up the runs"
python="$(python3 -c 'import sys; print(sys.executable)')" || die "python3 does not run"
sed --version 2>/dev/null | grep -q GNU || die "GNU sed is needed"
xargs --version 2>/dev/null | grep -q GNU || die "GNU xargs is needed (-a, -0, -I)"
bytepatch="$(cd "$(dirname "$bytepatch")" && pwd)/$(basename "$bytepatch")"
tsv_arguments=()
if [ -n "$tsv" ]; then
  printf 'fs\tcase\ttool\truns\tmedian_s\tmin_s\tmax_s\tspread_pct\tratio_to_cat\tcpu_median_s\tpeak_rss_kib\n' >"$tsv" ||
    die "cannot write $tsv"
  tsv_arguments=(--tsv "$(cd "$(dirname "$tsv")" && pwd)/$(basename "$tsv")")
fi

if [[ " ${file_systems[*]} " == *" xfs "* ]]; then
  bench_require hyperfine hyperfine gnu-time time mkfs.xfs xfsprogs
else
  bench_require hyperfine hyperfine gnu-time time
fi

# The log-uniform sizes average (max - min) / ln(max / min): about 150 KiB
# for 1 KiB to 1 MiB. The pristine folder, the edited one with its backups
# and the tmpfs run, each that size.
mean_kib=$(awk -v max="$max_kib" 'BEGIN { print (max > 1 ? int((max - 1) / log(max)) + 1 : 1) }')
total_mib=$((files * mean_kib / 1024 + 1))
[ -d "$dir" ] && [ -w "$dir" ] || die "$dir is not a writable directory; give --dir"
dir_type="$(stat -f -c %T "$dir")" || die "cannot tell the file system of $dir"
[ "$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')" -gt $((total_mib * 4 * 1024)) ] ||
  die "no room for $((total_mib * 4)) MiB in $dir; give --dir, --files or --max-kib"

bench_trap
work="$(mktemp -d "$dir/bytepatch-folder.XXXXXX")" || die "mktemp failed in $dir"
mkdir "$work/rounds" "$work/results" || die "cannot make directories in $work"

# pristine/: the folder; edited/: what an edit leaves, FILE.bak holding the
# original beside each edited file; list: the names, NUL-separated; facts:
# the count of files, edited files, occurrences and bytes.
"$python" - "$work" "$files" "$max_kib" <<'EOF' || die "could not make the folder"
import math, os, random, sys
where, files, max_kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
generator = random.Random(1)
low, high = math.log(1024), math.log(max_kib * 1024)
names = ["f%05d.dat" % number for number in range(files)]
edited = set(generator.sample(range(files), max(1, round(files * 0.05))))
os.mkdir(where + "/pristine")
os.mkdir(where + "/edited")
occurrences = total = 0
for number, name in enumerate(names):
    size = max(8, round(math.exp(generator.uniform(low, high))))
    # No ".m" by chance, so ".mbm" occurs only where planted.
    data = bytearray(generator.randbytes(size).replace(b".m", b".\xed"))
    data[0:4] = b"\xff\x2a\x01\x00"
    total += size
    if number in edited:
        spots = []
        for _ in range(generator.randint(1, 5)):
            at = generator.randrange(4, size - 3)
            if all(abs(at - other) >= 5 for other in spots):
                spots.append(at)
        for at in spots:
            # Nor a '.' just before one, where a broken partial match would
            # make the count depend on the tool.
            if data[at - 1] == ord(".") and at - 1 >= 4:
                data[at - 1] = ord("-")
            data[at:at + 4] = b".mbm"
        occurrences += len(spots)
    with open("%s/pristine/%s" % (where, name), "wb") as out:
        out.write(data)
    if number in edited:
        with open("%s/edited/%s.bak" % (where, name), "wb") as out:
            out.write(data)
        data = data.replace(b".mbm", b".png")
    with open("%s/edited/%s" % (where, name), "wb") as out:
        out.write(data)
with open(where + "/list", "wb") as out:
    out.write(b"".join(name.encode() + b"\0" for name in names))
with open(where + "/facts", "w") as out:
    out.write("%d %d %d %d\n" % (files, len(edited), occurrences, total))
EOF
read -r _ edited_files occurrences total_bytes <"$work/facts" || die "cannot read $work/facts"

# Compares a folder with the state it must hold: the same names and bytes,
# with or without the backups.
cat >"$work/compare.py" <<'EOF'
import filecmp, os, sys
folder, reference, backups = sys.argv[1], sys.argv[2], sys.argv[3] == "yes"
have = set(os.listdir(folder))
want = set(name for name in os.listdir(reference) if backups or not name.endswith(".bak"))
if have != want:
    extra, lacking = sorted(have - want), sorted(want - have)
    sys.exit("the folder holds %d names it should not (%s) and lacks %d (%s)" % (
        len(extra), " ".join(extra[:3]), len(lacking), " ".join(lacking[:3])))
for name in sorted(want):
    if not filecmp.cmp(os.path.join(folder, name), os.path.join(reference, name), shallow=False):
        sys.exit("%s differs from what it must hold" % name)
EOF

# Empties the folder and copies a state into it, times kept, sharing no
# extents; on the image it is synced, so that its write-back does not fall
# into the timed run. hyperfine runs it before every run, warm-up included.
cat >"$work/restore.sh" <<'EOF'
set -eu
folder="$1" state="$2" flush="$3"
exec 2>>"$(dirname "$0")/prepare.log"
find "$folder" -mindepth 1 -delete
cp -a --reflink=never "$state/." "$folder/"
[ "$flush" = no ] || sync -f "$folder"
EOF

state_of() { case "$1" in edit) REPLY="$work/pristine" ;; again) REPLY="$work/edited" ;; esac; }

build_command() {
  case "$1" in
    many) command=(xargs -0 -a "$work/list" "$bytepatch" --find .mbm --replace .png --) ;;
    loop) command=(xargs -0 -a "$work/list" -I{} "$bytepatch" {} .mbm .png) ;;
    sed) command=(xargs -0 -a "$work/list" sed -i 's/\.mbm/.png/g') ;;
    cat) command=(xargs -0 -a "$work/list" cat) ;;
  esac
}

sits_out() {
  why=""
  if [ "$1" = sed ] && [ "$2" = again ]; then why="measured on the first run only"; fi
}

# Once per tool and case, outside the timing: a run under GNU time, then
# the folder compared with what it must hold. A bytepatch tool that fails
# sits out with the reason; anything else that fails stops the script.
# Adds the tool to `taking` or its reason to the notes.
run_checked() {
  local tool="$1" case="$2" status=0 reference backups=yes output
  state_of "$case"
  bash "$work/restore.sh" "$folder" "$REPLY" "$flush" || die "could not restore the folder of case $case on $fs"
  build_command "$tool"
  # What cat reads goes nowhere, as in the timed runs.
  output="$work/out"
  [ "$tool" != cat ] || output=/dev/null
  (cd "$folder" && /usr/bin/time -f %M -o "$work/rss" "${command[@]}" </dev/null >"$output" 2>"$work/err") || status=$?
  if [ "$status" -ne 0 ]; then
    case "$tool" in
      many|loop)
        echo "$tool|exit $status: $(grep -m1 . "$work/err" || echo 'no message')" >>"$notes"
        return 0 ;;
    esac
    cat "$work/err" >&2
    die "$tool exited with $status in case $case on $fs"
  fi
  reference="$work/edited"
  case "$tool" in
    cat) [ "$case" = again ] || reference="$work/pristine" ;;
    sed) backups=no ;;
  esac
  "$python" "$work/compare.py" "$folder" "$reference" "$backups" ||
    die "$tool left the folder wrong in case $case on $fs"
  if [ "$tool" = many ]; then
    # The counts line of the summary that the many-files form ends with,
    # below its heading and rule.
    grep -A2 -F "Summary:" "$work/out" | tail -n 1 | sed "s/^/many, $case on $fs: /" >>"$work/summaries" ||
      die "cannot read the output of many"
  fi
  echo "$tool $(tail -n 1 "$work/rss")" >>"$work/results/$fs.$case.peak"
  taking+=("$tool")
}

echo "folder: $files files of 1 KiB to $max_kib KiB, log-uniform, $((total_bytes >> 20)) MiB;" \
  "$edited_files of them with $occurrences '.mbm' -> '.png' in all"
echo "bytepatch $bytepatch"
echo "timed by $(hyperfine --version), one call per round running each tool once, order shifting each round; $runs round(s)"
[ "$runs" -ge 5 ] || echo "(fewer than 5 runs: medians and spreads say little)"
: >"$work/summaries"

measured=()
for fs in "${file_systems[@]}"; do
  if [ "$fs" = tmpfs ]; then
    if [ "$dir_type" != tmpfs ]; then
      echo
      echo "skipping tmpfs: $dir is $dir_type (give --dir on a tmpfs)"
      continue
    fi
    folder="$work/run"
    flush=no
    where="$dir"
  else
    if ! image_up $((total_mib * 3 / 2 + 512)) "$image_dir" >"$work/reason"; then
      image_down || die "could not take down the xfs image"
      echo
      echo "skipping xfs: $(cat "$work/reason")"
      continue
    fi
    folder="$mount_dir/run"
    flush=yes
    where="$mount_dir, on $loop_device ($loop_direct) backed by $image_dir ($(stat -f -c %T "$image_dir"))"
    if command -v xfs_info >/dev/null; then
      where+=", $(xfs_info "$mount_dir" | grep -o 'reflink=[01]' || echo 'reflink unknown')"
    fi
  fi
  mkdir "$folder" || die "cannot make $folder"
  echo
  echo "# $fs: $where"
  for case in "${cases[@]}"; do
    notes="$work/results/$fs.$case.notes"
    : >"$notes"
    : >"$work/results/$fs.$case.peak"
    taking=()
    for tool in "${tools[@]}"; do
      sits_out "$tool" "$case"
      if [ -n "$why" ]; then echo "$tool|$why" >>"$notes"; else run_checked "$tool" "$case"; fi
    done
    state_of "$case"
    quote_words bash "$work/restore.sh" "$folder" "$REPLY" "$flush"; prepare_line="$REPLY"
    load_1min; load_start="$REPLY"
    bench_rounds "$case" "$folder" "$prepare_line" "$work/rounds/$fs.$case"
    load_1min; load_end="$REPLY"
    rounds=()
    for round in $(seq "$runs"); do rounds+=("$work/rounds/$fs.$case.round$round.json"); done
    case "$case" in
      edit) heading="edit on $fs: $edited_files of $files files to change"; ratios=(many/sed many/loop many/cat loop/cat sed/cat) ;;
      again) heading="again on $fs: the edited folder, nothing to change"; ratios=(many/cat loop/cat) ;;
    esac
    ratio_arguments=()
    for pair in "${ratios[@]}"; do ratio_arguments+=(--ratio "$pair"); done
    "$python" "$root/bench/sum_rounds.py" --heading "$heading, $runs run(s)" \
      --tools "$(IFS=,; echo "${tools[*]}")" --yardstick cat --peak "$work/results/$fs.$case.peak" --notes "$notes" \
      --per "$files" --medians "$work/results/$fs.$case.medians" ${tsv_arguments[@]+"${tsv_arguments[@]}"} \
      --label "$fs	$case" "${ratio_arguments[@]}" "${rounds[@]}" || die "could not sum up case $case on $fs"
    echo "load average (1 min): $load_start before the timed runs, $load_end after"
  done
  measured+=("$fs")
  if [ "$fs" = tmpfs ]; then
    rm -rf "$folder" || die "cannot remove $folder"
  else
    image_down || die "could not take down the xfs image"
  fi
done

if [ -s "$work/summaries" ]; then
  echo
  echo "summaries of the many-files form (first, checked run):"
  sed 's/^/  /' "$work/summaries" || die "cannot read the summaries"
fi

# The figures the project tracks, as ratios of medians from the same rounds.
median_of() {
  local file="$work/results/$1.$2.medians" name value
  REPLY=""
  [ -f "$file" ] || return 0
  while read -r name value; do
    if [ "$name" = "$3" ]; then REPLY="$value"; fi
  done <"$file"
}
tracked() {
  local label="$1" fs="$2" case="$3" a b
  median_of "$fs" "$case" "$4"; a="$REPLY"
  median_of "$fs" "$case" "$5"; b="$REPLY"
  if [ -n "$a" ] && [ -n "$b" ]; then
    awk -v label="$label" -v a="$a" -v b="$b" 'BEGIN { printf "  %-36s %s\n", label, (b > 0 ? sprintf("%.2f", a / b) : "-") }'
  else
    printf '  %-36s %s\n' "$label" "not measured"
  fi
}
echo
echo "tracked figures (ratios of medians):"
for fs in ${measured[@]+"${measured[@]}"}; do
  tracked "many / sed -i, edit, $fs" "$fs" edit many sed
  tracked "many / loop, edit, $fs" "$fs" edit many loop
  tracked "many / cat, edit, $fs" "$fs" edit many cat
  tracked "many / cat, again, $fs" "$fs" again many cat
  tracked "loop / cat, edit, $fs" "$fs" edit loop cat
done
