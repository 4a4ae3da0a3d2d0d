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
        void i(std::shared_ptr<FileManager> files, const std::string& p) { files->removeOwnFolder(p, nullptr); }
        bool j(const char* p) { return process::unlinkFile(p); }
        void k(int dir, const char* p) { ::unlinkat(dir, p, 0); }
        ''',
}
EXPECTED = [
    ('transport/Store.cc:2', 'unlink'), ('transport/Store.cc:3', 'unlink'), ('transport/Store.cc:4', 'remove'),
    ('transport/Store.cc:5', 'std::filesystem::remove_all'), ('transport/Store.cc:6', 'std::filesystem::remove'),
    ('transport/Store.cc:7', 'rename'), ('transport/Store.cc:8', 'rmdir'), ('transport/Store.cc:9', 'removeEntry'),
    ('transport/Store.cc:10', 'removeOwnFolder'), ('transport/Store.cc:11', 'unlinkFile'),
    ('transport/Store.cc:12', 'unlinkat'),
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
        ''',
    'platform/foundation/FileManager.cc': 'bool FileManager::removeEntry(const std::string& p) { return ::unlink(p.c_str()) == 0; }\n',
    'platform/foundation/StatePlace.cc': 'void clear(FileManager& files, const std::string& p) { files.removeEntry(p); }\n',
    'tests/StoreTests.cc': 'void t(const char* p) { ::unlink(p); }\n',
    'platform/system/Probe.cc': 'void probe(const char* p) { ::unlink(p); }\n',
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
            named = [line.split(' — ')[0] for line in result.stdout.splitlines()]
            self.assertEqual(named, [f'{where}: {call}' for where, call in EXPECTED])

    def test_the_step_itself_comments_strings_and_listed_exceptions_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run(root, 'platform/system/Probe.cc: unlink — the probe mkstemp just made\n')
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout, '')

    def test_an_exception_needs_a_reason_and_a_stale_one_is_warned_of(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run(root, 'platform/system/Probe.cc: unlink\nplatform/gone.cc: rmdir — was there once\n')
            self.assertEqual(result.returncode, 1)
            self.assertIn('names a file, a call and its reason', result.stderr)
            self.assertIn('platform/gone.cc: rmdir no longer occurs', result.stderr)
            self.assertIn('platform/system/Probe.cc:1: unlink', result.stdout)


if __name__ == '__main__':
    unittest.main()
