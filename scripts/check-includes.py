#!/usr/bin/env python3
"""Fails on an #include that runs up the layer order of scripts/layers.txt,
and on a private header (*_private.h) included from outside its folder."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = os.path.join(top, "src")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers():
    with open(os.path.join(top, "scripts", "layers.txt")) as f:
        names = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    return {name: rank for rank, name in enumerate(names)}


def layer_of(rel, layers):
    best = None
    for name in layers:
        if rel == name or rel.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def sources():
    for base, rel_base in ((src, ""), (os.path.join(top, "tools"), "tools/")):
        for dirpath, _, files in os.walk(base):
            for f in sorted(files):
                if f.endswith((".h", ".cpp")):
                    path = os.path.join(dirpath, f)
                    yield path, rel_base + os.path.relpath(path, base)


def main():
    layers = read_layers()
    faults = []
    for path, rel in sources():
        own = layer_of(rel, layers)
        if own is None:
            faults.append(f"{rel}: in no layer of scripts/layers.txt")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                name = m.group(1)
                if os.path.exists(os.path.join(os.path.dirname(path), name)) and "/" not in name:
                    target_rel = os.path.join(os.path.dirname(rel), name)
                elif os.path.exists(os.path.join(src, name)):
                    target_rel = name
                else:
                    faults.append(f"{rel}:{number}: include \"{name}\" names no file of the tree")
                    continue
                target = layer_of(target_rel, layers)
                if target is None:
                    faults.append(f"{rel}:{number}: \"{name}\" is in no layer")
                elif layers[target] > layers[own]:
                    faults.append(f"{rel}:{number}: {own} includes \"{name}\" from the higher layer {target}")
                if name.endswith("_private.h") and os.path.dirname(target_rel) != os.path.dirname(rel):
                    faults.append(f"{rel}:{number}: private header \"{name}\" included from outside its folder")
    for fault in faults:
        print("check-includes: " + fault, file=sys.stderr)
    if faults:
        return 1
    print("check-includes: every include follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
