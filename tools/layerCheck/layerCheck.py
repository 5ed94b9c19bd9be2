#!/usr/bin/env python3
"""Layer check: keeps the C++ folders under lib/, apps/lib/ and apps/ stacked in
the floors that docs/architecture.md lists, with no two folders needing each
other.

A folder is one target: a folder under lib/ or apps/ that holds a CMakeLists.txt,
or a folder right under lib/, apps/lib/ or apps/ that holds code but no
CMakeLists.txt (headers only, such as lib/testing). A subfolder without a
CMakeLists.txt belongs to the nearest folder above it.

Every fault is printed as "path:line: message" and the exit status is 1; a tree
that keeps to its floors gets one summary line and exit status 0. Standard
library only, so that it runs wherever the build runs.
"""

import argparse
import collections
import os
import posixpath
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.h', '.cc', '.c', '.hpp')
TOP_DIRS = ('lib', 'apps')
# Folders right under these hold the targets.
TARGET_PARENTS = ('lib', 'apps/lib', 'apps')
# Test helpers: never production code, whatever their file names.
TEST_FOLDERS = ('lib/testing',)
# These sit above every floor: nothing in a folder may include them.
ABOVE_ALL = ('bench/', 'fuzz/', 'tools/')

INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.MULTILINE)
FLOORS_HEADING_RE = re.compile(r'^##[ \t]+Floors[ \t#]*$')
HEADING_RE = re.compile(r'^#{1,2}[ \t]')
BACKTICKED_RE = re.compile(r'`([^`]+)`')
IDENT_RE = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
BRACKET_OPEN_RE = re.compile(r'\[(=*)\[')
TARGET_NAME_RE = re.compile(r'^[A-Za-z0-9_.+-]+$')

# Argument keywords of the commands that name targets: what the names after
# each keyword are ("prod" and "test" links, None for anything else).
TARGET_COMMANDS = {
    'qorvex_module': {'DEPS': 'prod', 'SYSTEM_DEPS': 'prod', 'TEST_DEPS': 'test',
                      'EXCLUDE': None},
    'qorvex_library': {'SOURCES': None, 'DEPS': 'prod', 'SYSTEM_DEPS': 'prod'},
    'qorvex_test': {'SOURCES': None, 'DEPS': 'test', 'LABELS': None, 'TIMEOUT': None},
    'qorvex_bench': {'SOURCES': None, 'DEPS': 'test'},
}
TEST_TARGET_COMMANDS = ('qorvex_test', 'qorvex_bench')
LINK_KEYWORDS = {'PRIVATE', 'PUBLIC', 'INTERFACE', 'LINK_PRIVATE', 'LINK_PUBLIC',
                 'LINK_INTERFACE_LIBRARIES', 'debug', 'optimized', 'general'}


class Fault:
    def __init__(self, path, line, message, notes=()):
        self.path = path
        self.line = line
        self.message = message
        self.notes = list(notes)

    def text(self):
        lines = ['%s:%d: %s' % (self.path, self.line, self.message)]
        lines += ['  %s:%d: %s' % n for n in self.notes]
        return '\n'.join(lines)


class Folder:
    def __init__(self, path, has_cmake):
        self.path = path
        self.has_cmake = has_cmake
        self.sources = []        # repository-relative paths, sorted
        self.floor = None
        self.targets = []        # (name, is_test, line)
        self.links = []          # (name, kind, line): kind is "prod" or "test"

    @property
    def cmake(self):
        return self.path + '/CMakeLists.txt'


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default_root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser(
        description='check that the folders keep to the floors of docs/architecture.md.')
    p.add_argument('--root', default=default_root,
                   help='the repository to check (default: the one holding this script)')
    p.add_argument('--doc', default=None,
                   help='the document with the "## Floors" table (default: ROOT/docs/architecture.md)')
    return p.parse_args(argv)


# --- The tree -----------------------------------------------------------------

def walk_tree(root):
    """Finds the folders and every file under lib/ and apps/.

    Returns (folders by path, owner folder path of each directory, all files,
    source files in no folder)."""
    cmake_dirs = set()
    dir_files = {}
    for top in TOP_DIRS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith('.'))
            rel = os.path.relpath(dirpath, root).replace(os.sep, '/')
            dir_files[rel] = sorted(filenames)
            if 'CMakeLists.txt' in filenames and rel not in TOP_DIRS:
                cmake_dirs.add(rel)

    # Candidates: every folder with a CMakeLists.txt, and every folder right
    # under a target parent (it counts only if it ends up owning code).
    candidates = set(cmake_dirs)
    for d in dir_files:
        parent = posixpath.dirname(d)
        if parent in TARGET_PARENTS and d not in TARGET_PARENTS:
            candidates.add(d)

    owner = {}
    for d in sorted(dir_files):      # parents sort before their children
        if d in candidates:
            owner[d] = d
        else:
            owner[d] = owner.get(posixpath.dirname(d))

    folders = {}
    all_files = set()
    orphans = []
    for d in sorted(dir_files):
        for name in dir_files[d]:
            path = d + '/' + name
            all_files.add(path)
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            o = owner[d]
            if o is None:
                orphans.append(path)
                continue
            if o not in folders:
                folders[o] = Folder(o, o in cmake_dirs)
            folders[o].sources.append(path)
    for d in cmake_dirs:
        if d not in folders:
            folders[d] = Folder(d, True)
    # A candidate without a CMakeLists.txt that owns no code is no folder:
    # its directories belong to nothing.
    for d, o in owner.items():
        if o is not None and o not in folders:
            owner[d] = None
    return folders, owner, all_files, orphans


def read_includes(root, path):
    """(line, included path) of every root-relative include of lib/, apps/ or
    the folders above every floor."""
    try:
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            text = f.read()
    except OSError:
        return []
    found = []
    line, pos = 1, 0
    for m in INCLUDE_RE.finditer(text):
        inc = m.group(1).strip()
        if not inc.startswith(('lib/', 'apps/') + ABOVE_ALL):
            continue
        line += text.count('\n', pos, m.start())
        pos = m.start()
        found.append((line, inc))
    return found


def is_production(folder, path):
    name = posixpath.basename(path)
    if name.endswith('_test.cpp') or name.endswith('TestInt.h'):
        return False
    return folder not in TEST_FOLDERS


# --- CMake --------------------------------------------------------------------

def skip_cmake_comment(text, i, line):
    """Skips the comment at text[i] == '#'; returns (index, line) after it."""
    m = BRACKET_OPEN_RE.match(text, i + 1)
    if m:
        close = ']' + m.group(1) + ']'
        end = text.find(close, m.end())
        end = len(text) if end < 0 else end + len(close)
    else:
        end = text.find('\n', i)
        end = len(text) if end < 0 else end
    return end, line + text.count('\n', i, end)


def cmake_commands(text):
    """Yields (command name, [(argument, line)], line) for every command call.

    Follows CMake's own syntax closely enough for link lists: line and bracket
    comments, quoted and bracket arguments, escapes, nested parentheses."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
            continue
        if c.isspace():
            i += 1
            continue
        if c == '#':
            i, line = skip_cmake_comment(text, i, line)
            continue
        m = IDENT_RE.match(text, i)
        if not m:
            i += 1
            continue
        name, start_line = m.group(0), line
        i = m.end()
        while i < n and text[i] in ' \t':
            i += 1
        if i >= n or text[i] != '(':
            continue
        i += 1
        depth, args = 1, []
        while i < n and depth > 0:
            c = text[i]
            if c == '\n':
                line += 1
                i += 1
            elif c.isspace():
                i += 1
            elif c == '#':
                i, line = skip_cmake_comment(text, i, line)
            elif c == '(':
                depth += 1
                i += 1
            elif c == ')':
                depth -= 1
                i += 1
            elif c == '"':
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == '\\' else 1
                args.append((text[i + 1:j], line))
                line += text.count('\n', i, j)
                i = j + 1
            elif c == '[' and BRACKET_OPEN_RE.match(text, i):
                b = BRACKET_OPEN_RE.match(text, i)
                close = ']' + b.group(1) + ']'
                j = text.find(close, b.end())
                j = n if j < 0 else j
                args.append((text[b.end():j], line))
                line += text.count('\n', i, j)
                i = j + len(close)
            else:
                j = i
                while j < n and not text[j].isspace() and text[j] not in '()#"':
                    j += 2 if text[j] == '\\' else 1
                args.append((text[i:j], line))
                i = j
        yield name.lower(), args, start_line


def is_target_name(word):
    return bool(TARGET_NAME_RE.match(word)) and not word.startswith('-')


def read_cmake(root, folder):
    """Fills folder.targets and folder.links from its CMakeLists.txt."""
    try:
        with open(os.path.join(root, folder.cmake), encoding='utf-8', errors='replace') as f:
            text = f.read()
    except OSError:
        return
    test_targets = set()
    for name, args, line in cmake_commands(text):
        if not args:
            continue
        first = args[0][0]
        if name in TARGET_COMMANDS:
            keywords = TARGET_COMMANDS[name]
            is_test = name in TEST_TARGET_COMMANDS
            if is_target_name(first):
                folder.targets.append((first, is_test, line))
                if is_test:
                    test_targets.add(first)
            kind = None
            for word, wline in args[1:]:
                if word in keywords:
                    kind = keywords[word]
                elif kind is not None and is_target_name(word):
                    folder.links.append((word, kind, wline))
        elif name in ('add_library', 'add_executable'):
            if is_target_name(first):
                folder.targets.append((first, False, line))
        elif name == 'target_link_libraries':
            is_test = first in test_targets or first.endswith('_test')
            for word, wline in args[1:]:
                if word not in LINK_KEYWORDS and is_target_name(word):
                    folder.links.append((word, 'test' if is_test else 'prod', wline))


# --- The floors table -----------------------------------------------------------

def read_floors(doc_path, doc_name, faults):
    """[(floor, folder, line)] from the table under "## Floors"."""
    try:
        with open(doc_path, encoding='utf-8', errors='replace') as f:
            lines = f.read().splitlines()
    except OSError as e:
        faults.append(Fault(doc_name, 1, 'cannot read the floors table: %s' % e.strerror))
        return []
    start = next((k for k, s in enumerate(lines) if FLOORS_HEADING_RE.match(s)), None)
    if start is None:
        faults.append(Fault(doc_name, 1, 'no "## Floors" section'))
        return []
    rows = []
    for k in range(start + 1, len(lines)):
        s = lines[k].strip()
        if HEADING_RE.match(s):
            break
        if not s.startswith('|'):
            continue
        cells = [c.strip() for c in s.strip('|').split('|')]
        if not re.fullmatch(r'[0-9]+', cells[0]):
            continue
        floor = int(cells[0])
        names = BACKTICKED_RE.findall(cells[1]) if len(cells) > 1 else []
        if not names:
            faults.append(Fault(doc_name, k + 1, 'floor %d names no folders' % floor))
        for name in names:
            name = name.strip().rstrip('/')
            if name.startswith('./'):
                name = name[2:]
            rows.append((floor, name, k + 1))
    if not rows:
        faults.append(Fault(doc_name, start + 1, 'the "## Floors" section has no floor rows'))
    return rows


# --- Circles --------------------------------------------------------------------

def strong_components(graph):
    """Tarjan's strongly connected components, each a sorted list."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def shortest_cycle(graph, start, members):
    """The shortest chain start -> ... -> start inside members."""
    prev = {start: None}
    queue = collections.deque([start])
    while queue:
        a = queue.popleft()
        for b in sorted(graph.get(a, ())):
            if b not in members:
                continue
            if b == start:
                path = [a]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                path.reverse()
                return path
            if b not in prev:
                prev[b] = a
                queue.append(b)
    return None


def circles(graph, evidence):
    """One fault per distinct shortest circle through each folder of a circle."""
    faults = []
    for comp in strong_components(graph):
        if len(comp) < 2:
            continue
        members = set(comp)
        seen = set()
        for v in comp:
            cycle = shortest_cycle(graph, v, members)
            if cycle is None:
                continue
            k = cycle.index(min(cycle))
            cycle = tuple(cycle[k:] + cycle[:k])
            if cycle in seen:
                continue
            seen.add(cycle)
            chain = list(cycle) + [cycle[0]]
            notes = [min(evidence[(a, b)]) for a, b in zip(chain, chain[1:])]
            faults.append(Fault(notes[0][0], notes[0][1],
                                'circle %s' % ' -> '.join(chain), notes))
    return sorted(faults, key=lambda f: f.message)


# --- The check ------------------------------------------------------------------

def check(root, doc_path):
    faults = []
    if not os.path.isdir(root):
        return [Fault(root, 1, 'no such folder')], ''
    doc_name = os.path.relpath(doc_path, root)
    if doc_name.startswith('..'):
        doc_name = doc_path
    doc_name = doc_name.replace(os.sep, '/')

    folders, owner, all_files, orphans = walk_tree(root)
    for path in orphans:
        faults.append(Fault(path, 1, '%s is in no folder: no CMakeLists.txt in its folder '
                                     'or above it' % path))

    # Rule 1: every folder on exactly one floor, every listed folder a folder.
    listed = {}
    for floor, name, line in read_floors(doc_path, doc_name, faults):
        if name in listed:
            first_floor, first_line = listed[name]
            faults.append(Fault(doc_name, line, '%s is listed again on floor %d (first on floor '
                                                '%d, line %d)' % (name, floor, first_floor,
                                                                  first_line)))
            continue
        listed[name] = (floor, line)
        if name not in folders:
            faults.append(Fault(doc_name, line, '%s is on floor %d but is no target folder '
                                                '(no CMakeLists.txt, no code)' % (name, floor)))
    for path in sorted(folders):
        folder = folders[path]
        if path in listed:
            folder.floor = listed[path][0]
        elif folder.has_cmake:
            faults.append(Fault(folder.cmake, 1, '%s has no floor in %s' % (path, doc_name)))
        else:
            faults.append(Fault(folder.sources[0], 1, '%s (code without a CMakeLists.txt) has no '
                                                      'floor in %s' % (path, doc_name)))

    graph = collections.defaultdict(set)
    evidence = collections.defaultdict(list)

    def above(a, b):
        fa, fb = folders[a].floor, folders[b].floor
        return fa is not None and fb is not None and fb > fa

    # Rules 2 and 3: includes.
    n_files = n_includes = 0
    for path in sorted(folders):
        folder = folders[path]
        for src in folder.sources:
            n_files += 1
            production = is_production(path, src)
            for line, inc in read_includes(root, src):
                n_includes += 1
                if inc.startswith(ABOVE_ALL):
                    faults.append(Fault(src, line, '%s includes %s; bench/, fuzz/ and tools/ sit '
                                                   'above every floor' % (path, inc)))
                    continue
                target = posixpath.normpath(inc)
                if target not in all_files:
                    faults.append(Fault(src, line, '%s includes %s, which does not exist'
                                        % (path, inc)))
                    continue
                other = owner.get(posixpath.dirname(target))
                if other is None:
                    faults.append(Fault(src, line, '%s includes %s, which is in no folder'
                                        % (path, inc)))
                    continue
                if other == path:
                    continue
                if above(path, other):
                    faults.append(Fault(src, line, '%s (floor %d) includes %s of %s (floor %d), '
                                                   'a higher floor'
                                        % (path, folder.floor, inc, other, folders[other].floor)))
                if production and inc.endswith('Int.h'):
                    faults.append(Fault(src, line, '%s includes %s, a private header of %s'
                                        % (path, inc, other)))
                if production:
                    graph[path].add(other)
                    evidence[(path, other)].append((src, line, '%s includes %s' % (path, inc)))

    # Rule 4: link lists, and the targets each folder defines.
    target_folder = {}
    for path in sorted(folders):
        folder = folders[path]
        if not folder.has_cmake:
            continue
        read_cmake(root, folder)
        for name, _, line in folder.targets:
            if name in target_folder and target_folder[name][0] != path:
                first, first_line = target_folder[name]
                faults.append(Fault(folder.cmake, line, 'target %s of %s is also defined in %s '
                                                        '(%s/CMakeLists.txt:%d)'
                                    % (name, path, first, first, first_line)))
                continue
            target_folder.setdefault(name, (path, line))
    n_links = 0
    for path in sorted(folders):
        folder = folders[path]
        for name, kind, line in folder.links:
            if name not in target_folder:
                continue      # not one of ours: a system library, a variable's value
            other = target_folder[name][0]
            n_links += 1
            if other == path:
                continue
            if above(path, other):
                faults.append(Fault(folder.cmake, line, '%s (floor %d) links %s of %s (floor %d)%s, '
                                                        'a higher floor'
                                    % (path, folder.floor, name, other, folders[other].floor,
                                       '' if kind == 'prod' else ' for its tests')))
            if kind == 'prod':
                graph[path].add(other)
                evidence[(path, other)].append((folder.cmake, line, '%s links %s (%s)'
                                                % (path, name, other)))

    # Rule 5: no circles.
    faults += circles(graph, evidence)

    floors = set(f.floor for f in folders.values() if f.floor is not None)
    summary = ('layerCheck: %d folders on %d floors, %d files, %d includes, %d links: '
               'no fault' % (len(folders), len(floors), n_files, n_includes, n_links))
    return faults, summary


def main(argv):
    args = parse_args(argv)
    root = os.path.abspath(args.root)
    doc = os.path.abspath(args.doc) if args.doc else os.path.join(root, 'docs', 'architecture.md')
    faults, summary = check(root, doc)
    if faults:
        for f in faults:
            print(f.text())
        print('layerCheck: %d fault%s' % (len(faults), '' if len(faults) == 1 else 's'))
        return 1
    print(summary)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
