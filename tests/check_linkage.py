#!/usr/bin/env python3
"""Checks that a build of bytepatch is the right kind of program and links
only the platform's C runtime.

usage: check_linkage.py linux|windows 32|64 PROGRAM
"""
import re
import subprocess
import sys


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_linux(bits, program):
    header = run("readelf", "-h", program)
    machine = "Intel 80386" if bits == "32" else "Advanced Micro Devices X86-64"
    elf_class = "ELF32" if bits == "32" else "ELF64"
    problems = []
    if machine not in header:
        problems.append(f"machine is not {machine}")
    if elf_class not in header:
        problems.append(f"class is not {elf_class}")
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", program))
    if needed != ["libc.so.6"]:
        problems.append(f"needs {needed}, expected only libc.so.6")
    return problems


def check_windows(bits, program):
    prefix = "i686-w64-mingw32-" if bits == "32" else "x86_64-w64-mingw32-"
    dump = run(prefix + "objdump", "-p", program)
    problems = []
    magic = "PE32" if bits == "32" else "PE32+"
    if not re.search(rf"^Magic\s+\w+\s+\({re.escape(magic)}\)", dump, re.M):
        problems.append(f"not a {magic} image")
    if not re.search(r"^Subsystem\s+0+3\s", dump, re.M):
        problems.append("not a console program (subsystem 3)")
    file_format = "pei-i386" if bits == "32" else "pei-x86-64"
    if f"file format {file_format}" not in dump:
        problems.append(f"not {file_format}")
    dlls = sorted(set(name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)))
    if dlls != ["kernel32.dll", "msvcrt.dll"]:
        problems.append(f"imports {dlls}, expected only kernel32.dll and msvcrt.dll")
    return problems


def main():
    platform, bits, program = sys.argv[1:4]
    problems = (check_linux if platform == "linux" else check_windows)(bits, program)
    for problem in problems:
        print(f"{program}: {problem}")
    if not problems:
        print(f"{program}: {platform} {bits}-bit, only the C runtime linked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
