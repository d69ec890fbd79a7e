"""A real test whose decompressed output differs in one byte: the log shows
the data-miscompare block and the hex dumps around the difference.

The difference is made by a preloaded fixture library that flips one byte of
every ZSTD_decompress result (the program links libzstd dynamically)."""
import os
import subprocess
import tempfile
import unittest

import yaml

from velmora_e2e import VELMORA, run

SHIM = os.environ.get("VELMORA_CORRUPT_SHIM", "")
BUFFER = 4 * 1024 * 1024            # zstd_aaa's buffer of 'a's


def listed_tests():
    return run(["--list-tests"]).stdout.split()


@unittest.skipUnless(SHIM, "no corrupting fixture library")
class MiscompareReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if "zstd_aaa" not in listed_tests():
            raise unittest.SkipTest("no zstd_aaa test in this build")

    def run_corrupted(self, offset, xor=0x40, extra=()):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log.yaml")
            env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_CORRUPT_OFFSET=str(offset),
                       VELMORA_CORRUPT_XOR=hex(xor))
            proc = subprocess.run([VELMORA, "-Y", "-o", log, "-e", "zstd_aaa", "-n", "2", "--max-test-count", "1",
                                   "--retest-on-failure", "0", *extra],
                                  env=env, capture_output=True, text=True, timeout=300)
            with open(log) as f:
                text = f.read()
        self.assertEqual(proc.returncode, 1, proc.stderr + text)
        doc = yaml.safe_load(text)
        test = doc["tests"][0]
        self.assertEqual(test["result"], "fail")
        reports = []
        for thread in test["threads"]:
            for m in thread.get("messages") or []:
                if "data-miscompare" in m:
                    self.assertEqual(m["level"], "error")
                    reports.append(m["data-miscompare"])
        self.assertEqual(len(reports), 2, text)    # one per thread
        return reports, text

    @staticmethod
    def dump(report, word):
        data = report[word + " data"]
        return [int(b, 16) for b in data.split()] if data else []

    def test_block_and_window_in_the_middle(self):
        reports, text = self.run_corrupted(1000)
        for r in reports:
            self.assertEqual(r["description"], "decompressed data")
            self.assertEqual(r["type"], "uint8_t")
            self.assertEqual(r["offset"], [1000, 0])
            self.assertRegex(r["address"], r"^0x[0-9a-f]+$")
            if "physical" in r:
                self.assertRegex(r["physical"], r"^0x[0-9a-f]{10,}$")
            self.assertEqual(r["actual"], "0x21 (33)")
            self.assertEqual(r["expected"], "0x61 (97)")
            self.assertEqual(r["mask"], "0x40")
            # Default budget of 128 bytes: 64 of each, the difference 32 in.
            actual, expected = self.dump(r, "actual"), self.dump(r, "expected")
            self.assertEqual(expected, [0x61] * 64)
            self.assertEqual(actual, [0x61] * 32 + [0x21] + [0x61] * 31)
        # 32 bytes a line, groups of four, the two halves set apart.
        self.assertIn("\n       actual data:\n        61 61 61 61  61 61 61 61  61 61 61 61  61 61 61 61   61 ", text)

    def test_windows_at_the_ends_and_a_larger_budget(self):
        for offset, budget, start, length in ((3, 128, 0, 64), (BUFFER - 2, 128, BUFFER - 64, 64),
                                              (5000, 1000, 5000 - 250, 500)):
            with self.subTest(offset=offset, budget=budget):
                reports, _ = self.run_corrupted(offset, xor=0x03, extra=("--max-logdata", str(budget)))
                for r in reports:
                    self.assertEqual(r["offset"], [offset, 0])
                    self.assertEqual(r["actual"], "0x62 (98)")
                    self.assertEqual(r["mask"], "0x03")
                    actual = self.dump(r, "actual")
                    self.assertEqual(len(actual), length)
                    self.assertEqual([i + start for i, b in enumerate(actual) if b != 0x61], [offset])

    def test_no_budget_left_keeps_the_block(self):
        # One byte of budget is less than a byte of each buffer.
        reports, _ = self.run_corrupted(77, extra=("--max-logdata", "1"))
        for r in reports:
            self.assertEqual(r["offset"], [77, 0])
            self.assertEqual(self.dump(r, "actual"), [])
            self.assertEqual(self.dump(r, "expected"), [])


if __name__ == "__main__":
    unittest.main()
