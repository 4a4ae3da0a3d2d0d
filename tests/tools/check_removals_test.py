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

FORBIDDEN = {
    'transport/Store.cc': '''\
        #include <cstdio>
        void a(const char* p) { ::unlink(p); }
        void b(const char* p) { unlink(p); }
        void c(const std::string& p) { std::remove(p.c_str()); }
        void d(const std::string& p) { std::filesystem::remove_all(p); }
        void e(const std::string& p) { fs::remove(p); }
        void f(const char* a, const char* b) { ::rename(a, b); }
        void g(const char* p) { rmdir(p); }
        void h(FileManager& files, const std::string& p) { files.removeEntry(p); }
        void i(std::shared_ptr<FileManager> files, const std::string& p) { files->removeEntry(p, nullptr); }
        bool j(const char* p) { return process::unlinkFile(p); }
        void k(int dir, const char* p) { ::unlinkat(dir, p, 0); }
        ''',
    # Each a way the text patterns of an earlier check let through.
    'transport/Evasions.cc': '''\
        void a(int d, const char* p, const char* q) { ::renameat2(d, p, d, q, 0); }
        void b(int d, const char* p) { syscall(SYS_unlinkat, d, p, 0); }
        void c(const char* p) { syscall(__NR_rmdir, p); }
        void d(const char* p) { syscall(87, p); }
        namespace disk = std::filesystem;
        void e(const std::string& p) { disk::remove_all(p); }
        namespace again = disk;
        void f(const std::string& p, const std::string& q) { again::rename(p, q); }
        auto* g = &::unlink;
        int (*h)(const char*) = unlink;
        void i(const std::string& p, const std::string& q) { std::filesystem::copy_file(p, q, std::filesystem::copy_options::overwrite_existing); }
        void j(const std::string& p, const std::string& q) { fs::copy(p, q, fs::copy_options::update_existing); }
        void k(const std::string& p) { std::function<bool(const std::filesystem::path&)> r = &std::filesystem::remove; r(p); }
        void l(const char* p) { run(p, ::rmdir); }
        #define ERASE(p) ::un\\
        link(p)
        void m(const std::string& p) { ::std::filesystem::remove(p); }
        ''',
    'transport/Using.cc': '''\
        using namespace std::filesystem;
        void a(const std::string& p) { remove_all(p); }
        void b(const std::string& p, const std::string& q) { rename(p, q); }
        ''',
    'transport/UsingDeclaration.cc': '''\
        using std::filesystem::remove_all;
        void a(const std::string& p) { remove_all(p); }
        ''',
    'transport/Wrapped.cc': '''\
        namespace paths { using namespace std::filesystem; }
        void a(const std::string& p) { paths::remove(p); }
        ''',
}
EXPECTED = [
    ('transport/Evasions.cc:1', 'a', 'renameat2'), ('transport/Evasions.cc:2', 'b', 'syscall SYS_unlinkat'),
    ('transport/Evasions.cc:3', 'c', 'syscall __NR_rmdir'), ('transport/Evasions.cc:4', 'd', 'syscall'),
    ('transport/Evasions.cc:6', 'e', 'std::filesystem::remove_all'),
    ('transport/Evasions.cc:8', 'f', 'std::filesystem::rename'), ('transport/Evasions.cc:9', '(file scope)', 'unlink'),
    ('transport/Evasions.cc:10', '(file scope)', 'unlink'),
    ('transport/Evasions.cc:11', 'i', 'copy_options::overwrite_existing'),
    ('transport/Evasions.cc:12', 'j', 'copy_options::update_existing'),
    ('transport/Evasions.cc:13', 'k', 'std::filesystem::remove'), ('transport/Evasions.cc:14', 'l', 'rmdir'),
    ('transport/Evasions.cc:15', '(file scope)', 'unlink'),
    ('transport/Evasions.cc:17', 'm', 'std::filesystem::remove'),
    ('transport/Store.cc:2', 'a', 'unlink'), ('transport/Store.cc:3', 'b', 'unlink'),
    ('transport/Store.cc:4', 'c', 'remove'), ('transport/Store.cc:5', 'd', 'std::filesystem::remove_all'),
    ('transport/Store.cc:6', 'e', 'std::filesystem::remove'), ('transport/Store.cc:7', 'f', 'rename'),
    ('transport/Store.cc:8', 'g', 'rmdir'), ('transport/Store.cc:9', 'h', 'removeEntry'),
    ('transport/Store.cc:10', 'i', 'removeEntry'), ('transport/Store.cc:11', 'j', 'unlinkFile'),
    ('transport/Store.cc:12', 'k', 'unlinkat'),
    ('transport/Using.cc:2', 'a', 'std::filesystem::remove_all'), ('transport/Using.cc:3', 'b', 'std::filesystem::rename'),
    ('transport/UsingDeclaration.cc:1', '(file scope)', 'std::filesystem::remove_all'),
    ('transport/UsingDeclaration.cc:2', 'a', 'std::filesystem::remove_all'),
    ('transport/Wrapped.cc:2', 'a', 'std::filesystem::remove'),
]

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


class CheckRemovalsTest(unittest.TestCase):
    def test_every_way_around_the_step_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, FORBIDDEN)
            result = run(root, '')
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            named = sorted(line.split(' — ')[0] for line in result.stdout.splitlines())
            self.assertEqual(named, sorted(f'{where}: {function}: {call}' for where, function, call in EXPECTED))

    def test_the_step_itself_comments_strings_and_listed_exceptions_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run(root, 'platform/system/Probe.cc: probe: unlink — the probe mkstemp just made\n')
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout, '')

    def test_an_exception_excuses_one_call_in_its_function(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, EXCUSED_ONCE)
            result = run(root, 'platform/system/Probe.cc: probe: unlink — the probe mkstemp just made\n'
                               'platform/system/Probe.cc: Remover::drop: unlink — no such function\n')
            self.assertEqual(result.returncode, 1)
            named = [line.split(' — ')[0] for line in result.stdout.splitlines()]
            self.assertEqual(named, ['platform/system/Probe.cc:3: probe: unlink', 'platform/system/Probe.cc:5: other: unlink',
                                     'platform/system/Probe.cc:7: drop: unlink'])
            self.assertIn('Remover::drop: unlink no longer occurs', result.stderr)
            twice = run(root, 'platform/system/Probe.cc: probe: unlink — the probe\n' * 2 +
                        'platform/system/Probe.cc: other: unlink — another probe\n'
                        'platform/system/Probe.cc: drop: unlink — a third\n')
            self.assertEqual(twice.returncode, 0, twice.stdout + twice.stderr)

    def test_an_exception_needs_a_reason_and_a_stale_one_is_warned_of(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run(root, 'platform/system/Probe.cc: probe: unlink\nplatform/system/Probe.cc: unlink — no function\n'
                               'platform/gone.cc: gone: rmdir — was there once\n')
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.count('names a file, the function, a call and its reason'), 2)
            self.assertIn('platform/gone.cc: gone: rmdir no longer occurs', result.stderr)
            self.assertIn('platform/system/Probe.cc:1: probe: unlink', result.stdout)


if __name__ == '__main__':
    unittest.main()
