#pragma once
// Writing text to the log and the progress stream: every list of pieces is
// one gathering write, retried after an interruption or a short write until
// all of it is out, and the first failure on either stream is told once.
#include <initializer_list>
#include <string_view>

// Writes all pieces (empty ones are skipped); nothing for fd < 0, nor for
// the log or the progress stream once a write to it has failed. An error
// other than EINTR ends the write and goes to note_output_write_error; a log
// file is first cut back to its last whole line.
void write_pieces_to(int fd, std::initializer_list<std::string_view> pieces);

// Write errors on the log or the progress stream: the first one of each is
// told on the operator's standard error, naming whether the log is
// incomplete, and a run that would otherwise pass ends with status 74.
void note_output_write_error(int fd, int err);
bool output_write_failed();

// The standard error the program was started with (test runs may have
// moved descriptor 2); set once the output is set up.
int operator_stderr();
void set_operator_stderr(int fd);
