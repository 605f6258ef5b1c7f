#!/usr/bin/env python3
"""Every file in scripts/ answers --help and -h with its usage, at once, and starts nothing.

Usage: scripts_help_test.py <source tree>

Each script runs from a copy of scripts/ in a throw-away tree, with stand-ins first on PATH for
the programs a script would build, install or check with: a stand-in that is called records its
name and fails. Nothing may appear in the tree (no build folder) and no stand-in may be called.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_TREE = None

# What building, testing, installing and checking would run first.
STAND_INS = ["cmake", "ctest", "ninja", "make", "apt-get", "sudo", "dpkg-query", "clang-format", "git",
             "xvfb-run", "nproc", "gcc", "clang", "c++"]


class ScriptsHelpTest(unittest.TestCase):
    def test_every_script_answers_help_with_its_usage_and_starts_nothing(self):
        scripts = sorted(os.listdir(os.path.join(SOURCE_TREE, "scripts")))
        self.assertTrue(scripts)
        for script in scripts:
            for word in ("--help", "-h"):
                with self.subTest(script=script, word=word):
                    self.check(script, word)

    def check(self, script, word):
        with tempfile.TemporaryDirectory() as root:
            tree = os.path.join(root, "tree")
            shutil.copytree(os.path.join(SOURCE_TREE, "scripts"), os.path.join(tree, "scripts"))
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            called = os.path.join(root, "called")
            for name in STAND_INS:
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 97\n' % (name, called))
                os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
            started = time.monotonic()
            run = subprocess.run([os.path.join(tree, "scripts", script), word], cwd=tree, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            elapsed = time.monotonic() - started
            said = run.stdout + run.stderr
            self.assertEqual(run.returncode, 0, said)
            self.assertIn("usage", run.stdout.lower(), said)
            self.assertLess(elapsed, 30, "it worked instead of answering")
            self.assertFalse(os.path.exists(called), open(called).read() if os.path.exists(called) else "")
            self.assertEqual(sorted(os.listdir(tree)), ["scripts"], "it made something in the tree")


if __name__ == "__main__":
    SOURCE_TREE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
