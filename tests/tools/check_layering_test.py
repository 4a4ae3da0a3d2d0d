#!/usr/bin/env python3
"""tools/check_layering.py run on the small trees of tests/fixtures/layering/:
one that breaks each rule once (the check names each line and fails), one
that uses every allowance (it passes), the known list's two duties, and a
layer map it cannot read."""

import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(REPO, 'tools', 'check_layering.py')
FIXTURES = os.path.join(REPO, 'tests', 'fixtures', 'layering')
FORBIDDEN = os.path.join(FIXTURES, 'forbidden')
CLEAN = os.path.join(FIXTURES, 'clean')
# The fixture trees are held to the tree's own layer map.
LAYER_MAP = os.path.join(REPO, 'layers.txt')

# Each forbidden include: where it is, as written, and words of the rule it breaks.
EXPECTED = [
    ('core/RUDThing.cc:3', '<curl/curl.h>', 'operating-system or system-library header above platform/'),
    ('platform/dispatch/Thing.cc:2', '"app/ViewController.h"', 'nothing below includes from above'),
    ('imaging/filters/Thing.h:3', '"imaging/filters/../../app/ViewController.h"', 'nothing below includes from above'),
    ('imaging/filters/Thing.h:4', '<EGL/egl.h>', 'above platform/'),
    ('transport/RDTThing.cc:1', '<filesystem>', 'foundation::FileManager'),
    ('transport/RDTThing.cc:2', '<execinfo.h>', 'above platform/'),
    ('transport/RDTThing.cc:3', '"core/RUDApp.h"', 'core builds on transport'),
    ('remoteconfig/RCNThing.cc:2', '"installations/RUDInstallationsStore.h"', 'component container'),
    ('remoteconfig/RCNThing.cc:3', '"measurement/engine/Engine.h"', 'component container'),
    ('app/Thing.cc:2', '"remoteconfig/RCNConfigFetch.h"', 'public (RUD) headers'),
    ('app/Thing.cc:3', '"support/utilities/RULLogger.h"', 'app does not build on support/utilities'),
    ('app/Thing.cc:4', '"tests/common/TestHome.h"', 'never includes tests'),
    ('support/utilities/RULThing.cc:2', '<sqlite3.h>', 'SQLite only inside support/sqlite'),
    ('newfolder/Thing.cc:1', '<string>', 'layer map'),
    # Code of the crashing process reaches nothing of the next launch.
    ('crash/capture/CRSThing.cc:2', '"crash/report/CRSInternalReport.h"',
     'nothing below includes from above (crash/report builds on crash/capture)'),
    # imaging/pipeline builds on platform/media, but not on what it keeps private.
    ('imaging/pipeline/Reader.cc:3', '"platform/media/internal/AVError.h"', 'internal/ folder is private'),
    # The measurement engine's folders are a stack: base < store < experiments < engine, features beside it.
    ('measurement/base/APMThing.cc:1', '"measurement/store/APMDatabase.h"', 'nothing below includes from above'),
    ('measurement/store/APMThing.cc:3', '"measurement/engine/APMMeasurement.h"',
     'measurement/engine builds on measurement/store'),
    ('measurement/store/APMThing.cc:4', '"measurement/features/APMScreenViewReporter.h"',
     'measurement/features builds on measurement/store'),
    # Only the header named in the check, not the rest of the engine.
    ('measurement/experiments/APMEThing.cc:2', '"measurement/engine/APMMeasurement.h"',
     'nothing below includes from above'),
]


def run_check(root, known=''):
    result = subprocess.run([sys.executable, CHECK, '--root', root, '--map', LAYER_MAP, '--known', known],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout.splitlines(), result.stderr


def parse(line):
    """'path:line: include — rule' as (location, include, rule)."""
    location, _, rest = line.partition(': ')
    include, _, rule = rest.partition(' — ')
    return location, include, rule


class CheckLayeringTest(unittest.TestCase):

    def test_each_forbidden_include_is_named_and_fails_the_check(self):
        status, lines, _ = run_check(FORBIDDEN)
        self.assertEqual(status, 1)
        found = {parse(line)[:2]: parse(line)[2] for line in lines}
        self.assertEqual(set(found), {(location, include) for location, include, _ in EXPECTED})
        for location, include, rule in EXPECTED:
            with self.subTest(location=location):
                self.assertIn(rule, found[(location, include)])

    def test_a_tree_that_keeps_the_layers_passes(self):
        status, lines, errors = run_check(CLEAN)
        self.assertEqual((status, lines, errors), (0, [], ''))

    def test_the_known_list_tolerates_its_entries_and_warns_of_stale_ones(self):
        listed = EXPECTED[:2]
        with tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False) as known:
            known.write('# tolerated for now\n')
            for location, include, _ in listed:
                known.write(f'{location.rsplit(":", 1)[0]}: {include}\n')
            known.write('core/RUDGone.cc: <unistd.h>\n')
        self.addCleanup(os.unlink, known.name)

        status, lines, errors = run_check(FORBIDDEN, known.name)
        self.assertEqual(status, 1)
        reported = {parse(line)[:2] for line in lines}
        self.assertEqual(reported, {(location, include) for location, include, _ in EXPECTED[2:]})
        self.assertIn(f'{known.name}:4: warning: core/RUDGone.cc: <unistd.h> no longer occurs', errors)
        self.assertNotIn('RUDThing', errors)

        # A stale entry alone warns and never fails the check.
        status, lines, errors = run_check(CLEAN, known.name)
        self.assertEqual((status, lines), (0, []))
        self.assertIn('core/RUDGone.cc', errors)

    def test_a_map_line_it_cannot_read_stops_the_check(self):
        cases = [
            ('[tessera_a]\na: b\n', 'b is no folder of the map'),
            ('a: \n', 'before any [target]'),
            ('[tessera_a]\na b c\n', 'cannot read'),
        ]
        for text, message in cases:
            with tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False) as layer_map:
                layer_map.write(text)
            self.addCleanup(os.unlink, layer_map.name)
            with self.subTest(text=text):
                result = subprocess.run(
                    [sys.executable, CHECK, '--root', CLEAN, '--map', layer_map.name, '--known', ''],
                    capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


if __name__ == '__main__':
    unittest.main()
