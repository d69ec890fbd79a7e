"""The command line as a user meets it: help, refusals and their exit status."""
import os
import subprocess
import unittest

VELMORA = os.environ["VELMORA"]

HELP = '''%s [options]
Common command-line options are:
 -F, --fatal-errors
     Stop execution after first failure; do not continue to run tests.
     Without this option, every selected test is run and the failures are
     reported at the end of the run.
 -T <time>, --total-time=<time>
     Run the program for at least this amount of time, repeating the selected
     tests as needed. Use "forever" to loop indefinitely.
     The time is given in milliseconds by default; the units s, m, and h
     are also available.
     Example: tarnwick -T 60s     # run for at least 60 seconds.
     Example: tarnwick -T 5000    # run for at least 5,000 milliseconds.
 --strict-runtime
     Use in conjunction with -T: stop execution as soon as the given time
     has elapsed, even in the middle of a test.
 --sync-thread-start
     Make every thread of a test wait at a barrier until all the threads of
     that test have been launched and pinned to their logical processors.
 -t <test-time>
     Set the execution time of each test, in milliseconds, or with a label
     s, m or h.
     Example: 200ms, 2s or 2m.
 --max-test-count <NUMBER>
     Maximum number of tests to execute in this invocation; the run stops
     after that many tests have run.
 --max-test-loop-count <NUMBER>
     Maximum number of times each test executes its main loop. Setting
     this option disables test fracturing (running a test several times with
     different random seeds during one invocation of velmora).
     0 means no limit.
 --cpuset=<set>, --deviceset=<set>
     Run only on the given logical processors: a comma-separated list of
     logical processor numbers, or a letter and a number, where the letter is
     p for package, c for core and t for thread.
 --dump-cpu-info
     Print the package ID, core ID, thread ID, microcode and PPIN of each
     selected logical processor, then exit.
 -e <test>, --enable=<test>, --disable=<test>
     Enable or disable tests; may be given multiple times. The value is a
     test ID, a wildcard matching test IDs, or a group ID starting with @.
     --disable='*' succeeds even when no test IDs match.
 --ignore-os-error, --ignore-timeout
     Continue execution of Tarnwick when a test hits an operating-system
     error, time-outs included, instead of stopping the run.
 --ignore-unknown-tests
     Ignore unknown tests given with --enable, --disable, or in a test list
     file, instead of stopping with an error.
 -h, --help
     Print help.
 -l, --list
     Lists the tests and groups, with their descriptions, and exits.
 --list-tests
     Lists the test names.
 --list-groups
     Lists the test groups.
 --max-messages <NUMBER>
     Maximum number of messages (per thread) to log in each test. A value
     of 0 or less means no limit.
     The default value is 5.
 --max-logdata <NUMBER>
     Maximum number of bytes of binary data (per thread) to log in each
     test. A value of 0 or less means no limit.
     The default value is 128.
     Tarnwick does not log partial data: a dump that does not fit in what is
     left of the limit is not logged at all.
 -n <NUMBER>, --threads=<NUMBER>
     Set the number of threads to run the tests with. A value of 0, or not
     giving this option, means one thread on every CPU.
     Note: --cpuset and this option do not behave well together.
 -o, --output-log <FILE>
     Write the log to FILE. By default the name of the log file is generated
     from the program name and the time of the run.
     Use -o /dev/null to suppress creation of any
     log file.
 -s <STATE>, --rng-state=<STATE>
     Reload the state of the random generator, as printed in the log of a
     previous run, in the form Engine:engine-specific-data
 --random-control=<CONTROLS>
     Control the random generator seeds with a comma-separated list of:
       uniform-thread-seed  Uniformly initialize the random generator in each thread
                            to the same state.
       fixed-seed           Do not advance the global seed between tests. Every test
                            will start from the same seed.
 -v, -q, --verbose, --quiet
     Set logging output verbosity level. Default is quiet.
     Each -v raises the level by one; -q sets the lowest level and takes
     precedence over any -v.
 --version
     Display program version information.
     The version text names the build and the source revision.
 --1sec, --30sec, --2min, --5min
     Run for the given time, choosing the tests by the faults they detected
     in previous runs. These options are meant to drive test coverage over
     several short runs.
     Test priority is ignored when used together with --test-list-file.
 --test-list-file <file path>
     Read the tests to run, and optionally their durations, from a text
     file, one test per line; the tests run in the order of the file.
 --test-list-randomize
     Randomizes the order in which tests are executed.
 --test-delay <time in ms>
     Delay between individual test executions in milliseconds.
     The default is 5 ms; the units of -t may be used as well.
  -Y, --yaml
     Use YAML for logging.
For more options and information, please see the User Reference Guide.
'''


def run(*args):
    return subprocess.run([VELMORA, *args], capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):
    def test_help_is_printed_exactly(self):
        for opt in ("-h", "--help", "--he"):
            r = run(opt)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, "")
            self.assertEqual(r.stdout, HELP % VELMORA)
            self.assertEqual(len(r.stdout.splitlines()), 107)

    def test_help_comes_before_later_checks(self):
        r = run("-h", "--reschedule=bad", "-O", "malformed")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, HELP % VELMORA)

    def test_checks_before_the_action_still_fail(self):
        r = run("--quality=x", "-h")
        self.assertEqual(r.returncode, 64)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"{VELMORA}: invalid argument for option '--quality': x\n")

    def test_unknown_option(self):
        for args, diag in ((["--bogus"], "unrecognized option '--bogus'"),
                           (["-X"], "invalid option -- 'X'"),
                           (["-e"], "option requires an argument -- 'e'"),
                           (["-v", "operand"], "positional arguments are not supported")):
            r = run(*args)
            self.assertEqual(r.returncode, 64, args)
            self.assertEqual(r.stderr, f"{VELMORA}: {diag}\n")
            self.assertEqual(r.stdout, f"Try '{VELMORA} --help' for more information.\n")

    def test_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.strip())

    def test_bad_values_exit_64_with_their_message(self):
        cases = [
            (["-t", "5x", "--version"], f'{VELMORA}: invalid time "5x": unknown time unit\n'),
            (["-T", "597h"], f'{VELMORA}: invalid time "597h": time out of range\n'),
            (["-O", "a=b=c"], f'{VELMORA}: Malformed test knob: "a=b=c" (should be in the form KNOB=VALUE)\n'),
            (["--reschedule=bad"], f"{VELMORA}: unknown reschedule mode: bad\n"),
            (["-f", "sometimes"], "unknown value to -f\n"),
            (["--output-format=xml"], f"{VELMORA}: unknown output format: xml\n"),
            (["--timeout=-1s", "--version"], f'{VELMORA}: invalid time "-1s": a time-out cannot be negative\n'),
            (["--timeout-kill", "-5", "--version"], f'{VELMORA}: invalid time "-5": a time-out cannot be negative\n'),
            (["-Y161"], f"{VELMORA}: error: value out of range for option '-Y / --yaml': 161 "
                        "(minimum is 0, maximum 160)\n"),
            (["--use-builtin-test-list"], f"{VELMORA}: --use-builtin-test-list specified but this build "
                                          "does not have a built-in test list.\n"),
            (["--wrapper-script=x", "--wrapper-executable=y"],
             f"{VELMORA}: --wrapper-script is incompatible with other executable wrapper options\n"),
        ]
        for args, err in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 64, args)
            self.assertEqual(r.stderr, err, args)

    def test_ignored_option_warns_and_goes_on(self):
        r = run("--triage", "--schedule-by=x", "--version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr,
                         f"{VELMORA}: option 'triage' is ignored and will be removed in a future version.\n"
                         f"{VELMORA}: option 'schedule-by' is ignored and will be removed in a future version.\n")


if __name__ == "__main__":
    unittest.main()
