"""Shared helpers for the end-to-end tests: where the program is, how to run it."""
import os
import subprocess

VELMORA = os.environ.get("VELMORA", "")
FLAVOUR = os.environ.get("VELMORA_FLAVOUR", "velmora")


def run(args, **kw):
    """Runs the program with args; returns the CompletedProcess (text mode)."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run([VELMORA] + list(args), **kw)
