// The exports of the KX31 slot-monitor plug-in, as the slot daemon binds
// them: dllGetInfo and TSPSetEnvRoot, and the six entries of its table. No
// exception leaves any of them.
#include "slotmon/slotmon_entries.h"

#include <kx31/kx31_token.h>

#include <cstring>
#include <utility>

#include "runtime/c_boundary.h"
#include "slotmon/kx31_slot_monitor.h"

namespace {

using slotmon::Kx31SlotMonitor;

constexpr const char* kTag = "SLOTMON_KX31";

// Every entry runs its body through this: an exception that escapes it is
// logged once and answered with kSystemError.
template <typename Body>
uint32_t Guarded(const char* function, Body&& body) {
  return CatchAtCBoundary(kTag, function, uint32_t{slotmon::kSystemError}, std::forward<Body>(body));
}

uint32_t Init(uint32_t) {
  return Guarded(__func__, [] { return Kx31SlotMonitor::instance().init(); });
}
uint32_t Fini(uint32_t) {
  return Guarded(__func__, [] { return Kx31SlotMonitor::instance().fini(); });
}
uint32_t ListReaders(char* buffer, uint32_t* len) {
  return Guarded(__func__, [&] { return Kx31SlotMonitor::instance().list_readers(buffer, len); });
}
uint32_t GetExtraData(const char* reader, uint8_t* buffer, uint32_t* len) {
  return Guarded(__func__, [&] { return Kx31SlotMonitor::instance().get_extra_data(reader, buffer, len); });
}
uint32_t WaitForChange(uint32_t timeout, SLOTMON_READER_STATE* states, uint32_t count) {
  return Guarded(__func__, [&] { return Kx31SlotMonitor::instance().wait_for_change(timeout, states, count); });
}
uint32_t Cancel(uint32_t) {
  return Guarded(__func__, [] { return Kx31SlotMonitor::instance().cancel(); });
}

SLOTMON_FUNCS g_funcs = {0, Init, Fini, ListReaders, GetExtraData, WaitForChange, Cancel};

SLOTMON_INFO make_info() {
  SLOTMON_INFO info{};
  std::memcpy(info.ModuleId, KX31_PROVIDER_ID, sizeof info.ModuleId);
  std::strncpy(info.szModuleName, "KX31 slot monitor", sizeof info.szModuleName - 1);
  info.pFuncs = &g_funcs;
  return info;
}
SLOTMON_INFO g_info = make_info();

}  // namespace

// Hands out a record made at load time: nothing in it can throw.
SLOTMON_EXPORT uint32_t dllGetInfo(SLOTMON_INFO** info) {
  if (!info) return slotmon::kInvalidArgument;
  *info = &g_info;
  return SLOTMON_OK;
}

SLOTMON_EXPORT void TSPSetEnvRoot(const char* root) {
  CatchAtCBoundary(kTag, __func__, [root] { Kx31SlotMonitor::instance().set_env_root(root); });
}
