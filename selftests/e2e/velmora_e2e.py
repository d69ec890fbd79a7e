"""Shared helpers for the end-to-end tests: where the program is, how to run it."""
import os
import re
import subprocess

VELMORA = os.environ.get("VELMORA", "")
FLAVOUR = os.environ.get("VELMORA_FLAVOUR", "velmora")


def run(args, **kw):
    """Runs the program with args; returns the CompletedProcess (text mode)."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run([VELMORA] + list(args), **kw)


_order = None


def registry_order():
    """The built-in test ids in registry order, each with its assigned numeric
    id or None, read from the one list of them (tests/test_list.cmake)."""
    global _order
    if _order is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "test_list.cmake")
        with open(path) as f:
            body = re.search(r"set\(VELMORA_TEST_ORDER\s([^)]*)\)", f.read()).group(1)
        _order = []
        for word in body.split():
            test_id, _, assigned = word.partition("=")
            _order.append((test_id, int(assigned, 16) if assigned else None))
    return _order


_listed = None


def has_test(test_id):
    """True when the built program carries the test."""
    global _listed
    if _listed is None:
        r = run(["--list-tests"])
        _listed = set(r.stdout.split())
    return test_id in _listed


def run_logged(args, directory, **kw):
    """Runs the program with its YAML log in directory; returns (process, parsed log or None, log text)."""
    import yaml
    path = os.path.join(directory, "log.yaml")
    r = run(["-o", path] + list(args), cwd=directory, **kw)
    text = ""
    doc = None
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
        doc = yaml.safe_load(text)
    return r, doc, text


def write_script(directory, name, body):
    """An executable shell script for --wrapper-script or a fake tool."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def records(doc, test_id):
    """The test records of one test in a parsed log, in run order."""
    return [t for t in doc["tests"] if t["test"] == test_id]


def wait_for_text(path, text, seconds=20):
    """Waits until the file holds the text; True when it does."""
    import time
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def tagged_env(base=None, **extra):
    """An environment that marks every process of one run: (env, tag)."""
    import uuid
    tag = uuid.uuid4().hex
    env = dict(os.environ if base is None else base, VELMORA_E2E_RUN=tag)
    env.update(extra)
    return env, tag


def run_processes(tag):
    """The live processes whose environment carries the run's tag, as
    {pid: command line}; zombies have no environment and do not count."""
    mark = ("VELMORA_E2E_RUN=" + tag).encode()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                found[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            pass
    return found


def assert_nothing_left(testcase, tag):
    """A second after the parent has exited, no process of its run lives."""
    import signal
    import time
    time.sleep(1)
    left = run_processes(tag)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    testcase.assertEqual(left, {}, "processes of the run outlived it")
