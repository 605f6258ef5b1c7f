#!/usr/bin/env python3
"""scripts/fuzz in throw-away trees whose CMake project makes a stand-in fuzzer only with BM_FUZZERS on.

Usage: fuzz_script_test.py <source tree>
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_TREE = None

PRESETS = """{
  "version": 6,
  "configurePresets": [{"name": "ci", "generator": "Ninja", "binaryDir": "${sourceDir}/build/ci",
                        "cacheVariables": {"BM_FUZZERS": "ON"}}],
  "buildPresets": [{"name": "ci", "configurePreset": "ci"}]
}
"""

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(FuzzScriptTree NONE)
option(BM_FUZZERS "Build the fuzzers" OFF)
if(BM_FUZZERS)
  add_custom_target(bm_fuzzers
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/standin_fuzzer ${CMAKE_BINARY_DIR}/fuzz/tiny_fuzzer)
endif()
"""

# Answers as a libFuzzer program does at the end of a clean run.
FUZZER = """#!/bin/sh
echo "Done 3 runs in 0 second(s)" >&2
"""


def make_tree(root):
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(SOURCE_TREE, "scripts", "fuzz"), os.path.join(root, "scripts"))
    os.makedirs(os.path.join(root, "fuzz"))
    files = {"CMakePresets.json": PRESETS, "CMakeLists.txt": PROJECT, "standin_fuzzer": FUZZER,
             os.path.join("fuzz", "tiny_fuzzer.cpp"): "// the stand-in's source\n"}
    for name, text in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    fuzzer = os.path.join(root, "standin_fuzzer")
    os.chmod(fuzzer, os.stat(fuzzer).st_mode | stat.S_IXUSR)


class FuzzScriptTest(unittest.TestCase):
    def test_the_fuzzers_are_built_whatever_the_build_folder_was_configured_with(self):
        cases = [
            # (what was there before, configure arguments or None for an unconfigured folder)
            ("no build folder", None),
            ("a folder configured without fuzzers", ["-DBM_FUZZERS=OFF"]),
            ("a folder configured with them", []),
        ]
        for name, configure in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root)
                if configure is not None:
                    subprocess.run(["cmake", "--preset", "ci"] + configure, cwd=root, check=True,
                                   capture_output=True, text=True)
                result = subprocess.run([os.path.join(root, "scripts", "fuzz")], cwd=root, capture_output=True,
                                        text=True, env=dict(os.environ, BM_FUZZ_SECONDS="1"))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("tiny_fuzzer: Done 3 runs", result.stdout)
                self.assertIn("fuzzers passed", result.stdout)


if __name__ == "__main__":
    SOURCE_TREE = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
