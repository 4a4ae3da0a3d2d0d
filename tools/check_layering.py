#!/usr/bin/env python3
"""Holds every #include of the product folders to the layers.

    tools/check_layering.py [--root DIR] [--map FILE] [--known FILE]

The layers are drawn once, in the layer map (ROOT/layers.txt, read by CMake
too; the file says how it is written): each folder may include from itself
and from the folders its arrows reach, followed through (imaging/filters
reaches everything imaging/pipeline reaches). The check holds the includes
to the map itself, not to what compiles, so a header that compiles only
because /usr/include or the repository root is on every include path is
still caught. Beside the arrows:

  * A folder that uses a service client (the app) includes only its public
    classes, the RUD-prefixed headers.
  * Service clients meet through core's component container or an interop
    header (measurement/interop); the few direct uses are listed by name in
    NAMED_ARROWS.
  * What lies in an internal/ folder is private to the folder that holds it:
    platform/media/internal/ is included from platform/media/ alone.
  * Above platform/, an angle include is the C or C++ standard library
    (without <filesystem>: files go through foundation::FileManager) or one of
    the system's own dependencies named in OWN_DEPENDENCIES. Every other one
    (POSIX, Linux, libc extensions, libcurl, EGL/GLES, SDL, ...) belongs in
    platform/, the one seam to the operating system.
  * SQLite is included by support/sqlite alone.

tests/, bench/, tools/ and third_party/ are not checked: tests and benchmarks
may call system libraries and any layer directly. Product code may not include
them.

Each violation prints as `path:line: <include> — rule` and the exit status is
1. The known list (tools/layering-known.txt, `path: include` per line) names
violations being removed elsewhere; they are tolerated, and an entry that no
longer occurs is reported as a warning so that the list only shrinks.
"""

import argparse
import os
import posixpath
import re
import sys

MAP_NAME = 'layers.txt'


class LayerMap:
    """The layer map: arrows[folder] -> the folders it builds on directly,
    uses[folder] -> the folders whose public headers alone it may include,
    service_clients -> the folders that meet only through the container.
    A `links` line only links targets: what it lets a folder include is
    named in NAMED_ARROWS."""

    def __init__(self, path):
        self.arrows, self.uses, self.service_clients = {}, {}, set()
        pending = []  # (kind, left folders, right folders, line number)
        in_target = False
        with open(path, encoding='utf-8') as listing:
            for number, text in enumerate(listing, 1):
                text = text.split('#', 1)[0].strip()
                if not text:
                    continue
                if re.fullmatch(r'\[[A-Za-z0-9_]+\]', text):
                    in_target = True
                    continue
                left, colon, right = text.partition(':')
                if not colon:
                    raise ValueError(f'{path}:{number}: cannot read {text!r}')
                left, right = left.split(), right.split()
                if left == ['service', 'clients']:
                    pending.append(('clients', [], right, number))
                elif not in_target:
                    raise ValueError(f'{path}:{number}: {text!r} comes before any [target]')
                elif len(left) == 2 and left[1] == 'uses':
                    pending.append(('uses', left[:1], right, number))
                elif len(left) == 2 and left[1] == 'links':
                    pending.append(('links', left[:1], right, number))
                else:
                    pending.append(('arrows', left, right, number))
        for kind, left, _, _ in pending:
            if kind == 'arrows':
                for folder in left:
                    self.arrows.setdefault(folder, [])
        for kind, left, right, number in pending:
            reached = []
            for name in right:
                below = self.below(name)
                if not below:
                    raise ValueError(f'{path}:{number}: {name} is no folder of the map')
                reached.extend(below)
            if kind == 'clients':
                self.service_clients.update(reached)
            if kind == 'links':
                continue  # a link for the target; what it may include is named in NAMED_ARROWS
            for folder in left:
                table = self.uses if kind == 'uses' else self.arrows
                table.setdefault(folder, []).extend(reached)

    def below(self, name):
        """The mapped folders `name` stands for: itself and those inside it."""
        return [folder for folder in self.arrows if folder == name or folder.startswith(name + '/')]

    def reach(self, area):
        """Every folder `area` may include from, itself included."""
        found, todo = set(), [area]
        while todo:
            folder = todo.pop()
            if folder not in found:
                found.add(folder)
                todo.extend(self.arrows.get(folder, []))
        return found

    def area_of(self, path):
        """The mapped folder holding `path` (the longest that matches), or None."""
        best = None
        for folder in self.arrows:
            if path == folder or path.startswith(folder + '/'):
                if best is None or len(folder) > len(best):
                    best = folder
        return best


# Direct uses outside the arrows, by name.
NAMED_ARROWS = {
    'remoteconfig': {'installations/RUDInstallations.h', 'abtesting/RUDExperimentController.h'},
    # The public fetch-status and error codes are declared beside the settings.
    'app': {'remoteconfig/RCNConfigSettings.h'},
    # An experiment's diversion key falls back on the engine's app instance ID.
    'measurement/experiments': {'measurement/engine/APMIdentity.h'},
}

# The libraries the system itself depends on, allowed above platform/.
OWN_DEPENDENCIES = re.compile(r'^(zlib\.h|pb\.h|pb_common\.h|pb_encode\.h|pb_decode\.h|nlohmann/.+'
                              r'|cxxabi\.h)$')  # cxxabi.h: the C++ runtime's demangler, not the OS.
SQLITE = re.compile(r'^sqlite3(ext)?\.h$')
SQLITE_FOLDER = 'support/sqlite'

CXX_HEADERS = set('''
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts condition_variable
coroutine deque exception execution expected format forward_list fstream functional future initializer_list iomanip
ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource mutex new numbers numeric
optional ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef cstdint cstdio
cstdlib cstring ctime cuchar cwchar cwctype
'''.split())
C_HEADERS = set('''
assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h stddef.h
stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h
'''.split())

UNCHECKED = {'tests', 'bench', 'tools', 'third_party', 'scripts', 'resources', 'docs', 'cmake', 'build'}
SOURCE_SUFFIXES = ('.h', '.hpp', '.cc', '.cpp', '.c', '.inc')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

RULE_UPWARD = 'nothing below includes from above ({target} builds on {area})'
RULE_NO_ARROW = '{area} does not build on {target}'
RULE_CLIENTS = 'service clients meet only through core\'s component container or an interop header'
RULE_APP = 'the app uses only the service clients\' public (RUD) headers'
RULE_OS = 'operating-system or system-library header above platform/'
RULE_FILESYSTEM = 'operating-system header above platform/ (files go through foundation::FileManager)'
RULE_SQLITE = 'SQLite only inside support/sqlite'
RULE_TESTS = 'product code never includes tests, benchmarks or tools'
RULE_UNMAPPED = 'folder missing from the layer map (layers.txt)'
RULE_INTERNAL = 'an internal/ folder is private to the folder that holds it'
RULE_SPELLING = 'a project include is spelled from the repository root'


def check_system(area, header):
    if SQLITE.match(header):
        return None if area == SQLITE_FOLDER else RULE_SQLITE
    if area.startswith('platform/'):
        return None
    if header == 'filesystem':
        return RULE_FILESYSTEM
    if header in CXX_HEADERS or header in C_HEADERS or OWN_DEPENDENCIES.match(header):
        return None
    return RULE_OS


def internal_owner(header):
    """The folder an internal/ header is private to, or None."""
    parts = header.split('/')
    if 'internal' not in parts[:-1]:
        return None
    return '/'.join(parts[:parts.index('internal')])


def check_project(layers, path, area, header):
    header = posixpath.normpath(header)
    if '/' not in header or header.startswith('..'):
        return RULE_SPELLING
    target = layers.area_of(header)
    if target is None:
        return RULE_TESTS if header.split('/')[0] in UNCHECKED else RULE_UNMAPPED
    owner = internal_owner(header)
    if owner is not None and not path.startswith(owner + '/'):
        return RULE_INTERNAL
    if target in layers.reach(area) or header in NAMED_ARROWS.get(area, ()):
        return None
    if target in layers.uses.get(area, ()):
        return None if os.path.basename(header).startswith('RUD') else RULE_APP
    if area in layers.reach(target):
        return RULE_UPWARD.format(area=area, target=target)
    if area in layers.service_clients and target in layers.service_clients:
        return RULE_CLIENTS
    return RULE_NO_ARROW.format(area=area, target=target)


def is_project_include(layers, header):
    first = header.split('/')[0]
    return '/' in header and (first in UNCHECKED or any(f.split('/')[0] == first for f in layers.arrows))


def product_files(root):
    for top in sorted(os.listdir(root)):
        if top in UNCHECKED or top.startswith('.') or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, root).replace(os.sep, '/'), full


def violations(root, layers):
    """(path, line, include as written, rule) for every include that breaks a rule."""
    found = []
    for path, full in product_files(root):
        area = layers.area_of(path)
        with open(full, encoding='utf-8', errors='replace') as source:
            for number, text in enumerate(source, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                delimiter, header = match.groups()
                written = f'<{header}>' if delimiter == '<' else f'"{header}"'
                if area is None:
                    rule = RULE_UNMAPPED
                elif delimiter == '"' or is_project_include(layers, header):
                    rule = check_project(layers, path, area, header)
                else:
                    rule = check_system(area, header)
                if rule:
                    found.append((path, number, written, rule))
    return found


def listed_lines(path):
    """(line number, text) of each line of a check's list that says something,
    comments (from #) left out; nothing when there is no list."""
    if not path or not os.path.exists(path):
        return
    with open(path, encoding='utf-8') as listing:
        for number, text in enumerate(listing, 1):
            text = text.split('#', 1)[0].strip()
            if text:
                yield number, text


def read_known(path):
    """{(path, include): line number} from the known list; empty when there is none."""
    known = {}
    for number, text in listed_lines(path):
        source, _, include = text.partition(':')
        known[(source.strip(), include.strip())] = number
    return known


def report(found, listed, listed_path, what):
    """Prints each (path, line, written, rule) in found that `listed` (keyed
    by (path, written), valued by the list's line number) does not excuse,
    warns of listed entries that no longer occur, and gives the exit status."""
    failed = 0
    seen = set()
    for path, number, written, rule in found:
        if (path, written) in listed:
            seen.add((path, written))
            continue
        print(f'{path}:{number}: {written} — {rule}')
        failed += 1
    for (path, written), number in sorted(listed.items(), key=lambda item: item[1]):
        if (path, written) not in seen:
            print(f'{listed_path}:{number}: warning: {path}: {written} no longer occurs; drop it from the list',
                  file=sys.stderr)
    if failed:
        print(f'{failed} {what}; see docs/ARCHITECTURE.md', file=sys.stderr)
    return 1 if failed else 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.dirname(here), help='the tree to check')
    parser.add_argument('--map', default=None, help=f'the layer map (default: ROOT/{MAP_NAME})')
    parser.add_argument('--known', default=None,
                        help='violations tolerated for now (default: ROOT/tools/layering-known.txt)')
    args = parser.parse_args(argv)
    known_path = args.known if args.known is not None else os.path.join(args.root, 'tools', 'layering-known.txt')
    known = read_known(known_path)
    try:
        layers = LayerMap(args.map if args.map is not None else os.path.join(args.root, MAP_NAME))
    except (OSError, ValueError) as error:
        print(f'cannot read the layer map: {error}', file=sys.stderr)
        return 2

    return report(violations(args.root, layers), known, known_path, 'include(s) break the layering')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
