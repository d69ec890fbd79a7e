import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

from velmora_e2e import VELMORA, FLAVOUR, run

PAGE = 4096


def make_block(header_size=PAGE, slices=1, threads=1, cpus=1, size=None):
    """A memfd laid out like the parent's shared block, inheritable."""
    fd = os.memfd_create("block", 0)
    if size is None:
        size = header_size + PAGE + PAGE
    os.ftruncate(fd, size)
    header = struct.pack("<Q", header_size)
    os.pwrite(fd, header, 0)
    os.pwrite(fd, struct.pack("<iiii", os.getpid(), slices, threads, cpus), 0x40)
    os.set_inheritable(fd, True)
    return fd


class ChildEntry(unittest.TestCase):
    def test_bad_arguments_exit_65_silently(self):
        cases = [
            ["-x"],
            ["-x", "0", "3", "id"],
            ["-x", "0", "3", "id", ],
            ["-x", "1x", "3", "id", "seed"],
            ["-x", "-1", "3", "id", "seed"],
            ["-x", "0", "3x", "id", "seed"],
            ["-x", "0", "", "id", "seed"],
            ["-x", "0", "99999999999", "id", "seed"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 65)
                self.assertEqual(r.stderr, "")

    def test_closed_descriptor_exits_74(self):
        r = run(["-x", "0", "99", "zstd", "LCG:1"])
        self.assertEqual(r.returncode, 74)
        self.assertEqual(r.stderr,
                         "internal error: could not get the size of shared memory (fd = 99): "
                         "Bad file descriptor\n")

    def test_block_that_does_not_hold_its_records_exits_74(self):
        cases = {
            "empty file": dict(size=0),
            "smaller than the header": dict(size=100),
            "header size past the end": dict(header_size=16 * PAGE, size=3 * PAGE),
            "header size not page aligned": dict(header_size=PAGE + 8),
            "thread records past the end": dict(threads=65),
            "slice records past the end": dict(slices=200),
            "no slices": dict(slices=0),
            "cpu records past the header": dict(cpus=63),
        }
        for name, kw in cases.items():
            with self.subTest(name):
                fd = make_block(**kw)
                try:
                    r = run(["-x", "0", str(fd), "nosuchtest", "LCG:1"], pass_fds=(fd,))
                finally:
                    os.close(fd)
                self.assertEqual(r.returncode, 74, r.stderr)
                self.assertIn("internal error: could not map the shared memory file to memory", r.stderr)

    def test_valid_block_with_unknown_test_exits_65(self):
        fd = make_block()
        try:
            r = run(["-x", "0", str(fd), "nosuchtest", "LCG:1"], pass_fds=(fd,))
            self.assertEqual((r.returncode, r.stderr), (65, ""))
            # A slice number the block has no record for is a bad argument too.
            r = run(["-x", "1", str(fd), "nosuchtest", "LCG:1"], pass_fds=(fd,))
            self.assertEqual((r.returncode, r.stderr), (65, ""))
        finally:
            os.close(fd)

    def test_x_is_only_recognised_first(self):
        r = run(["--version", "-x"])
        self.assertEqual(r.returncode, 64)
        r = run(["-xfoo", "0", "3", "id", "seed"])
        self.assertEqual(r.returncode, 64)


class StartUp(unittest.TestCase):
    def test_version(self):
        r = run(["--version"])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^%s-[0-9a-f]{12}-dirty\n$" % FLAVOUR)

    def _low_stack(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        resource.setrlimit(resource.RLIMIT_STACK, (4 << 20, hard))

    @unittest.skipUnless(shutil.which("strace"), "strace not installed")
    def test_small_stack_reexecutes_once(self):
        with tempfile.NamedTemporaryFile() as trace:
            r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.name,
                                VELMORA, "--version"], capture_output=True, text=True,
                               preexec_fn=self._low_stack)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(trace.name) as f:
                calls = [l for l in f if "execve(" in l and "= 0" in l]
        self.assertEqual(len(calls), 2, calls)
        self.assertIn('"/proc/self/exe"', calls[1])
        self.assertNotIn("warning", r.stderr)

    def test_small_stack_with_marker_warns_instead(self):
        # STACK_SIZE_UPDATED equal to the pid means "already re-executed".
        code = ("import os,resource,sys\n"
                "s,h=resource.getrlimit(resource.RLIMIT_STACK)\n"
                "resource.setrlimit(resource.RLIMIT_STACK,(4<<20,h))\n"
                "os.environ['STACK_SIZE_UPDATED']=str(os.getpid())\n"
                "os.execv(sys.argv[1],[sys.argv[1],'--version'])\n")
        r = subprocess.run([sys.executable, "-c", code, VELMORA], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertIn("warning: stack size in this system is too small and this tool could not\n"
                      "find a way to increase it. Some tests may fail at runtime.\n", r.stderr)
        self.assertRegex(r.stdout, r"-dirty\n$")

    def test_large_stack_does_not_reexecute(self):
        def big():
            resource.setrlimit(resource.RLIMIT_STACK, (16 << 20, resource.RLIM_INFINITY))
        r = run(["--version"], preexec_fn=big)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_shared_block_creation_failure_exits_73(self):
        def tiny_files(limit):
            def f():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            return f
        r = run([], preexec_fn=tiny_files(100))
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertEqual(r.stderr, "internal error: could not create temporary file for sharing memory: "
                                   "File too large\n")
        r = run([], preexec_fn=tiny_files(PAGE + 1))
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertEqual(r.stderr, "internal error: could not enlarge temporary file for sharing memory: "
                                   "File too large\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to become an unprivileged user")
    def test_descriptor_limit_failure_as_unprivileged_user(self):
        def unprivileged():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            os.setgid(65534)
            os.setuid(65534)
        # The build tree may not be reachable by that user: run a copy.
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            exe = os.path.join(d, os.path.basename(VELMORA))
            shutil.copy2(VELMORA, exe)
            r = subprocess.run([exe], preexec_fn=unprivileged, cwd="/", capture_output=True, text=True)
        self.assertEqual(r.returncode, 4, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[0], "%s: failed to increase file descriptor limit: Operation not permitted" % exe)
        self.assertRegex(lines[1], r"^The number of file descriptors for this system \(soft 64, hard 64\) is too low "
                                   r"for the number of CPUs being tested \(\d+\)\.$")
        self.assertRegex(lines[2], r"^Either increase the number of allowed file descriptors to \d+ or decrease")
        self.assertEqual(lines[3], "If using bash, type 'help ulimit' for information on increasing the file "
                                   "descriptor limit.")


if __name__ == "__main__":
    unittest.main()
