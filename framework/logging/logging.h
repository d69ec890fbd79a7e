#pragma once
// Message streams and log output: what the rest of the program calls.
#include "app_state.h"
#include "logging/knob_value.h"
#include "logging/log_writes.h"
#include "logging/loggers.h"
#include "logging/message_stream.h"
#include "logging/output.h"
#include "logging/report_texts.h"
#include "logging/run_header.h"
#include "logging/text_format.h"

#include <cstdint>

// ---- Log output and text printing -----------------------------------------
extern int log_file_fd;             // the log: a file, the progress stream, or fd 1 (/dev/null)
extern int progress_fd;             // the standard output the program was started with
extern int tty_fd;                  // /dev/tty for the progress indicator, -1 none
extern int stderr_capture_fd;       // standard error of test runs
extern uint8_t progress_line_state; // bit 0: indicator wrote on this line; bit 1: spinner showing
extern bool delete_log_on_pass;
extern int tests_header_state;      // YAML "tests:": 0 not written, 1 in the log only, 2 done
extern int64_t last_dot_time;       // CLOCK_MONOTONIC_COARSE ns of the last progress dot, -1 none
