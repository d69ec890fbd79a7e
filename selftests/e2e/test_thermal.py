"""--temperature-threshold on this machine: the test runs normally under a
threshold no package reaches; under an impossible one the monitor throttles
with its progress lines, or stays silent when there is no package zone."""
import glob
import os
import re
import tempfile
import unittest

from velmora_e2e import records, run_logged

ZONES = "/sys/devices/virtual/thermal"


def first_line(path):
    try:
        with open(path) as f:
            return f.readline().rstrip("\n")
    except OSError:
        return None


def package_readings():
    """The readings of this machine's package zones (None: no usable reading)."""
    out = []
    for d in sorted(glob.glob(ZONES + "/thermal_zone*")):
        if os.path.isdir(d) and first_line(d + "/type") == "x86_pkg_temp":
            m = re.search(r"(\d+)$", first_line(d + "/temp") or "")
            out.append(int(m.group(1)) if m else None)
    return out


class Threshold(unittest.TestCase):
    def run_with(self, threshold):
        with tempfile.TemporaryDirectory() as d:
            r, doc, text = run_logged(["--temperature-threshold", threshold, "-e", "zlib1", "-t", "100",
                                       "--disable=mce_check"], d, timeout=200)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A short run that ends early is run again: count-free.
        results = [t["result"] for t in records(doc, "zlib1")]
        self.assertTrue(results)
        self.assertEqual(set(results), {"pass"})
        return text

    def test_thresholds(self):
        readings = package_readings()
        for threshold in ("disable", "160000", "1"):
            with self.subTest(threshold=threshold):
                text = self.run_with(threshold)
                throttles = [l for l in text.splitlines() if "above threshold" in l]
                temps = [l for l in text.splitlines() if "# CPU temperatures: " in l]
                if threshold == "disable" or not readings:
                    self.assertEqual(throttles + temps, [], text)
                    continue
                self.assertEqual(len(temps), 1, text)
                hot = any(t is not None and t > int(threshold) for t in readings)
                if not hot:
                    self.assertEqual(throttles, [], text)
                    continue
                self.assertRegex(throttles[0], r"# CPU temperature \(\d+\.\doC\) above threshold \(0\.0oC\), "
                                 r"throttling \(30\.0 s remaining\)$")
                self.assertIn("# All CPU temperatures: P", text)


if __name__ == "__main__":
    unittest.main()
