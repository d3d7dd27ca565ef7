#pragma once

#include <cstdint>

// The write system calls this process has made so far (all its threads), 0
// when the kernel does not tell.
uint64_t WriteCalls();
