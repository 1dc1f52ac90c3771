#!/usr/bin/env python3
"""Fails on an #include that runs up the layer order of scripts/layers.txt,
and on a private header (*_private.h) included from outside its folder.

With --links FILE (the build's module-links.txt, written by CMake), also
checks the link lists against the same order: a library or program links
only targets of its own layer or below, and links (directly or through what
it links) every module whose headers it includes; a module loaded at run
time (a MODULE library) binds to the program that loads it instead."""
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


def rel_of(path):
    path = os.path.normpath(path)
    tools = os.path.join(top, "tools")
    if path.startswith(tools + os.sep):
        return "tools/" + os.path.relpath(path, tools)
    return os.path.relpath(path, src)


def resolve(path, rel, name):
    """The include's path relative to src/ (tools/... for a tool's own
    header), or None when it names no file of the tree."""
    if os.path.exists(os.path.join(os.path.dirname(path), name)) and "/" not in name:
        return os.path.join(os.path.dirname(rel), name)
    if os.path.exists(os.path.join(src, name)):
        return name
    if rel.startswith("tools/") and os.path.exists(os.path.join(top, "tools", name)):
        # A tool using another tool's own module ("zarn-status/...").
        return "tools/" + name
    return None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = include.match(line)
            if m:
                yield number, m.group(1)


def read_targets(links_file):
    """name -> (type, sources relative to src/, zarn targets it links)."""
    rows = {}
    with open(links_file) as f:
        for line in f:
            if not line.strip():
                continue
            name, kind, source_dir, links, sources = (line.rstrip("\n").split("\t") + [""] * 4)[:5]
            rows[name] = (kind, [rel_of(os.path.join(source_dir, s)) for s in sources.split()], links.split())
    return {name: (kind, srcs, [l for l in links if l in rows]) for name, (kind, srcs, links) in rows.items()}


def check_links(links_file, layers):
    targets = read_targets(links_file)
    faults = []
    layer = {}
    for name, (_, srcs, _) in targets.items():
        found = sorted({layer_of(s, layers) or "none" for s in srcs})
        if len(found) > 1:
            faults.append(f"{name}: sources in the layers {', '.join(found)}")
        if found and found[0] != "none":
            layer[name] = found[0]
    for name, (_, _, links) in targets.items():
        for other in links:
            if name in layer and other in layer and layers[layer[other]] > layers[layer[name]]:
                faults.append(f"{name} ({layer[name]}) links {other} from the higher layer {layer[other]}")

    def closure(name):
        seen, todo = set(), [name]
        while todo:
            for other in targets[todo.pop()][2]:
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return seen

    owners = {}  # folder -> targets with sources in it
    for name, (_, srcs, _) in targets.items():
        for s in srcs:
            owners.setdefault(os.path.dirname(s), set()).add(name)
    for name, (kind, srcs, _) in targets.items():
        if kind == "MODULE_LIBRARY":
            continue
        reach = closure(name) | {name}
        for folder in sorted({os.path.dirname(s) for s in srcs}):
            base = os.path.join(top, folder) if folder.startswith("tools/") else os.path.join(src, folder)
            for f in sorted(os.listdir(base)):
                if not f.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(base, f)
                rel = os.path.join(folder, f)
                if f.endswith(".cpp") and rel not in srcs:
                    continue
                for number, inc in includes(path):
                    target_rel = resolve(path, rel, inc)
                    mods = owners.get(os.path.dirname(target_rel), set()) if target_rel else set()
                    if mods and not mods & reach:
                        faults.append(f"{rel}:{number}: {name} includes \"{inc}\" of {', '.join(sorted(mods))}"
                                      " but does not link it")
    return faults


def main():
    layers = read_layers()
    faults = []
    if len(sys.argv) == 3 and sys.argv[1] == "--links":
        faults = check_links(sys.argv[2], layers)
        for fault in faults:
            print("check-includes: " + fault, file=sys.stderr)
        if faults:
            return 1
        print("check-includes: every link list follows the layer order and covers the includes")
        return 0
    for path, rel in sources():
        own = layer_of(rel, layers)
        if own is None:
            faults.append(f"{rel}: in no layer of scripts/layers.txt")
            continue
        for number, name in includes(path):
            target_rel = resolve(path, rel, name)
            if target_rel is None:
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
