#pragma once

#include <sys/types.h>

namespace our_test_namespace {

// The System V key of a name: its CRC-32. A CRC-32 of 0 (the empty name) or
// 0xFFFFFFFF gives -1, which no process mutex accepts.
key_t StringToKey(const char* name);

}  // namespace our_test_namespace
