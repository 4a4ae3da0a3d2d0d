#!/usr/bin/env python3
"""scripts/run-test.sh given a fake test program whose runs print what a real
one would (passed tests, a failed one, sanitizer errors, the leak check's
tracer crashing) and end with a given status: it runs the program again only
when the tracer's crash is the sole cause of the failure, and never turns a
failure into a pass."""

import os
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TEST = os.path.join(REPO, 'scripts', 'run-test.sh')

PASSED = '[  PASSED  ] 3 tests.'
FAILED = '[  FAILED  ] Suite.Case'
TRACER = ['==41==Tracer caught signal 11: addr=0x0 pc=0x7f00 sp=0x7f10',
          '==41==LeakSanitizer has encountered a fatal error.']
ASAN = '==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010'
UBSAN = 'a.cc:3:5: runtime error: signed integer overflow'
ABORTED = 134  # how the shell reports a program that died by SIGABRT


def fake_program(folder, runs):
    """A program whose n-th run prints runs[n]'s lines and ends with its
    status (the last entry repeats); it counts its runs in a file."""
    script = os.path.join(folder, 'fake_test')
    counter = os.path.join(folder, 'runs')
    with open(script, 'w') as out:
        out.write('#!/usr/bin/env bash\n')
        out.write(f'n=$(( $(cat {counter} 2>/dev/null || echo 0) + 1 )); echo $n > {counter}\n')
        out.write('case $n in\n')
        for index, (lines, status) in enumerate(runs, start=1):
            pattern = str(index) if index < len(runs) else '*'
            body = ''.join(f"  printf '%s\\n' '{line}'\n" for line in lines)
            out.write(f'{pattern})\n{body}  exit {status};;\n')
        out.write('esac\n')
    os.chmod(script, 0o755)
    return script, counter


class RunTestScriptTest(unittest.TestCase):

    def run_script(self, runs, asan_options='detect_leaks=1:abort_on_error=1'):
        with tempfile.TemporaryDirectory() as folder:
            script, counter = fake_program(folder, runs)
            environment = dict(os.environ, ASAN_OPTIONS=asan_options)
            result = subprocess.run([RUN_TEST, script], capture_output=True, text=True, env=environment, check=False)
            with open(counter) as count:
                return result.returncode, int(count.read()), result.stdout

    def test_a_failure_is_rerun_only_when_the_tracer_crash_is_its_sole_cause(self):
        clean = ([PASSED], 0)
        # (what, runs, the script's status, how many runs it made)
        cases = [
            ('a tracer crash after every test passed', [([PASSED] + TRACER, ABORTED), clean], 0, 2),
            ('the same without abort_on_error', [([PASSED] + TRACER, 1), clean], 0, 2,
             'detect_leaks=1'),
            ('an AddressSanitizer error beside the tracer crash',
             [([PASSED, ASAN] + TRACER, ABORTED), clean], ABORTED, 1),
            ('an UndefinedBehaviorSanitizer error beside it', [([UBSAN, PASSED] + TRACER, ABORTED), clean], ABORTED, 1),
            ('a failed test beside it', [([PASSED, FAILED] + TRACER, ABORTED), clean], ABORTED, 1),
            ('a status the sanitizer does not end with', [([PASSED] + TRACER, 3), clean], 3, 1),
            ('no test reported passing', [(TRACER, ABORTED), clean], ABORTED, 1),
            ('a plain failure', [([FAILED], 1), clean], 1, 1),
        ]
        for what, runs, status, count, *options in cases:
            with self.subTest(what):
                got_status, got_count, output = self.run_script(runs, *options)
                self.assertEqual((got_status, got_count), (status, count), output)

    def test_a_tracer_crash_on_every_run_fails_the_test(self):
        status, count, output = self.run_script([([PASSED] + TRACER, ABORTED)])
        self.assertNotEqual(status, 0, output)
        self.assertEqual(count, 4)
        self.assertIn('the leak check never ran', output)

    def test_a_run_beside_another_keeps_the_walk_records_apart(self):
        tree = '/build/check/kill-sweep-walks'
        # (what, the caller's folder of its own, the folder the program sees)
        cases = [('no folder of its own: the tree\'s, as CTest set it', None, tree),
                 ('a folder of its own', '/build/check/kill-sweep-walks-load', '/build/check/kill-sweep-walks-load')]
        for what, apart, seen in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                script = os.path.join(folder, 'fake_test')
                with open(script, 'w') as out:
                    out.write('#!/usr/bin/env bash\necho "walks=$TESSERA_KILL_SWEEP_WALKS"\n')
                os.chmod(script, 0o755)
                environment = dict(os.environ, TESSERA_KILL_SWEEP_WALKS=tree)
                environment.pop('TESSERA_KILL_SWEEP_WALKS_APART', None)
                if apart:
                    environment['TESSERA_KILL_SWEEP_WALKS_APART'] = apart
                result = subprocess.run([RUN_TEST, script], capture_output=True, text=True, env=environment,
                                        check=False)
                self.assertEqual((result.returncode, result.stdout), (0, f'walks={seen}\n'), result.stderr)


if __name__ == '__main__':
    unittest.main()
