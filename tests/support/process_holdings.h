#pragma once

#include <sys/types.h>

namespace qvtest {

// What another process holds, from /proc, for tests and benchmarks that
// watch it for growth: its threads, its open descriptors and its resident
// memory in kB (for benchmarks only: tests assert no memory figures). -1
// when the process cannot be read.
int ThreadsOf(pid_t pid);
int DescriptorsOf(pid_t pid);
long ResidentKbOf(pid_t pid);

}  // namespace qvtest
