"""Seed texts given with -s / --rng-state, as a user types them."""
import os
import tempfile
import unittest

from velmora_e2e import VELMORA, run

ENGINES = "  Constant\n  LCG\n  AES\n"


class SeedTexts(unittest.TestCase):
    def test_help_and_list(self):
        for args in (["-s", "help"], ["--rng-state=list"]):
            r = run(args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, ENGINES)

    def test_invalid_engine_names(self):
        for text in ("lcg:1", "LCGX", "Constantly", "Random:5"):
            r = run(["-s", text])
            self.assertEqual(r.returncode, 64, text)
            self.assertIn(f"{VELMORA}: invalid random engine seed '{text}'. Available engines are:\n" + ENGINES,
                          r.stderr)

    def test_seed_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            short = os.path.join(tmp, "short")
            with open(short, "wb") as f:
                f.write(b"\x02\x01\x02\x03")
            empty = os.path.join(tmp, "empty")
            open(empty, "wb").close()
            # (seed file, why it cannot be read)
            cases = [(short, "File too short"), (empty, "File too short"), ("/dev/null", "File too short"),
                     (tmp, "Is a directory")]
            for path, why in cases:
                with self.subTest(path=path):
                    r = run(["-s", path, "-e", "zlib1", "-o", os.path.join(tmp, "log.yaml")])
                    self.assertEqual(r.returncode, 74, r.stderr)
                    self.assertEqual(r.stderr, f"{VELMORA}: could not read from {path}: {why}\n")
                    self.assertFalse(os.path.exists(os.path.join(tmp, "log.yaml")))

if __name__ == "__main__":
    unittest.main()
