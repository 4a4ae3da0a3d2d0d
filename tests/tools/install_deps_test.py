#!/usr/bin/env python3
"""scripts/install-deps.sh against stand-ins for dpkg-query, apt-get and sudo
that record how they were called: it asks dpkg once for the whole list, even
when dpkg knows some names not (it then exits non-zero but prints the
others), installs exactly the packages not printed as installed, and with
UPGRADE=1 installs every listed package without asking dpkg."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALL_DEPS = os.path.join(REPO, 'scripts', 'install-deps.sh')

# What the stand-in dpkg knows: name -> (status, architecture).
DPKG = {
    'cmake': ('install ok installed', 'amd64'),
    'fonts-foo': ('install ok installed', 'all'),
    'removed-kept-config': ('deinstall ok config-files', 'amd64'),
    'half-installed': ('install reinstreq half-installed', 'amd64'),
}

# dpkg-query -W -f=FORMAT NAME...: prints FORMAT for each name it knows, says
# so on standard error for each it does not and then exits 1, as dpkg does.
FAKE_DPKG_QUERY = r'''#!/usr/bin/env python3
import json, os, sys
with open(os.environ['FAKE_LOG'], 'a') as log:
    log.write('dpkg-query ' + ' '.join(sys.argv[1:]) + '\n')
known = json.loads(os.environ['FAKE_DPKG'])
args = sys.argv[1:]
assert args[0] == '-W' and args[1].startswith('-f='), args
form = args[1][3:].encode().decode('unicode_escape')
unknown = False
for asked in args[2:]:
    name, _, qualifier = asked.partition(':')
    if name not in known or qualifier not in ('', known[name][1]):
        sys.stderr.write('dpkg-query: no packages found matching %s\n' % asked)
        unknown = True
        continue
    status, architecture = known[name]
    sys.stdout.write(form.replace('${Package}', name).replace('${Architecture}', architecture)
                     .replace('${Status}', status))
sys.exit(1 if unknown else 0)
'''

FAKE_RECORDER = '''#!/usr/bin/env bash
echo "$(basename "$0") $*" >> "$FAKE_LOG"
'''

FAKE_SUDO = '''#!/usr/bin/env bash
"$@"
'''


class InstallDepsTest(unittest.TestCase):

    def run_script(self, packages, upgrade=False):
        """Runs a copy of the script beside a packages.txt of `packages`;
        returns (status, the calls the stand-ins saw)."""
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, 'scripts'))
            shutil.copy(INSTALL_DEPS, os.path.join(folder, 'scripts'))
            with open(os.path.join(folder, 'packages.txt'), 'w') as out:
                out.write('# the list\n' + ''.join(f'{name}\n' for name in packages))
            bin_folder = os.path.join(folder, 'bin')
            os.makedirs(bin_folder)
            for name, text in [('dpkg-query', FAKE_DPKG_QUERY), ('apt-get', FAKE_RECORDER), ('sudo', FAKE_SUDO)]:
                path = os.path.join(bin_folder, name)
                with open(path, 'w') as out:
                    out.write(text)
                os.chmod(path, 0o755)
            log = os.path.join(folder, 'calls')
            environment = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ['PATH'], FAKE_LOG=log,
                               FAKE_DPKG=json.dumps(DPKG), UPGRADE='1' if upgrade else '0')
            result = subprocess.run(['bash', os.path.join(folder, 'scripts', 'install-deps.sh')],
                                    capture_output=True, text=True, env=environment, check=False)
            calls = open(log).read().splitlines() if os.path.exists(log) else []
            return result.returncode, calls, result.stdout + result.stderr

    def test_asks_dpkg_once_and_installs_what_it_does_not_print_as_installed(self):
        # (what, packages listed, what is installed then)
        cases = [
            ('everything installed', ['cmake', 'fonts-foo'], []),
            ('unknown, removed and broken packages',
             ['cmake', 'not-known', 'removed-kept-config', 'fonts-foo', 'half-installed'],
             ['not-known', 'removed-kept-config', 'half-installed']),
            ('names with their architecture', ['cmake:amd64', 'fonts-foo:all', 'cmake:i386'], ['cmake:i386']),
        ]
        for what, packages, missing in cases:
            with self.subTest(what):
                status, calls, output = self.run_script(packages)
                self.assertEqual(status, 0, output)
                queries = [call for call in calls if call.startswith('dpkg-query')]
                self.assertEqual(len(queries), 1, calls)
                self.assertTrue(queries[0].endswith(' ' + ' '.join(packages)), queries[0])
                installs = [call for call in calls if call.startswith('apt-get install')]
                if missing:
                    self.assertEqual(installs, ['apt-get install -y -qq --no-install-recommends ' + ' '.join(missing)])
                    self.assertIn('Installing missing packages: ' + ' '.join(missing), output)
                else:
                    self.assertEqual(calls, queries)

    def test_upgrade_installs_every_listed_package_without_asking_dpkg(self):
        status, calls, output = self.run_script(['cmake', 'not-known'], upgrade=True)
        self.assertEqual(status, 0, output)
        self.assertEqual(calls, ['apt-get update -qq', 'apt-get install -y -qq --no-install-recommends cmake not-known'])


if __name__ == '__main__':
    unittest.main()
