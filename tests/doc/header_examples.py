#!/usr/bin/env python3
"""Writes the installed headers' examples out as one C++ file, to be compiled.

An example is a run of comment lines at the start of a line that begin with
"//   " (three blanks), but for a list ("//   - ..."), as in

    //   auto [conn, err] = tolvane::Connect("127.0.0.1:5000");
    //   if (err) return err;

Each becomes a block in the body of a function that returns a tolvane::Error,
in namespace tolvane, with a connection `conn` and an error `err` at hand
(an example may make its own); a line of "..." stands for more code, and a
trailing "..." for a statement.

    header_examples.py [--include FILE]... OUT.cc HEADER...

Each --include FILE adds #include "FILE" before the headers (messages that
an example takes from a program's own .proto).
"""

import pathlib
import re
import sys

EXAMPLE = re.compile(r"^//   (.*)$")


def examples(path):
    """The header's examples, each a list of lines."""
    found, lines = [], []
    for line in path.read_text().splitlines() + [""]:
        m = EXAMPLE.match(line)
        if m:
            lines.append(m.group(1))
        elif lines:
            if not lines[0].startswith("- "):
                found.append(lines)
            lines = []
    return found


def code(line):
    stripped = line.strip()
    if stripped.startswith("..."):
        return "// " + stripped
    if re.search(r"\)\s*\.\.\.$", stripped):
        return re.sub(r"\.\.\.$", "{}", line)
    return line


def main(argv):
    includes = []
    while len(argv) >= 2 and argv[0] == "--include":
        includes.append(argv[1])
        argv = argv[2:]
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = ["// Made by tests/doc/header_examples.py from the installed headers' examples.",
           "#include <chrono>", "#include <iostream>", "#include <string>"]
    out.extend(f'#include "{i}"' for i in includes)
    headers = [pathlib.Path(h) for h in argv[1:]]
    for h in headers:
        out.append(f'#include "tolvane/{h.name}"')
    out.append("namespace tolvane::header_examples {")
    n = 0
    for h in headers:
        for lines in examples(h):
            n += 1
            out.append(f"// {h.name}, example {n}")
            out.append(f"[[maybe_unused]] Error Example{n}(const Conn& conn, const Error& err) {{")
            out.append("  (void)conn;")
            out.append("  (void)err;")
            out.append("  {")
            out.extend("    " + code(line) for line in lines)
            out.append("  }")
            out.append("  return {};")
            out.append("}")
    out.append("}  // namespace tolvane::header_examples")
    pathlib.Path(argv[0]).write_text("\n".join(out) + "\n")
    print(f"{n} examples from {len(headers)} headers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
