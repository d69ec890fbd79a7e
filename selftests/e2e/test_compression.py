"""The zstd and zlib round-trip tests and the zlib fuzz test, run as a user
runs them: real children, real log files, parsed with yaml.safe_load."""
import os
import re
import tempfile
import unittest

import yaml

from velmora_e2e import VELMORA, run

ZSTD = ["zstd19", "zstd", "zstd1", "zstd_aaa"]
ZLIB = ["zfuzz", "zlib9", "zlib", "zlib1", "zlib_aaa"]
ALL = ZSTD + ZLIB
NUMERIC_IDS = {
    "zstd19": 0xbce17b, "zstd": 0x242dad, "zstd1": 0x0aa453, "zstd_aaa": 0x03fbfa, "zfuzz": 0xda94e3,
    "zlib9": 0x0b6fbc, "zlib": 0x0ea55c, "zlib1": 0x99e044, "zlib_aaa": 0x4784b9,
}
ZLIB_FAILURE = "E> Failed at ../tests/cpu/zlib/test:46: %s failed: %s (%d)"
MiB = 1 << 20


def run_log(args, threads=2):
    """Runs the program with a YAML log; returns (CompletedProcess, log)."""
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "run.yaml")
        r = run(["-n", str(threads), "-o", log] + args, cwd=d)
        with open(log) as f:
            return r, yaml.safe_load(f)


def entries(doc, test):
    return [e for e in doc["tests"] if e["test"] == test]


def worker_threads(entry):
    return [t for t in entry["threads"] if t["thread"] != "main"]


class Registry(unittest.TestCase):
    def test_ids_in_registry_order_with_their_numeric_ids(self):
        r = run(["--list-test-ids"])
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = [(line[:40].rstrip(), int(line[41:], 16)) for line in r.stdout.splitlines()]
        ours = [(i, n) for i, n in listed if i in NUMERIC_IDS]
        self.assertEqual(ours, [(i, NUMERIC_IDS[i]) for i in ALL])

    def test_zlib9_is_in_no_group(self):
        r = run(["--list-group-members", "@compression"])
        self.assertEqual(r.returncode, 0, r.stderr)
        members = r.stdout.split()
        self.assertEqual([t for t in members if t in NUMERIC_IDS], [t for t in ALL if t != "zlib9"])

    def test_descriptions(self):
        r = run(["-l"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for text in ('"ZStandard compression test - ZStandard compression and decompression with random data '
                     '(default level)"',
                     '"Zlib compression test -  Zlib compression and decompression with random data (level 9)"',
                     '"Zlib fuzz test"'):
            self.assertIn(text, r.stdout)


class PassingRuns(unittest.TestCase):
    def test_every_test_passes_in_every_fork_mode(self):
        for mode in ("no", "each-test", "exec"):
            with self.subTest(mode=mode):
                r, doc = run_log(["-f", mode, "-vvv", "-t", "100ms", "-e", ",".join(ALL)])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(doc["exit"], "pass")
                for test in ALL:
                    runs = entries(doc, test)
                    self.assertTrue(runs, test)
                    for e in runs:
                        self.assertEqual(e["result"], "pass", (test, e))
                    # the loop counted its iterations on every worker
                    loops = [sum(t["loop-count"] for t in worker_threads(e)) for e in runs]
                    self.assertGreaterEqual(min(loops), 1, (test, loops))

    def test_buffer_bounds_at_the_edges_pass(self):
        # 1 is the smallest bound of the random-data tests (every length is
        # 4096 bytes) and zstd_aaa compresses an empty buffer; a bound above
        # 32 bits keeps its low 32 bits (5).
        knobs = ["zstd.maxbuffersize=1", "zlib.maxbuffersize=1", "zstd_aaa.maxbuffersize=0",
                 "zstd1.maxbuffersize=1", "zlib1.maxbuffersize=0x100000005", "zstd_aaa.level=0x13",
                 "zlib.level=6junk", "zlib_aaa.maxbuffersize=0x800000"]
        args = ["-t", "100ms", "-e", "zstd,zlib,zstd_aaa,zstd1,zlib1,zlib_aaa"]
        for k in knobs:
            args += ["-O", k]
        r, doc = run_log(args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        options = entries(doc, "zstd_aaa")[0]["test-options"]
        self.assertEqual(options["zstd_aaa.level"], 19)
        # the test's default replaces a value with characters after the number
        self.assertEqual(entries(doc, "zlib")[0]["test-options"]["zlib.level"], 6)

    def test_memory_per_worker(self):
        # zstd: input, compressed and output buffers of up to 32 MiB each
        # and the library's work space; zfuzz: 16 MiB of buffers.
        for test, per_thread in (("zstd", 104 * MiB), ("zfuzz", 24 * MiB)):
            with self.subTest(test=test):
                r, doc = run_log(["-f", "each-test", "-vvv", "-t", "300ms", "-e", test], threads=2)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for e in entries(doc, test):
                    main = [t for t in e["threads"] if t["thread"] == "main"][0]
                    maxrss = main["resource-usage"]["maxrss"] * 1024
                    self.assertLess(maxrss, 2 * per_thread + 48 * MiB, e["test-runtime"])


class HostileKnobs(unittest.TestCase):
    # (knob, the range the message names); each ends the run before any test.
    CASES = [
        ("zstd1.maxbuffersize=-1", (1, 32 * MiB)),
        ("zstd.maxbuffersize=18446744073709551616", (1, 32 * MiB)),
        ("zlib.maxbuffersize=99999999999999999999999", (1, 32 * MiB)),
        ("zstd19.maxbuffersize=0", (1, 32 * MiB)),
        ("zlib9.maxbuffersize=0x100000000", (1, 32 * MiB)),
        ("zlib1.maxbuffersize=0xffffffff", (1, 32 * MiB)),
        ("zstd.maxbuffersize=33554433", (1, 32 * MiB)),
        ("zstd_aaa.maxbuffersize=-0", (0, 32 * MiB)),
        ("zlib_aaa.maxbuffersize=0x1ffffffff", (0, 32 * MiB)),
        ("zstd_aaa.maxbuffersize= -4096", (0, 32 * MiB)),
    ]

    def test_out_of_range_sizes_are_refused_before_any_test(self):
        for knob, (low, high) in self.CASES:
            with self.subTest(knob=knob), tempfile.TemporaryDirectory() as d:
                log = os.path.join(d, "run.yaml")
                r = run(["-o", log, "-e", "zlib1", "-t", "50", "-O", knob], cwd=d)
                self.assertEqual(r.returncode, 64, r.stdout + r.stderr)
                key, value = knob.split("=")
                self.assertRegex(r.stderr, r"^\S+: value out of range for test knob '%s': %s \(minimum is %d, "
                                 r"maximum %d\)\n$" % (re.escape(key), re.escape(value), low, high))
                self.assertFalse(os.path.exists(log), "no test ran")
                self.assertEqual(r.stdout, "")


class KnobProvokedFailures(unittest.TestCase):
    CASES = [
        # a gzip stream of a 4-byte input does not fit in 8 bytes
        ("zlib_aaa", ["zlib_aaa.maxbuffersize=4"], ZLIB_FAILURE % ("deflate", "buffer error", -5)),
        # only the low 32 bits count: 0x100000004 is 4 as well
        ("zlib_aaa", ["zlib_aaa.maxbuffersize=0x100000004"], ZLIB_FAILURE % ("deflate", "buffer error", -5)),
        ("zlib_aaa", ["zlib_aaa.maxbuffersize=0"], ZLIB_FAILURE % ("deflate", "buffer error", -5)),
        ("zlib", ["zlib.level=10"], ZLIB_FAILURE % ("deflateInit2", "stream error", -2)),
        ("zlib_aaa", ["zlib_aaa.level=0x10000000a"], ZLIB_FAILURE % ("deflateInit2", "stream error", -2)),
        ("zlib", ["zlib.level=-2"], ZLIB_FAILURE % ("deflateInit2", "stream error", -2)),
    ]

    def test_failures_name_the_call_with_zlib_text(self):
        for test, knobs, message in self.CASES:
            with self.subTest(test=test, knobs=knobs):
                args = ["--retest-on-failure=0", "-vvv", "-t", "100ms", "-e", test]
                for k in knobs:
                    args += ["-O", k]
                r, doc = run_log(args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(doc["exit"], "fail")
                e = entries(doc, test)[0]
                self.assertEqual(e["result"], "fail")
                for t in worker_threads(e):
                    self.assertEqual(t["state"], "failed")
                    self.assertEqual([m["text"] for m in t["messages"]], [message])
                    # the first iteration failed
                    self.assertEqual(t["loop-count"], 0)

    def test_level_knob_of_fixed_level_tests_is_ignored(self):
        r, doc = run_log(["-t", "100ms", "-e", "zlib9,zlib1", "-O", "zlib9.level=10", "-O", "zlib1.level=10"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for test in ("zlib9", "zlib1"):
            self.assertNotIn("%s.level" % test, entries(doc, test)[0].get("test-options") or {})


if __name__ == "__main__":
    unittest.main()
