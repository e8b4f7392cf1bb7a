#!/usr/bin/env python3
"""Prints the module sources that the given programs can reach, one per line: the sources of
every header they include, and of every header those sources include in turn.

  reached_sources.py ROOT [--order MODULE,...] PROGRAM.cpp...
  reached_sources.py ROOT [--order MODULE,...] [--self-test] --check BUILD PROGRAM.cpp...

A header's sources are the sources of its module that implement it:
  - the sources of its name (x.hpp: x.cpp, and x_<platform>.cpp for the platform folders'
    implementations);
  - every other source of its module that includes it (directly, or through the source's own
    header) and defines something it declares: a function, or a member of a class. That is how
    a header gathering entry points of several sources, each named after what it does, is
    implemented (session_tasks.hpp: video_sender.cpp, session_supervisor.cpp, ...); a source
    that only uses a header is not one of its sources, so using a header pulls in no more than
    that header's implementation. A definition is found by its shape in this tree's formatting:
    a line at column 0, outside an unnamed namespace and not static, whose name (qualified by
    its class for a member) comes right before "(".
The fuzz-only build compiles just these, as the fuzz targets link little of most modules.
Writes to standard error how many it picked of how many module sources.

--order names the module libraries (src/ holds other folders too) in the order CMake adds them,
which is the order of their folders on a program's include path: a program's "x/y.hpp" is the
first such module's that has one.

--check BUILD judges the pick on another build's objects of every module source (the test
suite's): each function or object a picked source refers to that a module source defines must
be defined by a picked source too. It prints what is missing and exits 1, or 77 when BUILD has
no object per source. A pick that misses a source fails to link the fuzz targets, and
scripts/fuzz then compiles every module source instead; this check keeps that from happening
unnoticed. (The programs' own references are not checked: the test suite does not compile them.)
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
OTHER_PLATFORMS = ('windows', 'macos')
PLATFORM_SUFFIXES = ('_linux',)

# A function defined at namespace scope: the name (a class's member qualified by the class)
# right before "(", on a line starting at column 0 with a type or the name itself.
DEFINITION = re.compile(
    r'^(?!static\b|namespace\b|using\b|template\b|typedef\b|return\b|case\b|default\b|extern\b)'
    r'(?:[A-Za-z_][\w:<>,*&\s]*?[\s*&>])?((?:[A-Za-z_]\w*::)*~?[A-Za-z_]\w*)\s*\(')
UNNAMED_NAMESPACE_OPEN = re.compile(r'^namespace\s*\{')
UNNAMED_NAMESPACE_CLOSE = re.compile(r'^\}\s*//\s*namespace\s*$')


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def defined_names(text):
    """The functions a source defines for others: (class or None, name) for each."""
    names = set()
    unnamed = False
    for line in text.splitlines():
        if UNNAMED_NAMESPACE_OPEN.match(line):
            unnamed = True
            continue
        if UNNAMED_NAMESPACE_CLOSE.match(line):
            unnamed = False
            continue
        if unnamed:
            continue
        m = DEFINITION.match(line)
        if not m:
            continue
        parts = m.group(1).split('::')
        names.add((parts[-2] if len(parts) > 1 else None, parts[-1].lstrip('~')))
    return names


def declares(header_text, names):
    """Whether a header declares one of the functions, or a class one of them belongs to."""
    for cls, name in names:
        if cls is None:
            if re.search(r'\b%s\s*\(' % re.escape(name), header_text):
                return True
        elif re.search(r'\b(?:struct|class)\s+%s\b' % re.escape(cls), header_text):
            return True
    return False


def main():
    args = sys.argv[1:]
    root = os.path.abspath(args.pop(0))
    src = os.path.join(root, 'src')
    modules = [m for m in sorted(os.listdir(src)) if os.path.isdir(os.path.join(src, m))]
    order = modules
    if args[:1] == ['--order']:
        order = modules = [m for m in args[1].split(',') if m in modules]
        args = args[2:]
    check = None
    self_test = args[:1] == ['--self-test']
    if self_test:
        args = args[1:]
    if args[:1] == ['--check']:
        check = os.path.abspath(args[1])
        args = args[2:]

    def module_of(path):
        rel = os.path.relpath(path, src)
        return None if rel.startswith('..') else rel.split(os.sep)[0]

    # Every source of each module, the way CMake finds them, and every header's name.
    sources = []
    header_stems = set()
    for module in modules:
        for folder, dirs, files in os.walk(os.path.join(src, module)):
            dirs[:] = [d for d in dirs if d not in OTHER_PLATFORMS]
            inside_include = os.sep + 'include' in os.path.relpath(folder, src)
            for file in files:
                stem, ext = os.path.splitext(file)
                if ext in ('.hpp', '.h'):
                    header_stems.add((module, stem))
                elif ext == '.cpp' and not inside_include:
                    sources.append((module, os.path.join(folder, file)))

    def stem_of(path):
        stem = os.path.splitext(os.path.basename(path))[0]
        for suffix in PLATFORM_SUFFIXES:
            if stem.endswith(suffix):
                stem = stem[:-len(suffix)]
        return stem

    def resolve(including, name):
        """The header an include names ([] if none), the way the compiler looks: beside the
        including file, then in the including module's folder; from a program (which sees every
        module's private headers) in the first module in include order that has it."""
        m = re.match(r'corvane/([a-z_]+)/', name)
        if m:
            public = os.path.join(src, m.group(1), 'include', name)
            if os.path.isfile(public):
                return [os.path.normpath(public)]
        beside = os.path.join(os.path.dirname(including), name)
        if os.path.isfile(beside):
            return [os.path.normpath(beside)]
        module = module_of(including)
        for inside in [module] if module else order:
            path = os.path.join(src, inside, name)
            if os.path.isfile(path):
                return [os.path.normpath(path)]
        return []

    # The sources that implement each header, by module and name.
    sources_by_stem = {}
    for module, path in sources:
        sources_by_stem.setdefault((module, stem_of(path)), []).append(path)
    headers = {}
    for module, path in sources:
        own_header = (module, stem_of(path)) in header_stems
        text = read(path)
        names = defined_names(text)
        included = [h for name in INCLUDE.findall(text) for h in resolve(path, name)]
        if own_header:
            # A source and its own header are one unit: what the header includes counts too.
            included += [h for own in included if (module, stem_of(own)) == (module, stem_of(path))
                         for name in INCLUDE.findall(read(own)) for h in resolve(own, name)]
        for header in included:
            if module_of(header) != module:
                continue
            key = (module, os.path.splitext(os.path.basename(header))[0])
            if key == (module, stem_of(path)):
                continue
            if header not in headers:
                headers[header] = read(header)
            if not declares(headers[header], names):
                continue
            sources_by_stem.setdefault(key, []).append(path)

    reached = set()
    seen = set()
    todo = [os.path.abspath(p) for p in args]
    while True:
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            module = module_of(path)
            if module and path.endswith('.cpp'):
                reached.add(path)
            if module and path.endswith(('.hpp', '.h')):
                todo += sources_by_stem.get((module, stem_of(path)), [])
            for name in INCLUDE.findall(read(path)):
                todo += resolve(path, name)
        # A module the programs reach nothing of is built whole (its library must not be empty),
        # and the programs link it: what its sources reach must be built too.
        touched = {module_of(path) for path in reached}
        todo = [path for module, path in sources if module not in touched]
        if not todo:
            break
    if check:
        sys.exit(check_links(check, src, [p for _, p in sources], reached, self_test))
    for path in sorted(reached):
        print(path)
    print('reached_sources: picked %d of %d module sources, the ones the programs reach'
          % (len(reached), len(sources)), file=sys.stderr)


SKIPPED = 77  # CTest's skip code, as the test registers it


def check_links(build, src, sources, reached, self_test=False):
    """Whether the picked sources link by themselves, judged on another build's objects of every
    module source: each function or object a picked source refers to that some module source
    defines must be defined by a picked one. Prints each one missing; returns 1 if any is.
    The self-test drops from the pick the source that most others refer to, and returns 0 only
    if the check then fails."""
    objects = {}
    for path in sources:
        module, rel = os.path.relpath(path, src).split(os.sep, 1)
        target = 'corvane_%s.dir' % module
        obj = os.path.join(build, 'src', module, 'CMakeFiles', target, rel + '.o')
        if not os.path.isfile(obj):
            print('no object of its own for %s in %s (a unity build, or the modules are not built):'
                  ' nothing to check' % (path, build), file=sys.stderr)
            return SKIPPED
        objects[obj] = path
    listing = subprocess.run(['nm', '-A', '--no-sort'] + sorted(objects), check=True,
                             capture_output=True, text=True).stdout
    defined_by = {}
    needed = []
    defines = {}
    for line in listing.splitlines():
        obj, _, entry = line.partition('.o:')
        parts = entry.split()
        if len(parts) < 2:
            continue
        path, kind, symbol = objects.get(obj + '.o'), parts[-2], parts[-1]
        if kind == 'U':
            if path in reached:
                needed.append((path, symbol))
        elif kind not in 'aNn':
            defines.setdefault(path, set()).add(symbol)
            if kind in 'TDBR':
                defined_by.setdefault(symbol, path)
    if self_test:
        users = {}
        for path, symbol in needed:
            if defined_by.get(symbol, path) != path:
                users.setdefault(defined_by[symbol], set()).add(path)
        dropped = max(sorted(users), key=lambda definer: len(users[definer]))
        reached = reached - {dropped}
        needed = [(path, symbol) for path, symbol in needed if path in reached]
    picked_defined = set().union(*(defines.get(path, set()) for path in reached))
    missing = sorted({(path, defined_by[symbol], symbol) for path, symbol in needed
                      if symbol in defined_by and symbol not in picked_defined})
    if self_test:
        caught = any(definer == dropped for _, definer, _ in missing)
        print('without %s the check %s' % (os.path.relpath(dropped, src),
                                           'fails, as it should' if caught else 'passes: broken'))
        return 0 if caught else 1
    for user, definer, symbol in missing:
        user, definer = os.path.relpath(user, src), os.path.relpath(definer, src)
        print('%s needs %s from %s, which is not picked' % (user, symbol, definer), file=sys.stderr)
    return 1 if missing else 0


if __name__ == '__main__':
    main()
