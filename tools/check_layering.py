#!/usr/bin/env python3
"""Holds every #include of the product folders to the layers.

    tools/check_layering.py [--root DIR] [--known FILE]

Each folder below may include from itself and from the folders its arrows
reach (followed through: imaging/filters reaches everything imaging/pipeline
reaches). The arrows are the CMake targets' DEPS, drawn once more here so that
a header that compiles only because /usr/include or the repository root is on
every include path is still caught. Beside the arrows:

  * The app uses the service clients through their public classes only, the
    RUD-prefixed headers of core, installations, remoteconfig, abtesting,
    measurement and crash.
  * Service clients meet through core's component container or an interop
    header (measurement/interop); the few direct uses are listed by name in
    NAMED_ARROWS.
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

# folder -> the folders it builds on directly. Keep in step with the DEPS of
# CMakeLists.txt.
ARROWS = {
    'platform/base': [],
    'platform/dispatch': ['platform/base'],
    'platform/foundation': ['platform/dispatch'],
    'platform/system': ['platform/foundation'],
    'platform/process': ['platform/system'],
    'platform/security': ['platform/system'],
    'platform/gl': ['platform/system'],
    'platform/runtime': ['platform/foundation'],
    'platform/ui': ['platform/gl', 'platform/runtime'],
    'platform/media': ['platform/gl', 'platform/ui'],
    'platform/photos': ['platform/ui'],
    'platform/net': ['platform/system'],
    'platform/adsupport': ['platform/system'],
    'platform/payments': ['platform/foundation'],
    'imaging/pipeline': ['platform/ui', 'platform/media'],
    'imaging/filters': ['imaging/pipeline'],
    'support/promises': ['platform/foundation', 'platform/net'],
    'support/sqlite': ['platform/system'],
    'support/utilities': ['support/promises', 'platform/security', 'platform/net', 'platform/runtime',
                          'platform/ui'],
    'transport': ['support/utilities'],
    'core': ['support/utilities', 'transport', 'platform/process'],
    'measurement/interop': ['core'],
    'installations': ['core'],
    'abtesting': ['core', 'measurement/interop'],
    'remoteconfig': ['core', 'measurement/interop', 'support/sqlite'],
    'crash': ['core', 'transport', 'platform/process', 'installations', 'measurement/interop'],
    'app/hud': ['platform/ui'],
    'app': ['app/hud', 'imaging/filters', 'platform/photos'],
}

# The measurement messages stand on the platform alone (foundation's values
# and the log); the rest of the measurement engine is one target over several
# folders, which include one another freely and build on the messages.
ARROWS['measurement/messages'] = ['platform/foundation']
ENGINE_FOLDERS = ['measurement/store', 'measurement/experiments', 'measurement/engine', 'measurement/features']
for _folder in ENGINE_FOLDERS:
    ARROWS[_folder] = ['core', 'transport', 'support/sqlite', 'measurement/interop', 'measurement/messages',
                       'installations', 'platform/adsupport', 'platform/payments'] + ENGINE_FOLDERS

SERVICE_CLIENTS = {'core', 'transport', 'installations', 'remoteconfig', 'abtesting', 'crash', 'measurement/interop',
                   'measurement/messages', *ENGINE_FOLDERS}
# Where the app may include the public (RUD) headers.
PUBLIC_TO_APP = SERVICE_CLIENTS - {'transport'}

# Direct uses outside the arrows, by name.
NAMED_ARROWS = {
    'remoteconfig': {'installations/RUDInstallations.h', 'abtesting/RUDExperimentController.h'},
    # The public fetch-status and error codes are declared beside the settings.
    'app': {'remoteconfig/RCNConfigSettings.h'},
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
RULE_UNMAPPED = 'folder missing from the layer map in tools/check_layering.py'
RULE_SPELLING = 'a project include is spelled from the repository root'


def reach(area):
    """Every folder `area` may include from, itself included."""
    found, todo = set(), [area]
    while todo:
        folder = todo.pop()
        if folder not in found:
            found.add(folder)
            todo.extend(ARROWS.get(folder, []))
    return found


def area_of(path):
    """The mapped folder holding `path` (the longest that matches), or None."""
    best = None
    for folder in ARROWS:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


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


def check_project(area, header):
    header = posixpath.normpath(header)
    if '/' not in header or header.startswith('..'):
        return RULE_SPELLING
    target = area_of(header)
    if target is None:
        return RULE_TESTS if header.split('/')[0] in UNCHECKED else RULE_UNMAPPED
    if target in reach(area) or header in NAMED_ARROWS.get(area, ()):
        return None
    if area == 'app' and target in PUBLIC_TO_APP:
        return None if os.path.basename(header).startswith('RUD') else RULE_APP
    if area in reach(target):
        return RULE_UPWARD.format(area=area, target=target)
    if area in SERVICE_CLIENTS and target in SERVICE_CLIENTS:
        return RULE_CLIENTS
    return RULE_NO_ARROW.format(area=area, target=target)


def is_project_include(header):
    first = header.split('/')[0]
    return '/' in header and (first in UNCHECKED or any(f.split('/')[0] == first for f in ARROWS))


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


def violations(root):
    """(path, line, include as written, rule) for every include that breaks a rule."""
    found = []
    for path, full in product_files(root):
        area = area_of(path)
        with open(full, encoding='utf-8', errors='replace') as source:
            for number, text in enumerate(source, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                delimiter, header = match.groups()
                written = f'<{header}>' if delimiter == '<' else f'"{header}"'
                if area is None:
                    rule = RULE_UNMAPPED
                elif delimiter == '"' or is_project_include(header):
                    rule = check_project(area, header)
                else:
                    rule = check_system(area, header)
                if rule:
                    found.append((path, number, written, rule))
    return found


def read_known(path):
    """{(path, include): line number} from the known list; empty when there is none."""
    known = {}
    if not path or not os.path.exists(path):
        return known
    with open(path, encoding='utf-8') as listing:
        for number, text in enumerate(listing, 1):
            text = text.split('#', 1)[0].strip()
            if not text:
                continue
            source, _, include = text.partition(':')
            known[(source.strip(), include.strip())] = number
    return known


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.dirname(here), help='the tree to check')
    parser.add_argument('--known', default=None,
                        help='violations tolerated for now (default: ROOT/tools/layering-known.txt)')
    args = parser.parse_args(argv)
    known_path = args.known if args.known is not None else os.path.join(args.root, 'tools', 'layering-known.txt')
    known = read_known(known_path)

    failed = 0
    seen = set()
    for path, number, written, rule in violations(args.root):
        if (path, written) in known:
            seen.add((path, written))
            continue
        print(f'{path}:{number}: {written} — {rule}')
        failed += 1
    for (path, written), number in sorted(known.items(), key=lambda item: item[1]):
        if (path, written) not in seen:
            print(f'{known_path}:{number}: warning: {path}: {written} no longer occurs; drop it from the list',
                  file=sys.stderr)
    if failed:
        print(f'{failed} include(s) break the layering; see docs/ARCHITECTURE.md', file=sys.stderr)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
