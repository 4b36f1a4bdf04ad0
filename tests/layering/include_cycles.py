#!/usr/bin/env python3
"""No two components (a file pair, NAME.h with NAME.cpp) include each other, however many
steps round: each one can be read, built and tested on what lies below it. Lists every cycle
and fails when there is one.
Usage: include_cycles.py SOURCE_ROOT FOLDER..."""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)\.h"', re.MULTILINE)


def components(root, folders):
    graph = {}
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            name = str(path.relative_to(root).with_suffix(""))
            targets = graph.setdefault(name, set())
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                if included != name:
                    targets.add(included)
    return graph


def cycles(graph):
    """The strongly connected components of more than one component (Tarjan's)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, ()):
            if target not in graph:
                continue
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            member, group = None, []
            while member != node:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    graph = components(root, sys.argv[2:])
    if not graph:
        print(f"no sources under {root}", file=sys.stderr)
        return 2
    found = cycles(graph)
    for group in found:
        print("components that include each other: " + ", ".join(group))
    if found:
        print("break each cycle: pass what the lower one needs in (a lookup, an interface)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
