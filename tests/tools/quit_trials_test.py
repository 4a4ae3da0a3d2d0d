#!/usr/bin/env python3
"""tools/quit-trials.sh's headless demos run with a stand-in demo program
whose runs end as told (clean, with status 1, by a signal, with a sanitizer
report, without its files): every run that ended with a status other than 0
or a sanitizer report counts as crashed, as the script's header says, and
the script's own status is 1 when any run was not clean, 0 when all were."""

import os
import re
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUIT_TRIALS = os.path.join(REPO, 'tools', 'quit-trials.sh')

# The n-th run's ending (the last one repeats): leaves its photo, movie and
# screenshot and says where, then ends as its kind says.
FAKE_DEMO = r'''#!/usr/bin/env bash
n=$(( $(cat "$FAKE_COUNTER" 2>/dev/null || echo 0) + 1 )); echo $n > "$FAKE_COUNTER"
read -r -a endings <<< "$FAKE_ENDINGS"
index=$(( n <= ${#endings[@]} ? n - 1 : ${#endings[@]} - 1 ))
ending=${endings[$index]}
if [ "$ending" != nofiles ]; then
  for kind in photo:jpg movie:m4v screenshot:png; do
    file="$TESSERA_HOME/${kind%%:*}.${kind##*:}"
    echo data > "$file"
    echo "${kind%%:*}: $file"
  done
fi
case $ending in
  clean|nofiles) exit 0 ;;
  status1) echo "headless demo: the photo failed" >&2; exit 1 ;;
  signal) kill -SEGV $$ ;;
  sanitizer) echo "==1==ERROR: AddressSanitizer: heap-use-after-free" >&2; exit 0 ;;
esac
'''


class QuitTrialsTest(unittest.TestCase):

    def run_demos(self, endings):
        """Runs the trials' demos once per ending, one at a time; returns
        (status, the demos' summary line, the whole output)."""
        with tempfile.TemporaryDirectory() as folder:
            demo = os.path.join(folder, 'demo')
            with open(demo, 'w') as out:
                out.write(FAKE_DEMO)
            os.chmod(demo, 0o755)
            environment = dict(os.environ, FAKE_COUNTER=os.path.join(folder, 'runs'), FAKE_ENDINGS=' '.join(endings),
                               TMPDIR=folder)
            result = subprocess.run([QUIT_TRIALS, '--quits', '0', '--demos', str(len(endings)), '--jobs', '1',
                                     '--demo', demo, '--look-after', '600', '--keep', os.path.join(folder, 'kept')],
                                    capture_output=True, text=True, env=environment, cwd=REPO, check=False)
            summary = next((line for line in result.stdout.splitlines() if line.startswith('headless demos:')), '')
            return result.returncode, summary, result.stdout + result.stderr

    def test_counts_follow_the_header_and_the_status_says_whether_runs_failed(self):
        # (what, the runs' endings, crashed, not clean, the script's status)
        cases = [
            ('every run clean', ['clean', 'clean'], 0, 0, 0),
            ('one run ended with status 1', ['clean', 'status1', 'clean'], 1, 1, 1),
            ('every run failed', ['status1', 'signal', 'sanitizer'], 3, 3, 1),
            ('a run left no files', ['clean', 'nofiles'], 0, 1, 1),
        ]
        for what, endings, crashed, failed, status in cases:
            with self.subTest(what):
                code, summary, output = self.run_demos(endings)
                self.assertEqual(code, status, output)
                self.assertRegex(summary, rf'\bcrashed {crashed},', output)
                self.assertRegex(summary, rf'\bnot clean {failed},', output)
                self.assertEqual(len(re.findall(r'^demo \d+: status', output, re.MULTILINE)), failed, output)


if __name__ == '__main__':
    unittest.main()
