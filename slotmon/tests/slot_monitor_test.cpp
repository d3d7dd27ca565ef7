// The KX31 plug-in over virtual tokens: readers, insertion and removal with
// the ATR form and the device id, and cancel.
#include <kx31/kx31_token.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>

#include "slotmon/kx31_slot_monitor.h"
#include "slotmon/tests/plugin_loader.h"
#include "tests/support/blocking_call.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"
#include "vtoken/tests/virtual_token_fixture.h"

namespace {

// While set, the bus scan of libusb throws, as C++ code behind a C interface
// may; otherwise the call goes on to the virtual bus.
std::atomic<bool> g_usbScanThrows{false};

}  // namespace

// Found before the virtual bus's own: this test binary exports it.
extern "C" __attribute__((visibility("default"))) int usb_find_busses(void) {
  if (g_usbScanThrows) throw std::runtime_error("the bus scan failed");
  static const auto next = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "usb_find_busses"));
  return next();
}

namespace slotmon::testing {
namespace {

using vtoken::Bytes;
using vtoken::CardImage;
using vtoken::TokenSetup;

constexpr uint32_t kWaitMs = 10000;  // a bound for waits that must end by a change

const uint32_t kInserted = SLOTMON_STATE_PRESENT | SLOTMON_STATE_CHANGED;
const uint32_t kRemoved = SLOTMON_STATE_EMPTY | SLOTMON_STATE_CHANGED;

class SlotMonitor : public vtoken::testing::VirtualTokenTest {
 protected:
  void SetUp() override {
    VirtualTokenTest::SetUp();
    configure("[KX31 slot monitor]\nPollMilliseconds=10\n");
  }
  void configure(const std::string& text) {
    mkdir(root_.File("conf").c_str(), 0700);
    qvtest::WriteFile(root_.File("conf/slotmon_kx31.cfg"), text);
  }
  LoadedPlugin& plugin() {
    if (!plugin_) plugin_ = std::make_unique<LoadedPlugin>(root_.Path());
    return *plugin_;
  }
  uint32_t wait(ReaderRecords& records, uint32_t timeout = kWaitMs) {
    return plugin().f().pfnWaitForChange(timeout, records.data(), records.count());
  }
  // The device id the driver is given: device file name, NUL, bus directory.
  std::string device_id(const std::string& token) {
    vtoken::UsbIdentity usb = image(token).usb;
    char id[16];
    int n = std::snprintf(id, sizeof id, "%03u%c%03u", usb.address, '\0', usb.bus);
    return std::string(id, static_cast<size_t>(n));
  }
  Bytes atr_form(const std::string& token) {
    Bytes form{0x00};
    Bytes atr = image(token).atr;
    form.insert(form.end(), atr.begin(), atr.end());
    return form;
  }

  qvtest::TempDir root_;
  std::unique_ptr<LoadedPlugin> plugin_;
};

TEST_F(SlotMonitor, DescribesItselfAndListsItsConfiguredReaders) {
  EXPECT_EQ(0, std::memcmp(plugin().info().ModuleId, KX31_PROVIDER_ID, sizeof KX31_PROVIDER_ID));
  const SLOTMON_FUNCS& f = plugin().f();
  for (auto entry : {reinterpret_cast<void*>(f.pfnInit), reinterpret_cast<void*>(f.pfnFini),
                     reinterpret_cast<void*>(f.pfnListReaders), reinterpret_cast<void*>(f.pfnGetExtraData),
                     reinterpret_cast<void*>(f.pfnWaitForChange), reinterpret_cast<void*>(f.pfnCancel)})
    EXPECT_NE(entry, nullptr);
  EXPECT_EQ(plugin().readers(), (std::vector<std::string>{"KX 0", "KX 1", "KX 2", "KX 3"}));
  uint32_t len = 5;
  char small[5];
  EXPECT_EQ(f.pfnListReaders(small, &len), kBufferTooSmall);
  EXPECT_EQ(len, 21u);
}

TEST_F(SlotMonitor, TheReaderCountComesFromTheConfiguration) {
  configure("[KX31 slot monitor]\nReaders=2\n");
  EXPECT_EQ(plugin().readers(), (std::vector<std::string>{"KX 0", "KX 1"}));
  plugin_.reset();
  configure("[KX31 slot monitor]\nReaders=17\n");  // more than the daemon takes: the default
  EXPECT_EQ(plugin().readers().size(), 4u);
}

TEST_F(SlotMonitor, ReportsInsertionAndRemovalWithTheAtrFormAndDeviceId) {
  create_token("a");
  create_token("not-a-kx31", {}, [](CardImage& image) { image.usb.product_id = 0x0801; });
  create_token("b", [](TokenSetup& setup) { setup.bus = 2; });
  ReaderRecords records(plugin().readers());

  // Tokens present at the start are reported by the first wait.
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kInserted);
  EXPECT_EQ(records[0].ulAtrLen, KX31_ATR_FORM_LEN);
  EXPECT_EQ(records.atr(0), atr_form("a"));
  EXPECT_EQ(records[1].ulEventState, kInserted);
  EXPECT_EQ(records.atr(1), atr_form("b"));
  EXPECT_EQ(records[2].ulEventState, SLOTMON_STATE_EMPTY);
  EXPECT_EQ(records[3].ulEventState, SLOTMON_STATE_EMPTY);
  EXPECT_EQ(plugin().extra_data("KX 0"), device_id("a"));
  EXPECT_EQ(plugin().extra_data("KX 1"), device_id("b"));
  EXPECT_EQ(plugin().extra_data("KX 2"), "");
  records.accept();
  EXPECT_EQ(wait(records, 50), kTimedOut);  // nothing changed

  tokens().remove("a");
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kRemoved);
  EXPECT_EQ(records[1].ulEventState, SLOTMON_STATE_PRESENT);
  records.accept();

  // Put back, it is a new device: a new device id in the free reader.
  tokens().insert("a");
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kInserted);
  EXPECT_EQ(plugin().extra_data("KX 0"), device_id("a"));
  EXPECT_EQ(device_id("a"), std::string("004\0" "001", 7));
}

TEST_F(SlotMonitor, ATokenReplacedBetweenWaitsIsFirstReportedRemoved) {
  create_token("a");
  ReaderRecords records(plugin().readers());
  ASSERT_EQ(wait(records), 0u);
  records.accept();
  tokens().remove("a");
  create_token("c");
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kRemoved);
  records.accept();
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kInserted);
  EXPECT_EQ(plugin().extra_data("KX 0"), device_id("c"));
}

TEST_F(SlotMonitor, ATokenWaitsForAFreeReader) {
  configure("[KX31 slot monitor]\nReaders=1\nPollMilliseconds=10\n");
  create_token("a");
  create_token("b");
  ReaderRecords records(plugin().readers());
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(plugin().extra_data("KX 0"), device_id("a"));
  records.accept();
  tokens().remove("a");
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kRemoved);
  records.accept();
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(plugin().extra_data("KX 0"), device_id("b"));
}

TEST_F(SlotMonitor, AnAtrThatCannotBeReadIsReadAgainLater) {
  create_token("a", {}, [](CardImage& image) { image.faults.push_back(vtoken::parse_fault("error:atr:5:2")); });
  ReaderRecords records(plugin().readers());
  ASSERT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kInserted);
  EXPECT_EQ(records.atr(0), atr_form("a"));
  EXPECT_TRUE(image("a").faults.empty());
}

TEST_F(SlotMonitor, ACancelEndsAPendingWaitAndLastsUntilAWaitTakesIt) {
  ReaderRecords records(plugin().readers());
  std::atomic<uint32_t> result{0};
  {
    // A token put on the bus ends the wait if the cancel does not.
    qvtest::BlockingCall pending([&] { result = wait(records, SLOTMON_INFINITE); },
                                 [this] { create_token("waker"); });
    EXPECT_EQ(plugin().f().pfnCancel(0), 0u);
    ASSERT_TRUE(pending.Returned()) << "the cancel did not end the pending wait";
  }
  EXPECT_EQ(result, kCancelled);

  // A cancel with no wait pending ends the next wait, and only that one.
  create_token("a");
  EXPECT_EQ(plugin().f().pfnCancel(0), 0u);
  EXPECT_EQ(wait(records), kCancelled);
  EXPECT_EQ(wait(records), 0u);
  EXPECT_EQ(records[0].ulEventState, kInserted);
}

// An exception inside an entry never reaches the daemon: it is logged once,
// the entry answers with its system error, and the plug-in goes on working.
TEST_F(SlotMonitor, AnExceptionInsideAnEntryIsLoggedAndAnsweredWithASystemError) {
  qvtest::IpcIsolation isolation;  // the log file
  qvtest::WriteFile(root_.File("conf/msglog.cfg"), "LOG_TO_FILE\nSLOTMON_KX31=error\n");
  ReaderRecords records(plugin().readers());
  g_usbScanThrows = true;
  EXPECT_EQ(wait(records, 50), kSystemError);
  g_usbScanThrows = false;
  EXPECT_EQ(wait(records, 50), kTimedOut) << "nothing stays held";
  const std::string log = qvtest::ReadFile(isolation.LogFile());
  EXPECT_NE(log.find("WaitForChange"), std::string::npos) << log;
  EXPECT_NE(log.find("the bus scan failed"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
}

}  // namespace
}  // namespace slotmon::testing
