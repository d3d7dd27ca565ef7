// The KX31 plug-in over the system's libusb 0.1: it loads, lists its readers,
// waits on the real bus and returns on cancel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>

#include "slotmon/kx31_slot_monitor.h"
#include "slotmon/tests/plugin_loader.h"
#include "tests/support/blocking_call.h"
#include "tests/support/temp_dir.h"

namespace slotmon::testing {
namespace {

TEST(SlotMonitorOnSystemLibusb, WaitsOnTheRealBusAndReturnsOnCancel) {
  qvtest::TempDir root;
  LoadedPlugin plugin(root.Path());
  void* libusb = dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libusb, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(libusb, RTLD_DI_LINKMAP, &map), 0);
  EXPECT_EQ(std::string(map->l_name).find(VTOKEN_LIBUSB_DIR), std::string::npos) << map->l_name;
  dlclose(libusb);

  std::vector<std::string> names = plugin.readers();
  ASSERT_EQ(names.size(), 4u);
  ReaderRecords records(names);
  // No KX31 token is expected here; one that is attached is reported.
  uint32_t result = plugin.f().pfnWaitForChange(100, records.data(), records.count());
  EXPECT_TRUE(result == kTimedOut || result == 0) << result;
  EXPECT_EQ(plugin.f().pfnCancel(0), 0u);
  std::atomic<uint32_t> waited{0};
  {
    // Nothing else ends an endless wait on a bus without tokens but another
    // cancel.
    qvtest::BlockingCall wait(
        [&] { waited = plugin.f().pfnWaitForChange(SLOTMON_INFINITE, records.data(), records.count()); },
        [&] { plugin.f().pfnCancel(0); });
    ASSERT_TRUE(wait.Returned()) << "the cancel made before the wait did not end it";
  }
  EXPECT_EQ(waited, kCancelled);
}

}  // namespace
}  // namespace slotmon::testing
