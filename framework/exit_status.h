#pragma once
// Every exit status the program, its test children and the helpers it starts
// end with. The fatal errors take theirs from the sysexits set; each status
// has one name here, so that the side that sets it and the side that reads
// it agree.

inline constexpr int exit_test_passed = 0;
inline constexpr int exit_test_failed = 1;      // also a skip under --fatal-skips
inline constexpr int exit_test_error = 2;       // a test ended as an OS error, SIGKILL or time-out
inline constexpr int exit_needs_root = 4;       // a limit or control file only root may change
inline constexpr int exit_not_installed = 5;

// The sysexits set.
inline constexpr int exit_usage = 64;           // bad command line or test selection
inline constexpr int exit_data_error = 65;      // bad internal child arguments
inline constexpr int exit_no_input = 66;
inline constexpr int exit_no_user = 67;
inline constexpr int exit_no_host = 68;
inline constexpr int exit_unavailable = 69;
inline constexpr int exit_software = 70;
inline constexpr int exit_os_error = 71;        // fork, exec, mapping, no devices found
inline constexpr int exit_os_file = 72;
inline constexpr int exit_cant_create = 73;     // the log file or the shared memory file
inline constexpr int exit_io_error = 74;
inline constexpr int exit_temp_fail = 75;
inline constexpr int exit_protocol = 76;
inline constexpr int exit_no_permission = 77;
inline constexpr int exit_config = 78;          // unusable CPU or kernel configuration

inline constexpr int exit_probe_failed = 127;   // a process-id probe child that must not go on
inline constexpr int exit_signal_base = 128;    // plus the signal that ended a run
inline constexpr int exit_no_stdout = 204;      // standard output cannot be duplicated
inline constexpr int exit_test_skipped = 255;
