#!/usr/bin/env python3
"""Checks what a user gets: the manual page, `cmake --install`, and the
package that cpack makes (a .deb on Linux, a .zip on Windows), down to
running the packaged program on a scratch file.

  check_packaging.py manpage --source DIR --version X.Y.Z
  check_packaging.py install --build DIR --source DIR --cmake CMAKE
  check_packaging.py package --build DIR --source DIR --cpack CPACK
                             --program BUILT_PROGRAM --version X.Y.Z

The emulator that runs the program (qemu-i386, wine) comes from
BYTEPATCH_EMULATOR, ';'-separated, as for the end-to-end tests.
Exits 0 when every check passed, 1 otherwise, naming each failure.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

EMULATOR = [part for part in os.environ.get("BYTEPATCH_EMULATOR", "").split(";") if part]
SIGNATURE = b"\xff\x2a\x01\x00"
OLD_TIMES = (1234567890, 1300000000)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")
    return condition


def run(command, **options):
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, **options)
    print(f"+ {' '.join(command)}  [{time.monotonic() - started:.1f} s]", flush=True)
    return result


def scratch(prefix):
    return tempfile.mkdtemp(prefix=f"bytepatch-{prefix}-")


# The packaged program on a scratch file: the main path, the question
# answered from standard input, and the question declined at end of input.
# (arguments, content, stdin, exit code, content after, report line)
RUN_CASES = [
    (["target.dat"], SIGNATURE + b"a.mbm\0b.mbm.mbm", b"", 0,
     SIGNATURE + b"a.png\0b.png.png", b"Changed 3 occurrences of '.mbm' to '.png'"),
    (["target.dat", "v1.0.3", "v1.0.4"], b"MZ\x90\0 v1.0.3 v1.0.3x", b"yes\n", 0,
     b"MZ\x90\0 v1.0.4 v1.0.4x", b"Changed 2 occurrences of 'v1.0.3' to 'v1.0.4'"),
    (["target.dat"], b"MZ\x90\0 a.mbm", b"", 7, b"MZ\x90\0 a.mbm", None),
]


def check_runs(program, label):
    for arguments, content, answer, code, edited, report in RUN_CASES:
        directory = scratch("run")
        try:
            target = os.path.join(directory, "target.dat")
            with open(target, "wb") as stream:
                stream.write(content)
            os.utime(target, OLD_TIMES)
            result = run(EMULATOR + [program] + arguments, input=answer, cwd=directory, timeout=120)
            what = f"{label}: bytepatch {' '.join(arguments)} with input {answer!r}"
            if not check(result.returncode == code,
                         f"{what}: exit {result.returncode}, expected {code}\n"
                         f"stdout {result.stdout!r}\nstderr {result.stderr!r}"):
                continue
            backup = target + ".bak"
            # Times first: reading the files moves their access times.
            if code == 0:
                for path in (target, backup):
                    if os.path.exists(path):
                        status = os.stat(path)
                        check((int(status.st_atime), int(status.st_mtime)) == OLD_TIMES,
                              f"{what}: {os.path.basename(path)} lost its times")
            with open(target, "rb") as stream:
                check(stream.read() == edited, f"{what}: file content not as expected")
            if code != 0:
                check(not os.path.lexists(backup), f"{what}: a backup was written")
                continue
            check(report in result.stdout, f"{what}: report lacks {report!r}: {result.stdout!r}")
            if check(os.path.exists(backup), f"{what}: no backup"):
                with open(backup, "rb") as stream:
                    check(stream.read() == content, f"{what}: backup differs from the original")
        finally:
            shutil.rmtree(directory, ignore_errors=True)


def exit_codes_of_program(header):
    """Exit codes as a shell sees them, from the program's own constants."""
    with open(header, encoding="utf-8") as stream:
        values = re.findall(r"const int EXIT_\w+ = (-?\d+);", stream.read())
    return {int(value) & 0xFF for value in values}


def exit_codes_of_page(page_text):
    section = re.search(r'^\.SH "?EXIT STATUS"?\n(.*?)^\.SH', page_text, re.M | re.S)
    if section is None:
        return set()
    return {int(code) for code in re.findall(r"^\.TP\n\.B (\d+)$", section.group(1), re.M)}


def manpage(arguments):
    page = source_page(arguments)
    result = run(["groff", "-ww", "-man", "-z", page])
    check(result.returncode == 0 and not result.stdout and not result.stderr,
          f"groff -ww -man -z is not silent on {page}:\n{result.stderr.decode(errors='replace')}")
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    title = re.search(r"^\.TH .*$", text, re.M)
    check(title is not None and f'"bytepatch {arguments.version}"' in title.group(0),
          f"the page's .TH line does not name bytepatch {arguments.version}")
    # Every code the program can return is explained, and no other.
    program = exit_codes_of_program(os.path.join(arguments.source, "src", "bytepatch.h"))
    documented = exit_codes_of_page(text)
    check(program and program == documented,
          f"EXIT STATUS lists {sorted(documented)}, the program returns {sorted(program)}")


def source_page(arguments):
    return os.path.join(arguments.source, "doc", "bytepatch.1")


def tree_files(root):
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def install(arguments):
    prefix = scratch("install")
    try:
        result = run([arguments.cmake, "--install", arguments.build, "--prefix", prefix])
        if not check(result.returncode == 0,
                     f"cmake --install failed:\n{result.stderr.decode(errors='replace')}"):
            return
        expected = {"bin/bytepatch", "share/man/man1/bytepatch.1"}
        installed = tree_files(prefix)
        check(installed == expected, f"installed {sorted(installed)}, expected {sorted(expected)}")
        program = os.path.join(prefix, "bin", "bytepatch")
        page = os.path.join(prefix, "share", "man", "man1", "bytepatch.1")
        if os.path.exists(page):
            with open(page, "rb") as installed_page, open(source_page(arguments), "rb") as source:
                check(installed_page.read() == source.read(), "installed manual page differs from doc/bytepatch.1")
        if check(os.path.exists(program) and os.access(program, os.X_OK), "bin/bytepatch is not executable"):
            check_runs(program, "installed")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def binary_kind(path):
    """('elf', Debian architecture) or ('pe', Windows package suffix) of a program."""
    with open(path, "rb") as stream:
        head = stream.read(4096)
    if head[:4] == b"\x7fELF":
        machine = int.from_bytes(head[18:20], "little")
        return "elf", {3: "i386", 62: "amd64", 183: "arm64"}.get(machine, f"machine {machine}")
    if head[:2] == b"MZ":
        offset = int.from_bytes(head[0x3C:0x40], "little")
        machine = int.from_bytes(head[offset + 4:offset + 6], "little")
        return "pe", {0x14C: "win32", 0x8664: "win64"}.get(machine, f"machine {machine:#x}")
    return "unknown", "unknown"


def deb_fields(deb):
    result = run(["dpkg-deb", "--field", deb])
    fields = {}
    name = None
    for line in result.stdout.decode().splitlines():
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def newest_glibc(program):
    result = run(["objdump", "-T", program])
    versions = re.findall(rb"\(GLIBC_([0-9.]+)\)", result.stdout)
    return max((tuple(int(part) for part in version.split(b".")) for version in versions), default=None)


def licence_parts(arguments):
    """(copyright holder, licence text) of LICENSE."""
    with open(os.path.join(arguments.source, "LICENSE"), encoding="utf-8") as stream:
        text = stream.read()
    found = re.match(r"MIT License\n\nCopyright \(c\) ([^\n]+)\n\n(.*?)\n*$", text, re.S)
    check(found is not None, "LICENSE is not the MIT licence with one copyright line")
    return found.groups() if found else (None, None)


def deb822_paragraphs(text):
    """Fields of each paragraph, a continued field's lines joined by newlines
    with the leading space taken off and a lone '.' read as an empty line."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = {}
        name = None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and name:
                line = line[1:]
                fields[name] += "\n" + ("" if line == "." else line)
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def check_copyright(path, arguments):
    """The machine-readable copyright file says what LICENSE says."""
    with open(path, encoding="utf-8") as stream:
        paragraphs = deb822_paragraphs(stream.read())
    check(paragraphs[0].get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
          f"copyright names no machine-readable format: {paragraphs[0]}")
    holder, text = licence_parts(arguments)
    files = [paragraph for paragraph in paragraphs if paragraph.get("Files") == "*"]
    if not check(len(files) == 1, f"copyright has {len(files)} paragraphs for all files, expected 1"):
        return
    check(files[0].get("Copyright") == holder,
          f"copyright names {files[0].get('Copyright')!r}, LICENSE names {holder!r}")
    name, _, body = files[0].get("License", "").partition("\n")
    check(name == "Expat", f"copyright names the licence {name!r}, expected Expat (the MIT licence)")
    check(body == text, "copyright's licence text differs from LICENSE")


def check_changelog(path, arguments):
    """The packaged changelog is the source one, compressed reproducibly, and
    its latest entry is this version."""
    with open(path, "rb") as stream:
        packed = stream.read()
    # gzip header: magic, method, flags, time, extra flags (RFC 1952).
    check(packed[:3] == b"\x1f\x8b\x08", "changelog.gz is not gzip data")
    check(packed[3] == 0, f"changelog.gz carries a file name or other extra fields (flags {packed[3]:#x})")
    check(packed[4:8] == b"\0\0\0\0", "changelog.gz carries a time stamp: its bytes depend on when it was made")
    check(packed[8] == 2, "changelog.gz is not compressed at the highest level")
    with open(os.path.join(arguments.source, "packaging", "changelog"), "rb") as stream:
        source = stream.read()
    text = gzip.decompress(packed)
    check(text == source, "packaged changelog differs from packaging/changelog")
    latest = re.match(rb"bytepatch \(([^)]+)\) ", text)
    latest = latest.group(1).decode() if latest else None
    check(latest == arguments.version, f"latest changelog entry is {latest}, the package is {arguments.version}")


def check_lintian(deb):
    """Debian's package checker finds no error and no warning in the package."""
    lintian = shutil.which("lintian")
    if not check(lintian is not None, "lintian is not installed (scripts/install-deps.sh installs it)"):
        return
    result = run([lintian, "--fail-on", "error,warning", "--no-tag-display-limit", deb])
    output = result.stdout.decode(errors="replace")
    print(output, end="")
    tags = [line for line in output.splitlines() if re.match(r"[EW]: ", line)]
    check(result.returncode == 0 and not tags,
          f"lintian exits {result.returncode} on {os.path.basename(deb)}:\n"
          + ("\n".join(tags) or result.stderr.decode(errors="replace")))


def check_deb(deb, arguments, architecture):
    expected_name = f"bytepatch_{arguments.version}_{architecture}.deb"
    check(os.path.basename(deb) == expected_name,
          f"package is {os.path.basename(deb)}, expected {expected_name}")

    fields = deb_fields(deb)
    print(f"fields: {fields}")
    check(fields.get("Package") == "bytepatch", f"Package: {fields.get('Package')}")
    check(fields.get("Architecture") == architecture,
          f"Architecture: {fields.get('Architecture')}, the program is {architecture}")
    check(fields.get("Version") == arguments.version, f"Version: {fields.get('Version')}")
    check(fields.get("Section") == "utils", f"Section: {fields.get('Section')}")
    check(re.match(r".+ <[^@>\s]+@[^>\s]+>$", fields.get("Maintainer", "")) is not None,
          f"Maintainer is not a name and address: {fields.get('Maintainer')!r}")
    description = fields.get("Description", "").split("\n")
    check(len(description) >= 2 and description[0], "Description lacks a summary and a long text")
    check(all(len(line) < 80 for line in description), "Description has lines of 80 columns or more")
    depends = re.fullmatch(r"libc6 \(>= ([0-9.]+)\)", fields.get("Depends", ""))
    check(depends is not None, f"Depends is not libc6 with a least version: {fields.get('Depends')!r}")

    listing = run(["dpkg-deb", "--contents", deb]).stdout.decode().splitlines()
    entries = {}
    for line in listing:
        parts = line.split(None, 5)
        if len(parts) == 6:
            entries[parts[5]] = (parts[0], parts[1])
    files = {name: mode for name, (mode, _) in entries.items() if not mode.startswith("d")}
    expected = {"./usr/bin/bytepatch": "-rwxr-xr-x", "./usr/share/man/man1/bytepatch.1.gz": "-rw-r--r--",
                "./usr/share/doc/bytepatch/copyright": "-rw-r--r--",
                "./usr/share/doc/bytepatch/changelog.gz": "-rw-r--r--"}
    check(files == expected, f"package holds {files}, expected {expected}")
    check(all(owner == "root/root" for _, owner in entries.values()), "package holds files not owned by root")
    check_lintian(deb)

    root = scratch("deb-root")
    try:
        result = run(["dpkg", "-x", deb, root])
        if not check(result.returncode == 0, f"dpkg -x failed: {result.stderr!r}"):
            return
        program = os.path.join(root, "usr", "bin", "bytepatch")
        page = os.path.join(root, "usr", "share", "man", "man1", "bytepatch.1.gz")
        if os.path.exists(page):
            with gzip.open(page) as packed, open(source_page(arguments), "rb") as source:
                check(packed.read() == source.read(), "packaged manual page differs from doc/bytepatch.1")
        documents = os.path.join(root, "usr", "share", "doc", "bytepatch")
        if os.path.exists(os.path.join(documents, "copyright")):
            check_copyright(os.path.join(documents, "copyright"), arguments)
        if os.path.exists(os.path.join(documents, "changelog.gz")):
            check_changelog(os.path.join(documents, "changelog.gz"), arguments)
        if not check(os.path.exists(program), "usr/bin/bytepatch missing after dpkg -x"):
            return
        check(binary_kind(program) == ("elf", architecture),
              f"packaged program is {binary_kind(program)}, package says {architecture}")
        # The least libc6 version must cover every symbol version the program needs.
        needed = newest_glibc(program)
        if depends and needed:
            least = tuple(int(part) for part in depends.group(1).split("."))
            check(needed <= least, f"program needs GLIBC_{'.'.join(map(str, needed))}, "
                                   f"package depends on libc6 (>= {depends.group(1)})")
        check_runs(program, f"{architecture} package")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_zip(archive, arguments, suffix):
    top = f"bytepatch-{arguments.version}-{suffix}"
    check(os.path.basename(archive) == top + ".zip",
          f"package is {os.path.basename(archive)}, expected {top}.zip")
    listing = run(["unzip", "-l", archive]).stdout.decode().splitlines()
    names = {line.split()[-1] for line in listing if re.match(r"\s*\d+\s+\S+\s+\S+\s+\S", line)}
    names = {name for name in names if not name.endswith("/")}
    # The notes beside the program, readable in Notepad: (source, name in the
    # zip). The licence always goes with the program.
    texts = [("LICENSE", "LICENSE.txt")]
    if os.path.exists(os.path.join(arguments.source, "README.md")):
        texts.append(("README.md", "README.txt"))
    expected = {f"{top}/bytepatch.exe"} | {f"{top}/{name}" for _, name in texts}
    check(names == expected, f"zip holds {sorted(names)}, expected {sorted(expected)}")

    directory = scratch("zip")
    try:
        with zipfile.ZipFile(archive) as unpacked:
            unpacked.extractall(directory)
        for source_name, name in texts:
            if not os.path.exists(os.path.join(directory, top, name)):
                continue
            with open(os.path.join(directory, top, name), "rb") as stream:
                text = stream.read()
            with open(os.path.join(arguments.source, source_name), "rb") as stream:
                source = stream.read().replace(b"\r\n", b"\n")
            check(b"\n" not in text.replace(b"\r\n", b""), f"{name} has line ends without CR")
            check(text.replace(b"\r\n", b"\n") == source, f"{name} differs from {source_name}")
        program = os.path.join(directory, top, "bytepatch.exe")
        if not check(os.path.exists(program), "bytepatch.exe missing from the zip"):
            return
        check(binary_kind(program) == ("pe", suffix),
              f"packaged program is {binary_kind(program)}, zip is {suffix}")
        if EMULATOR:
            check_runs(program, f"{suffix} zip")
        else:
            print("no emulator for this build: the packaged program is inspected, not run")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def package(arguments):
    kind, architecture = binary_kind(arguments.program)
    output = scratch("cpack")
    try:
        config = os.path.join(arguments.build, "CPackConfig.cmake")
        result = run([arguments.cpack, "--config", config, "-B", output])
        print(result.stdout.decode(errors="replace"))
        if not check(result.returncode == 0, f"cpack failed:\n{result.stderr.decode(errors='replace')}"):
            return
        extension = {"elf": ".deb", "pe": ".zip"}.get(kind)
        made = [name for name in os.listdir(output) if os.path.isfile(os.path.join(output, name))]
        if not check(extension and len(made) == 1 and made[0].endswith(extension),
                     f"cpack made {made}, expected one {extension} for a {kind} program"):
            return
        if kind == "elf":
            check_deb(os.path.join(output, made[0]), arguments, architecture)
        else:
            check_zip(os.path.join(output, made[0]), arguments, architecture)
    finally:
        shutil.rmtree(output, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("manpage")
    command.add_argument("--source", required=True)
    command.add_argument("--version", required=True)
    command.set_defaults(action=manpage)
    command = commands.add_parser("install")
    command.add_argument("--build", required=True)
    command.add_argument("--source", required=True)
    command.add_argument("--cmake", default="cmake")
    command.set_defaults(action=install)
    command = commands.add_parser("package")
    command.add_argument("--build", required=True)
    command.add_argument("--source", required=True)
    command.add_argument("--cpack", default="cpack")
    command.add_argument("--program", required=True)
    command.add_argument("--version", required=True)
    command.set_defaults(action=package)
    arguments = parser.parse_args()
    arguments.action(arguments)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
