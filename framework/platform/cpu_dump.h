#pragma once
// --dump-cpu-info: the processor generation, its signature and features, and
// one line per CPU of the current window.
void dump_cpu_info();
