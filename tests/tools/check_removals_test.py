#!/usr/bin/env python3
"""tools/check_removals.py on small trees made here: each way around the one
removal step is named with its line, what is allowed passes, and the
exception list's duties (a reason on every line, a stale line warned of)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(REPO, 'tools', 'check_removals.py')

# Each planted line says, in a comment the check does not read, what the
# check must name on it: `// -> function: call` (several joined by "; ").
FORBIDDEN = {
    'transport/Store.cc': '''\
        #include <cstdio>
        void a(const char* p) { ::unlink(p); }  // -> a: unlink
        void b(const char* p) { unlink(p); }  // -> b: unlink
        void c(const std::string& p) { std::remove(p.c_str()); }  // -> c: remove
        void d(const std::string& p) { std::filesystem::remove_all(p); }  // -> d: std::filesystem::remove_all
        void e(const std::string& p) { fs::remove(p); }  // -> e: std::filesystem::remove
        void f(const char* a, const char* b) { ::rename(a, b); }  // -> f: rename
        void g(const char* p) { rmdir(p); }  // -> g: rmdir
        void h(FileManager& files, const std::string& p) { files.removeEntry(p); }  // -> h: removeEntry
        void i(std::shared_ptr<FileManager> files, const std::string& p) { files->removeEntry(p, nullptr); }  // -> i: removeEntry
        bool j(const char* p) { return process::unlinkFile(p); }  // -> j: unlinkFile
        void k(int dir, const char* p) { ::unlinkat(dir, p, 0); }  // -> k: unlinkat
        void l(FileManager& files, const std::string& p, const std::string& q) { files.replaceItem(p, q); }  // -> l: replaceItem
        ''',
    # Each a way the text patterns of an earlier check let through.
    'transport/Evasions.cc': '''\
        void a(int d, const char* p, const char* q) { ::renameat2(d, p, d, q, 0); }  // -> a: renameat2
        void b(int d, const char* p) { syscall(SYS_unlinkat, d, p, 0); }  // -> b: syscall SYS_unlinkat
        void c(const char* p) { syscall(__NR_rmdir, p); }  // -> c: syscall __NR_rmdir
        void d(const char* p) { syscall(87, p); }  // -> d: syscall
        namespace disk = std::filesystem;
        void e(const std::string& p) { disk::remove_all(p); }  // -> e: std::filesystem::remove_all
        namespace again = disk;
        void f(const std::string& p, const std::string& q) { again::rename(p, q); }  // -> f: std::filesystem::rename
        auto* g = &::unlink;  // -> (file scope): unlink
        int (*h)(const char*) = unlink;  // -> (file scope): unlink
        void i(const std::string& p, const std::string& q) { std::filesystem::copy_file(p, q, std::filesystem::copy_options::overwrite_existing); }  // -> i: copy_options::overwrite_existing
        void j(const std::string& p, const std::string& q) { fs::copy(p, q, fs::copy_options::update_existing); }  // -> j: copy_options::update_existing
        void k(const std::string& p) { std::function<bool(const std::filesystem::path&)> r = &std::filesystem::remove; r(p); }  // -> k: std::filesystem::remove
        void l(const char* p) { run(p, ::rmdir); }  // -> l: rmdir
        void m(const std::string& p) { ::std::filesystem::remove(p); }  // -> m: std::filesystem::remove
        ''',
    # A macro that spells the call across a line splice: named on its first line.
    'transport/Spliced.cc': '''\
        #define ERASE(p) ::un\\
        link(p)
        ''',
    'transport/Using.cc': '''\
        using namespace std::filesystem;
        void a(const std::string& p) { remove_all(p); }  // -> a: std::filesystem::remove_all
        void b(const std::string& p, const std::string& q) { rename(p, q); }  // -> b: std::filesystem::rename
        ''',
    'transport/UsingDeclaration.cc': '''\
        using std::filesystem::remove_all;  // -> (file scope): std::filesystem::remove_all
        void a(const std::string& p) { remove_all(p); }  // -> a: std::filesystem::remove_all
        ''',
    'transport/Wrapped.cc': '''\
        namespace paths { using namespace std::filesystem; }
        void a(const std::string& p) { paths::remove(p); }  // -> a: std::filesystem::remove
        ''',
}


def expected_names():
    """What the planted lines' comments say the check names, as it prints it."""
    names = ['transport/Spliced.cc:1: (file scope): unlink']
    for path, text in FORBIDDEN.items():
        for number, line in enumerate(textwrap.dedent(text).splitlines(), 1):
            _, arrow, said = line.partition('// -> ')
            names += [f'{path}:{number}: {one.strip()}' for one in said.split(';')] if arrow else []
    return sorted(names)


CLEAN = {
    'transport/Clean.cc': '''\
        // ::unlink(path) in a comment, and "rmdir(x)" in a string, are no calls.
        const char* text = "unlink(p)";
        void a(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 3), v.end()); }
        void b(Value& object) { object.remove("key"); }
        OSStatus Store::remove(const Query& query);
        bool remove(const Item& item);
        void c(FileManager& files, const std::string& p, const OwnNames& own) { foundation::removeOwnFile(files, p, own); }
        void d(FileManager& files, const std::string& p) { foundation::removeOwnFolder(files, p, folders(), entries()); }
        void e(const std::string& p, const std::string& q) { std::filesystem::copy_file(p, q, fs::copy_options::skip_existing); }
        void f(Table<int>& t) { Table<int>::remove(t); t.rename("a", "b"); }
        long g() { return syscall(SYS_gettid); }
        Store::Store(int n) : files_(n), rename_(false) { path.remove_filename(); }
        ''',
    'platform/foundation/FileManager.cc': 'bool FileManager::removeEntry(const std::string& p) { return ::unlink(p.c_str()) == 0; }\n',
    'platform/foundation/StatePlace.cc': 'void clear(FileManager& files, const std::string& p) { files.removeEntry(p); }\n',
    'tests/StoreTests.cc': 'void t(const char* p) { ::unlink(p); }\n',
    'platform/system/Probe.cc': 'void probe(const char* p) { ::unlink(p); }\n',
}

# One probe excused, and what its line must not excuse besides: a second
# call in the same function, and one in another function of the file.
EXCUSED_ONCE = {
    'platform/system/Probe.cc': '''\
        void probe(const char* p, const char* q) {
          ::unlink(p);
          if (q) ::unlink(q);
        }
        void other(const char* p) { ::unlink(p); }
        namespace {
        struct Remover { void drop(const char* p) { ::unlink(p); } };
        }
        ''',
}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as out:
            out.write(textwrap.dedent(text))


def run(root, exceptions):
    listed = os.path.join(root, 'exceptions.txt')
    with open(listed, 'w', encoding='utf-8') as out:
        out.write(exceptions)
    return subprocess.run([sys.executable, CHECK, '--root', root, '--exceptions', listed], capture_output=True,
                          text=True, check=False)


def check(files, exceptions=''):
    """The check on a tree of these files: its exit status, the
    `path:line: function: call` it names, and its warnings and errors."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        result = run(root, exceptions)
    return result.returncode, [line.split(' — ')[0] for line in result.stdout.splitlines()], result.stderr


class CheckRemovalsTest(unittest.TestCase):
    def test_every_way_around_the_step_is_named(self):
        status, named, errors = check(FORBIDDEN)
        self.assertEqual(status, 1, errors)
        self.assertEqual(sorted(named), expected_names())

    def test_the_step_itself_comments_strings_and_listed_exceptions_pass(self):
        status, named, errors = check(CLEAN, 'platform/system/Probe.cc: probe: unlink — the probe mkstemp just made\n')
        self.assertEqual((status, named), (0, []), errors)

    def test_an_exception_excuses_one_call_in_its_function(self):
        status, named, errors = check(EXCUSED_ONCE, 'platform/system/Probe.cc: probe: unlink — the probe\n'
                                                    'platform/system/Probe.cc: drop: unlink — no such function\n')
        self.assertEqual(status, 1)
        self.assertEqual(named, ['platform/system/Probe.cc:3: probe: unlink', 'platform/system/Probe.cc:5: other: unlink',
                                 'platform/system/Probe.cc:7: Remover::drop: unlink'])
        self.assertIn('drop: unlink no longer occurs', errors)
        status, named, errors = check(EXCUSED_ONCE, 'platform/system/Probe.cc: probe: unlink — the probe\n' * 2 +
                                      'platform/system/Probe.cc: other: unlink — another probe\n'
                                      'platform/system/Probe.cc: Remover::drop: unlink — a third\n')
        self.assertEqual((status, named), (0, []), errors)

    def test_an_exception_needs_a_reason_and_a_stale_one_is_warned_of(self):
        status, named, errors = check(CLEAN, 'platform/system/Probe.cc: probe: unlink\n'
                                             'platform/system/Probe.cc: unlink — no function\n'
                                             'platform/gone.cc: gone: rmdir — was there once\n')
        self.assertEqual(status, 1)
        self.assertEqual(errors.count('names a file, the function, a call and its reason'), 2)
        self.assertIn('platform/gone.cc: gone: rmdir no longer occurs', errors)
        self.assertIn('platform/system/Probe.cc:1: probe: unlink', named)


if __name__ == '__main__':
    unittest.main()
