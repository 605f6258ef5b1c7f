#!/usr/bin/env python3
"""scripts/check-includes on throw-away trees with a planted fault, and on the real tree.

Usage: check_includes_test.py <source tree> <configured build folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_TREE = None
BUILD_FOLDER = None


def make_tree(root, libraries):
    """Writes a tree with a copy of the script, the given libraries and their bm-targets.txt.

    `libraries`: (target, folder under src/libs, links, {file name: text})."""
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(SOURCE_TREE, "scripts", "check-includes"), os.path.join(root, "scripts"))
    lines = []
    for target, folder, links, files in libraries:
        absfolder = os.path.join(root, "src", "libs", folder)
        os.makedirs(absfolder, exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(absfolder, name), "w") as f:
                f.write(text)
        sources = "|".join(n for n in sorted(files) if n.endswith(".cpp"))
        lines.append(f"{target}\tSTATIC_LIBRARY\t{absfolder}\t{sources}\t{'|'.join(links)}\n")
    os.makedirs(os.path.join(root, "build"))
    with open(os.path.join(root, "build", "bm-targets.txt"), "w") as f:
        f.writelines(lines)


def run(root, build):
    return subprocess.run([sys.executable, os.path.join(root, "scripts", "check-includes"), build],
                          capture_output=True, text=True)


def inc(*headers):
    return "".join(f'#include "{h}"\n' for h in headers)


# A foundation library that every case may use.
BASE = ("bm_base", "base", [], {"Base.h": "#pragma once\n", "Base.cpp": inc("base/Base.h")})

CASES = [
    # (name, libraries, expected exit status, texts the output must hold)
    ("layered tree", [
        BASE,
        ("bm_mid", "mid", ["bm_base"], {"Mid.h": inc("base/Base.h"), "Mid.cpp": inc("mid/Mid.h")}),
        ("bm_top", "top", ["bm_mid"], {"Top.cpp": inc("mid/Mid.h")}),
    ], 0, ["no cycle of links or folders"]),
    ("two libraries that link each other", [
        BASE,
        ("bm_left", "left", ["bm_right"], {"Left.h": "#pragma once\n", "Left.cpp": inc("left/Left.h", "right/Right.h")}),
        ("bm_right", "right", ["bm_left"], {"Right.h": "#pragma once\n", "Right.cpp": inc("right/Right.h", "left/Left.h")}),
    ], 1, ["link cycle: bm_left -> bm_right -> bm_left"]),
    # A folder holding a low and a high library: the links form no cycle, the folders do.
    ("folders that include each other", [
        BASE,
        ("bm_app_low", "app", [], {"Low.h": "#pragma once\n", "Low.cpp": inc("app/Low.h")}),
        ("bm_app_high", "app", ["bm_jobs"], {"High.h": "#pragma once\n", "High.cpp": inc("app/High.h", "jobs/Job.h")}),
        ("bm_jobs", "jobs", ["bm_app_low"], {"Job.h": inc("app/Low.h"), "Job.cpp": inc("jobs/Job.h")}),
    ], 1, ["include cycle between folders: src/libs/app -> src/libs/jobs (src/libs/app/High.cpp includes "
           "<jobs/Job.h>); src/libs/jobs -> src/libs/app (src/libs/jobs/Job.h includes <app/Low.h>)"]),
    ("a job that reaches into the application", [
        BASE,
        ("bm_coreapp", "bmcore/app", [], {"BmCoreApp.h": "#pragma once\n", "BmCoreApp.cpp": inc("bmcore/app/BmCoreApp.h")}),
        ("bm_jobs", "bmcore/jobs", ["bm_coreapp"], {"Job.cpp": inc("bmcore/app/BmCoreApp.h")}),
    ], 1, ["src/libs/bmcore/jobs/Job.cpp includes <bmcore/app/BmCoreApp.h>: src/libs/bmcore/jobs may not include "
           "bmcore/app/ but bmcore/app/context/ (the periodic jobs see the application only through CoreAppContext)"]),
    ("a job that reaches into the application by a relative path", [
        BASE,
        ("bm_coreapp", "bmcore/app", [], {"BmCoreApp.h": "#pragma once\n", "BmCoreApp.cpp": inc("bmcore/app/BmCoreApp.h")}),
        ("bm_jobs", "bmcore/jobs", ["bm_coreapp"], {"Job.cpp": inc("../app/BmCoreApp.h")}),
    ], 1, ["src/libs/bmcore/jobs/Job.cpp includes <bmcore/app/BmCoreApp.h>: src/libs/bmcore/jobs may not include"]),
    ("the seam the jobs see", [
        BASE,
        ("bm_app_context", "bmcore/app/context", [], {"CoreAppContext.h": "#pragma once\n",
                                                      "CoreAppContext.cpp": inc("bmcore/app/context/CoreAppContext.h")}),
        ("bm_jobs", "bmcore/jobs", ["bm_app_context"], {"Job.cpp": inc("bmcore/app/context/CoreAppContext.h")}),
    ], 0, ["no cycle of links or folders"]),
    # The compiler finds "win/Deployment.h" beside the including file first: that library is needed.
    ("a quoted path from the including file's folder", [
        BASE,
        ("bm_win", "client/win", [], {"Deployment.h": "#pragma once\n", "Deployment.cpp": inc("client/win/Deployment.h")}),
        ("bm_client", "client", ["bm_base"], {"Client.cpp": inc("win/Deployment.h", "base/Base.h")}),
    ], 1, ["bm_client: src/libs/client/Client.cpp includes <win/Deployment.h> but bm_client does not link bm_win"]),
    ("the foundation reaching up", [
        ("bm_common", "common", ["bm_logging"], {"Text.cpp": inc("bmcore/logging/Log.h")}),
        ("bm_logging", "bmcore/logging", [], {"Log.h": "#pragma once\n", "Log.cpp": inc("bmcore/logging/Log.h")}),
    ], 1, ["src/libs/common/Text.cpp includes <bmcore/logging/Log.h>: src/libs/common may not include the project "
           "but common/ (the foundation links nothing of the project)"]),
]


class CheckIncludesTest(unittest.TestCase):
    def test_planted_trees(self):
        for name, libraries, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, libraries)
                result = run(root, os.path.join(root, "build"))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for text in texts:
                    self.assertIn(text, result.stdout)

    def test_layout_names_every_folder(self):
        libraries = [BASE, ("bm_mid", "mid", ["bm_base"], {"Mid.cpp": inc("base/Base.h")})]
        cases = [
            # (BM_LIB_DIRS, README.md, exit status, texts the output must hold)
            (["src/libs/base", "src/libs/mid"], "`base/` and `src/libs/mid/`", 0, []),
            (["src/libs/base"], "`base/` and `mid/`", 1, ["src/libs/mid: not listed in BM_LIB_DIRS"]),
            (["src/libs/base", "src/libs/mid"], "`base/` only", 1,
             ["src/libs/mid: README.md's layout does not name it (as `src/libs/mid/` or `mid/`)"]),
            # Top-down: a library listed before the one it links and includes.
            (["src/libs/mid", "src/libs/base"], "`base/` and `mid/`", 1,
             ["src/libs/mid: bm_mid links bm_base of src/libs/base, which BM_LIB_DIRS lists after it",
              "src/libs/mid: src/libs/mid/Mid.cpp includes <base/Base.h> of src/libs/base, which BM_LIB_DIRS lists "
              "after it"]),
        ]
        for dirs, readme, status, texts in cases:
            with self.subTest(readme=readme, dirs=dirs), tempfile.TemporaryDirectory() as root:
                make_tree(root, libraries)
                with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
                    f.write("set(BM_LIB_DIRS\n  # The layer.\n" + "".join(f"  {d}\n" for d in dirs) + ")\n")
                with open(os.path.join(root, "README.md"), "w") as f:
                    f.write(readme + "\n")
                result = run(root, os.path.join(root, "build"))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for text in texts:
                    self.assertIn(text, result.stdout)

    def test_real_tree(self):
        result = subprocess.run([sys.executable, os.path.join(SOURCE_TREE, "scripts", "check-includes"), BUILD_FOLDER],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("no cycle of links or folders", result.stdout)


if __name__ == "__main__":
    SOURCE_TREE, BUILD_FOLDER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
