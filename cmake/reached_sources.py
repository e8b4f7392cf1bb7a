#!/usr/bin/env python3
"""Prints the module sources that the given programs can reach, one per line: the sources of
every header they include, and of every header those sources include in turn.

  reached_sources.py ROOT PROGRAM.cpp...

A header's sources are the files of its module with the header's name (x.hpp: x.cpp, and
x_<platform>.cpp for the platform folders' implementations), and the module's sources that
have no header of their own name and include it. The fuzz-only build compiles just
these, as the fuzz targets link little of most modules; a program that needs a source this
misses fails to link, and scripts/fuzz then builds every source instead.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
OTHER_PLATFORMS = ('windows', 'macos')


def main():
    root = os.path.abspath(sys.argv[1])
    src = os.path.join(root, 'src')
    modules = [m for m in sorted(os.listdir(src)) if os.path.isdir(os.path.join(src, m))]

    # Every source of each module by name, the way CMake finds them.
    sources_by_stem = {}
    for module in modules:
        for folder, dirs, files in os.walk(os.path.join(src, module)):
            dirs[:] = [d for d in dirs if d not in OTHER_PLATFORMS and d != 'include']
            for file in files:
                if file.endswith('.cpp'):
                    stem = file[:-4]
                    for platform in ('_linux',):
                        if stem.endswith(platform):
                            stem = stem[:-len(platform)]
                    sources_by_stem.setdefault((module, stem), []).append(os.path.join(folder, file))

    def module_of(path):
        rel = os.path.relpath(path, src)
        return None if rel.startswith('..') else rel.split(os.sep)[0]

    headers_by_stem = set()
    for module in modules:
        for folder, _, files in os.walk(os.path.join(src, module)):
            headers_by_stem.update((module, os.path.splitext(f)[0]) for f in files if f.endswith(('.hpp', '.h')))

    def resolve(including, name):
        m = re.match(r'corvane/([a-z_]+)/', name)
        candidates = []
        if m:
            candidates.append(os.path.join(src, m.group(1), 'include', name))
        candidates.append(os.path.join(os.path.dirname(including), name))
        candidates += [os.path.join(src, module, name) for module in modules]
        for path in candidates:
            if os.path.isfile(path):
                return os.path.normpath(path)
        return None

    # A source without a header of its name implements part of the headers it includes.
    for (module, stem), paths in list(sources_by_stem.items()):
        if (module, stem) in headers_by_stem:
            continue
        for path in paths:
            text = open(path, encoding='utf-8', errors='replace').read()
            for name in INCLUDE.findall(text):
                header = resolve(path, name)
                if header and module_of(header) == module:
                    key = (module, os.path.splitext(os.path.basename(header))[0])
                    sources_by_stem.setdefault(key, []).append(path)

    reached = set()
    seen = set()
    todo = [os.path.abspath(p) for p in sys.argv[2:]]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        module = module_of(path)
        if module and path.endswith('.cpp'):
            reached.add(path)
        if module and path.endswith(('.hpp', '.h')):
            stem = os.path.splitext(os.path.basename(path))[0]
            todo += sources_by_stem.get((module, stem), [])
        text = open(path, encoding='utf-8', errors='replace').read()
        for name in INCLUDE.findall(text):
            header = resolve(path, name)
            if header:
                todo.append(header)
    for path in sorted(reached):
        print(path)


if __name__ == '__main__':
    main()
