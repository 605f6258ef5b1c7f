#!/usr/bin/env python3
"""scripts/bench-report on results files made here: a figure is listed as missing its target only
when it has a target and its value is on the wrong side of it; a reference is never a target."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "bench-report")


def run_report(figures):
    with tempfile.TemporaryDirectory(prefix="bm-bench-report-") as folder:
        path = os.path.join(folder, "results.json")
        with open(path, "w") as fh:
            json.dump(figures, fh)
        return subprocess.run([sys.executable, REPORT, path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)


def missed_names(output):
    lines = output.splitlines()
    if "Every figure with a target meets it." in lines:
        return []
    start = lines.index("Figures that miss their target:")
    return [line.strip().split(":")[0] for line in lines[start + 1:] if line.startswith("  ")]


class BenchReportTest(unittest.TestCase):
    # name, figure, listed as missed
    CASES = [
        ("lower_met", {"value": 1.76, "unit": "ratio", "reference": None, "target": 3, "better": "lower"}, False),
        ("lower_equal", {"value": 2.0, "unit": "x", "reference": None, "target": 2.0, "better": "lower"}, False),
        ("lower_missed", {"value": 1.81, "unit": "ratio", "target": 1.5, "better": "lower"}, True),
        ("higher_met_speedup", {"value": 6.8, "unit": "x", "reference": None, "target": 2.0, "better": "higher"},
         False),
        ("higher_met_rate_ratio", {"value": 0.955, "unit": "x", "target": 0.333, "better": "higher"}, False),
        ("higher_equal", {"value": 0.5, "unit": "x", "target": 0.5, "better": "higher"}, False),
        ("higher_missed_ratio", {"value": 0.4, "unit": "x", "target": 0.5, "better": "higher"}, True),
        ("higher_missed_rate", {"value": 90000, "unit": "records/s", "target": 100000, "better": "higher"}, True),
        ("lower_missed_time", {"value": 6.0, "unit": "us", "reference": None, "target": 5, "better": "lower"}, True),
        # A benchmark that measured nothing misses its target and is listed, not a crash of the report.
        ("no_value", {"value": None, "unit": "x", "reference": None, "target": 2, "better": "lower"}, True),
        ("failed_value", {"value": "failed", "unit": "records/s", "target": 100000, "better": "higher"}, True),
        # References measured beside a figure are not targets, whatever side the value is on.
        ("reference_ratio_one", {"value": 35.5, "unit": "x", "reference": 1.0}, False),
        ("reference_size", {"value": 1.00007, "unit": "x", "reference": 1.0}, False),
        ("reference_seconds", {"value": 5.7, "unit": "s", "reference": 5.6}, False),
        ("reference_rate", {"value": 800.0, "unit": "records/s", "reference": 5000.0}, False),
        ("no_reference", {"value": 12.3, "unit": "ms"}, False),
    ]

    def test_only_figures_on_the_wrong_side_of_their_target_are_listed(self):
        result = run_report({name: figure for name, figure, _ in self.CASES})
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = sorted(name for name, _, missed in self.CASES if missed)
        self.assertEqual(missed_names(result.stdout), expected)
        # The table shows every figure, and each missed one names its target with its direction.
        for name, _, _ in self.CASES:
            self.assertIn(name, result.stdout)
        self.assertIn("  lower_missed: 1.81 ratio (target <= 1.5)", result.stdout)
        self.assertIn("  higher_missed_rate: 9e+04 records/s (target >= 1e+05)", result.stdout)

    def test_figures_that_all_meet_their_targets_are_said_to(self):
        figures = {name: figure for name, figure, missed in self.CASES if not missed}
        result = run_report(figures)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Every figure with a target meets it.", result.stdout)
        self.assertEqual(missed_names(result.stdout), [])

    def test_a_target_without_a_direction_fails_the_report_and_names_the_figure(self):
        for figure in ({"value": 6.8, "unit": "x", "target": 2.0},
                       {"value": 6.8, "unit": "x", "target": 2.0, "better": "more"},
                       {"value": 6.8, "unit": "x", "target": "2", "better": "higher"}):
            with self.subTest(figure=figure):
                result = run_report({"ok": {"value": 1, "unit": "x", "target": 2, "better": "lower"},
                                     "undirected": figure})
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("undirected", result.stderr)


if __name__ == "__main__":
    unittest.main()
