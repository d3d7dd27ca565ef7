#pragma once

#include <stdint.h>

namespace our_test_namespace {

// Add or subtract one under one process-wide mutex. Both return 1, not the
// new value: callers that need it read the counter themselves.
int ThreadInterlockedIncrement(int32_t* pCounter);
int ThreadInterlockedDecrement(int32_t* pCounter);

}  // namespace our_test_namespace
