#!/usr/bin/env python3
"""scripts/check-headless-run.sh with a stand-in `make` whose run names a
photo, a movie and a screenshot made here with ffmpeg: the check passes a
movie that holds the frames and the span the run said it recorded and shows
the screenshot's picture, and fails a one-frame single-colour movie, a movie
of one colour throughout, and one whose picture is not the screenshot's."""

import os
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(REPO, 'scripts', 'check-headless-run.sh')

# What the demo prints, with the files given to it; ignores make's arguments.
FAKE_MAKE = r'''#!/usr/bin/env bash
mkdir -p "$HOME"
cp "$FAKE_MOVIE" "$HOME/movie.m4v"
cp "$FAKE_SCREENSHOT" "$HOME/screenshot.png"
echo photo > "$HOME/photo.jpg"
echo "photo: $HOME/photo.jpg"
echo "movie: $HOME/movie.m4v (recorded as $HOME/Documents/Movie.m4v)"
echo "recording: 36 frames over 2.92 s, 12.0 frames/s"
echo "screenshot: $HOME/screenshot.png (360 x 640)"
'''


def ffmpeg(*arguments):
    subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', *arguments], check=True)


class CheckHeadlessRunTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = cls.folder.name
        cls.files = {}

        def movie(name, source, frames):
            path = os.path.join(folder, name + '.m4v')
            ffmpeg('-f', 'lavfi', '-i', source, '-frames:v', str(frames), '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                   path)
            cls.files[name] = path

        # 36 frames at 12 a second: the span from the first to the last is 2.92 s.
        movie('picture', 'testsrc=size=360x640:rate=12', 36)
        movie('one-frame-one-colour', 'color=c=gray:size=360x640:rate=12', 1)
        movie('one-colour', 'color=c=gray:size=360x640:rate=12', 36)
        movie('another-picture', 'testsrc=size=640x360:rate=12,transpose=1', 36)
        # The screen at the stop: the picture's last frame.
        cls.files['screenshot'] = os.path.join(folder, 'screenshot.png')
        ffmpeg('-sseof', '-0.2', '-i', cls.files['picture'], '-frames:v', '1', cls.files['screenshot'])
        cls.make = os.path.join(folder, 'make')
        with open(cls.make, 'w') as out:
            out.write(FAKE_MAKE)
        os.chmod(cls.make, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, movie):
        environment = dict(os.environ, PATH=self.folder.name + os.pathsep + os.environ['PATH'],
                           FAKE_MOVIE=self.files[movie], FAKE_SCREENSHOT=self.files['screenshot'])
        result = subprocess.run(['bash', CHECK], capture_output=True, text=True, env=environment, check=False)
        return result.returncode, result.stdout + result.stderr

    def test_passes_only_the_movie_the_run_recorded(self):
        # (the movie, the check's status, what its output says)
        cases = [
            ('picture', 0, 'ended 0 with its photo, movie and screenshot'),
            ('one-frame-one-colour', 1, 'holds 1 frames; the recording said 36'),
            ('one-colour', 1, "does not show the screen's picture"),
            ('another-picture', 1, "does not show the screen's picture"),
        ]
        for movie, status, said in cases:
            with self.subTest(movie):
                code, output = self.check(movie)
                self.assertEqual(code, status, output)
                self.assertIn(said, output)


if __name__ == '__main__':
    unittest.main()
