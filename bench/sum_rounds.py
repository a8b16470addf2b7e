"""Sums up the hyperfine rounds of one case for folder_run.sh and sparse_run.sh.

Every round is one hyperfine JSON export holding one run of each tool; the
median, min, max and spread (max - min) / median are taken over the rounds,
and every tool's median is given as a ratio to the yardstick's median from
the same rounds, so that the ratios hold across machines and loads where the
seconds do not.
"""
import argparse
import json
import statistics
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--heading", required=True)
    parser.add_argument("--tools", required=True, help="every tool asked for, comma-separated, in order")
    parser.add_argument("--yardstick", required=True, help="the tool every median is divided by")
    parser.add_argument("--peak", help='file of "tool KiB" lines from GNU time')
    parser.add_argument("--notes", help='file of "tool|why it sat out" lines')
    parser.add_argument("--per", type=int, default=0, help="also give each median divided by this count, in ms")
    parser.add_argument("--per-name", default="file")
    parser.add_argument("--ratio", action="append", default=[], help="A/B: also print median A / median B")
    parser.add_argument("--medians", required=True, help='writes "tool median" lines here')
    parser.add_argument("--tsv", help="appends a tab-separated line per tool here")
    parser.add_argument("--label", default="", help="first columns of the TSV lines, tab-separated")
    parser.add_argument("rounds", nargs="+")
    options = parser.parse_args()

    wall, cpu = {}, {}
    for path in options.rounds:
        with open(path) as export:
            for result in json.load(export)["results"]:
                wall.setdefault(result["command"], []).extend(result["times"])
                cpu.setdefault(result["command"], []).append(result["user"] + result["system"])
    peak = {}
    if options.peak:
        with open(options.peak) as lines:
            for line in lines:
                tool, kib = line.split()
                peak[tool] = kib
    why = {}
    if options.notes:
        with open(options.notes) as lines:
            for line in lines:
                if "|" in line:
                    tool, reason = line.rstrip("\n").split("|", 1)
                    why[tool] = reason
    tools = options.tools.split(",")
    median = {tool: statistics.median(wall[tool]) for tool in tools if tool in wall}

    def ratio(a, b):
        if a in median and b in median and median[b] > 0:
            return "%.2f" % (median[a] / median[b])
        return "-"

    print()
    print("== " + options.heading)
    columns = "%-11s %9s %8s %8s %8s %9s %8s %9s"
    header = ("tool", "median s", "min s", "max s", "spread%", "x " + options.yardstick[:7], "CPU s", "peak KiB")
    if options.per:
        columns += " %10s"
        header += ("ms/" + options.per_name,)
    print(columns % header)
    with open(options.medians, "w") as medians:
        for tool in tools:
            if tool not in median:
                print("%-11s (sits out: %s)" % (tool, why.get(tool, "no runs")))
                continue
            times = wall[tool]
            low, high, middle = min(times), max(times), median[tool]
            spread = (high - low) / middle * 100 if middle > 0 else 0.0
            row = (tool, "%.3f" % middle, "%.3f" % low, "%.3f" % high, "%.1f" % spread,
                   ratio(tool, options.yardstick), "%.3f" % statistics.median(cpu[tool]), peak.get(tool, "-"))
            if options.per:
                row += ("%.3f" % (middle * 1000 / options.per),)
            print(columns % row)
            medians.write("%s %.6f\n" % (tool, middle))
            if options.tsv:
                with open(options.tsv, "a") as out:
                    fields = ([options.label] if options.label else []) + [
                        tool, str(len(times)), "%.6f" % middle, "%.6f" % low, "%.6f" % high, "%.1f" % spread,
                        ratio(tool, options.yardstick), "%.6f" % statistics.median(cpu[tool]), peak.get(tool, "-")]
                    out.write("\t".join(fields) + "\n")
    for pair in options.ratio:
        a, b = pair.split("/")
        if a in median and b in median:
            print("%s / %s: %s" % (a, b, ratio(a, b)))


if __name__ == "__main__":
    sys.exit(main())
