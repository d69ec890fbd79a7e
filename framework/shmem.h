#pragma once
// The shared block's life in one process: the parent creates it for the
// records of every CPU, grows it once the slices are known, and a test child
// maps the parent's block; the per-thread records are reset and marked here.
#include "app_state.h"

#include <cstddef>
#include <cstdint>

uint64_t shmem_header_size_for(int cpus);
uint64_t shmem_grown_size(uint64_t header_size, int slices, int threads);
// These three return 0, or the status the program ends with (73 when the
// block cannot be made or grown, 74 when it cannot be mapped), the message
// printed.
int create_shared_memory();
int grow_shared_memory();
int attach_shared_memory(int fd, size_t size);
void reset_slice_record(PerThreadState *s);
void reset_worker_record(PerThreadState *w);
void reset_thread_states();
void record_thread_failure(int n, int64_t now_ns, int cpu);
void record_thread_skip(int n);
// A test child's last word before it exits with the status: the parent
// trusts a pass, fail or skip only from a child that says so here.
void mark_slice_finished(int exit_status);
bool slice_finished_with(const PerThreadState *slice, int exit_status);
