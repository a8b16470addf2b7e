#!/usr/bin/env python3
"""Runs one libFuzzer target for a bounded time on a scratch copy of its
committed corpus, so the run never changes the repository. Fails on any
crash, sanitizer report, leak or model mismatch, and on a run that executed
nothing.

usage: run_fuzz.py FUZZER CORPUS ARTIFACT_PREFIX SECONDS MAX_LEN
"""
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    fuzzer, corpus, artifact_prefix, seconds, max_len = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="bytepatch-fuzz-") as scratch:
        work_corpus = scratch + "/corpus"
        shutil.copytree(corpus, work_corpus)
        command = [
            fuzzer,
            "-max_total_time=" + seconds,
            "-max_len=" + max_len,
            "-timeout=10",
            "-print_final_stats=1",
            "-artifact_prefix=" + artifact_prefix,
            work_corpus,
        ]
        print(" ".join(command), flush=True)
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")
    output = result.stdout
    sys.stdout.write(output)
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", output, re.MULTILINE))
    executions = int(stats.get("number_of_executed_units", "0"))
    print("%s: %d executions (limit %s s, %s/s), %s new inputs, exit code %d"
          % (fuzzer.rsplit("/", 1)[-1], executions, seconds,
             stats.get("average_exec_per_sec", "?"), stats.get("new_units_added", "?"),
             result.returncode))
    if result.returncode != 0:
        print("FAILED: the fuzzer stopped on a fault; its input is at %s*" % artifact_prefix)
        return 1
    if executions == 0:
        print("FAILED: nothing was executed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
