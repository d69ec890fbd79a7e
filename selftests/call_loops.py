#!/usr/bin/env python3
"""Finds call loops between source files from the symbols of their objects.

Each object's undefined symbols are matched with the object that defines
them, which gives a file-level graph of who calls (or reads) whom.  An edge
lies on a loop exactly when both its ends fall in one strongly connected
component.  Such edges listed in the known-loops file are printed as a
warning; any other one fails the check.

usage: call_loops.py --source-dir DIR --known FILE OBJECT...
"""
import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys

# Symbol types that define something another object can bind to.
STRONG = set("TDBRCGSiu")
WEAK = set("WV")


def source_of(obj, source_dir):
    """framework/x.cpp for .../<target>.dir/framework/x.cpp.o."""
    path = obj[:-2] if obj.endswith(".o") else obj
    parts = path.replace(os.sep, "/").split("/")
    for i, part in enumerate(parts):
        if part.endswith(".dir"):
            rel = os.path.normpath("/".join(parts[i + 1:]))
            if os.path.exists(os.path.join(source_dir, rel)):
                return rel
    return os.path.relpath(path, source_dir)


def symbols(obj):
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in STRONG:
            defined.add((name, True))
        elif kind in WEAK:
            defined.add((name, False))
    return defined, undefined


def graph(objects, source_dir):
    """{file: {file: [symbol, ...]}}"""
    strong, weak = {}, collections.defaultdict(set)
    uses = {}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        found = list(pool.map(symbols, objects))
    for obj, (defined, undefined) in zip(objects, found):
        src = source_of(obj, source_dir)
        for name, is_strong in defined:
            if is_strong:
                strong[name] = src
            else:
                weak[name].add(src)
        uses[src] = undefined
    edges = {src: collections.defaultdict(list) for src in uses}
    for src, undefined in uses.items():
        for name in sorted(undefined):
            target = strong.get(name)
            # Header code is emitted weak by each of its users; a weak
            # definition names its file only when it is the only one.
            if target is None and len(weak.get(name, ())) == 1:
                target = next(iter(weak[name]))
            if target is not None and target != src:
                edges[src][target].append(name)
    return edges


def components(edges):
    """Strongly connected components (Tarjan), as {file: component id}."""
    index, low, on_stack, stack, comp = {}, {}, set(), [], {}
    counter = [0]

    def visit(root):
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, it = work[-1]
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges[nxt]))))
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        comp[member] = node
                        if member == node:
                            break

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return comp


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def read_known(path):
    known = set()
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            caller, arrow, callee = line.partition(" -> ")
            if not arrow:
                sys.exit(f"{path}: not 'caller -> callee': {line}")
            known.add((caller.strip(), callee.strip()))
    return known


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--known", required=True)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    edges = graph(args.objects, args.source_dir)
    comp = components(edges)
    looping = sorted((a, b) for a in edges for b in edges[a] if comp[a] == comp[b])
    known = read_known(args.known)

    loops = collections.defaultdict(list)
    for a, b in looping:
        loops[comp[a]].append((a, b))
    new = [e for e in looping if e not in known]
    for members in sorted(loops.values()):
        files = sorted({f for e in members for f in e})
        fresh = any(e not in known for e in members)
        print(f"{'error' if fresh else 'warning'}: call loop between {', '.join(files)}")
        for a, b in members:
            names = demangle(edges[a][b][:3])
            more = f" and {len(edges[a][b]) - 3} more" if len(edges[a][b]) > 3 else ""
            tag = "" if (a, b) in known else "  [new]"
            print(f"    {a} -> {b}: {', '.join(names)}{more}{tag}")
    gone = sorted(known - set(looping))
    for a, b in gone:
        print(f"note: {a} -> {b} no longer closes a loop; drop it from {args.known}")
    if new:
        print(f"{len(new)} call(s) close a loop not listed in {args.known}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
