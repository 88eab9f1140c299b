#!/usr/bin/env python3
"""Keeps the README's C++ code blocks equal to the example programs.

Every ```cpp block of the README follows a line that names its source:

    <!-- excerpt: examples/run_command.cc buffered -->

which stands for the lines of that file between `// [readme:buffered]` and
`// [readme:end]`, less the indentation they have in common, or the whole
file when no region is named. Paths are relative to the README's directory.

    readme_excerpts.py README.md            checks, and prints what differs
    readme_excerpts.py --update README.md   writes the blocks from the files

Also fails for a C++ block without its line, for a region that a file lacks
or marks twice, and for a region of a file in examples/ that no block shows.
"""

import difflib
import pathlib
import re
import sys
import textwrap

SOURCE = re.compile(r"^<!-- excerpt: (\S+)(?: (\S+))? -->$")
BEGIN = re.compile(r"^\s*// \[readme:([A-Za-z0-9_-]+)\]\s*$")
FENCE_OPEN = re.compile(r"^```(\w*)\s*$")


def regions(path):
    """The named regions of a file, name -> text; raises ValueError on bad markers."""
    found, name, lines = {}, None, []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = BEGIN.match(line)
        if m and m.group(1) == "end":
            if name is None:
                raise ValueError(f"{path}:{number}: [readme:end] without a region")
            found[name] = textwrap.dedent("\n".join(lines)) + "\n"
            name = None
        elif m:
            if name is not None:
                raise ValueError(f"{path}:{number}: region {m.group(1)} inside region {name}")
            if m.group(1) in found:
                raise ValueError(f"{path}:{number}: region {m.group(1)} is marked twice")
            name, lines = m.group(1), []
        elif name is not None:
            lines.append(line)
    if name is not None:
        raise ValueError(f"{path}: region {name} has no [readme:end]")
    return found


def main(argv):
    update = "--update" in argv
    args = [a for a in argv if a != "--update"]
    if len(args) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    readme = pathlib.Path(args[0])
    base = readme.parent
    lines = readme.read_text().splitlines(keepends=True)

    problems, out, used, files = [], [], set(), {}
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE_OPEN.match(line)
        if not fence or fence.group(1) == "":
            out.append(line)
            i += 1
            continue
        # A fenced block: lines[i] opens it, lines[end] closes it.
        end = i + 1
        while end < len(lines) and lines[end].rstrip("\n") != "```":
            end += 1
        if end == len(lines):
            problems.append(f"{readme}:{i + 1}: the block is never closed")
            break
        block = "".join(lines[i + 1:end])
        source = SOURCE.match(lines[i - 1].rstrip("\n")) if i > 0 else None
        if fence.group(1) == "cpp" and not source:
            problems.append(f"{readme}:{i + 1}: a C++ block without <!-- excerpt: FILE REGION -->")
        if source:
            path = base / source.group(1)
            region = source.group(2)
            try:
                if path not in files:
                    files[path] = regions(path)
                want = files[path][region] if region else path.read_text()
            except (OSError, ValueError) as e:
                problems.append(f"{readme}:{i + 1}: {e}")
                want = None
            except KeyError:
                problems.append(f"{readme}:{i + 1}: {path} has no region {region}")
                want = None
            used.add((path, region))
            if want is not None and want != block:
                if update:
                    block = want
                else:
                    diff = difflib.unified_diff(block.splitlines(True), want.splitlines(True),
                                                f"{readme}:{i + 2}", f"{path} [{region or 'whole'}]")
                    problems.append(f"{readme}:{i + 1}: the block differs from its source:\n"
                                    + "".join(diff))
        out.append(line)
        out.append(block)
        out.append(lines[end])
        i = end + 1

    # Every marked region of the examples is shown.
    for path in sorted((base / "examples").rglob("*")):
        if path.is_file() and path not in files and "[readme:" in path.read_text(errors="replace"):
            try:
                files[path] = regions(path)
            except ValueError as e:
                problems.append(str(e))
    for path, found in files.items():
        for name in found:
            if (path, name) not in used:
                problems.append(f"{path}: region {name} is shown nowhere in {readme}")

    if update and not problems:
        readme.write_text("".join(out))
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
