// The exported functions of the KX31 slot-monitor plug-in, whose contracts
// include/library_interfaces/slotmon_interface.h gives.
#pragma once

#include <library_interfaces/slotmon_interface.h>

#define SLOTMON_EXPORT extern "C" __attribute__((visibility("default")))

SLOTMON_EXPORT uint32_t dllGetInfo(SLOTMON_INFO** info);
SLOTMON_EXPORT void TSPSetEnvRoot(const char* root);
