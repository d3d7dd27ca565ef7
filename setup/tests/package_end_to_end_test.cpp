// The package the build produces, installed by its own qvsetup in a
// throwaway root: the installed service script starts the installed qvslotd,
// which serves a virtual token through the installed driver and slot-monitor
// plug-in to the installed PKCS#11 module in pkcs11-tool, and the product's
// uninstall program stops it and removes it all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "setup/tests/installer_test.h"
#include "setup/tests/program_run.h"
#include "tests/support/byte_builders.h"
#include "tests/support/deadline.h"
#include "tests/support/raw_ipc_client.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace qvtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

const char kInstalled[] = "/usr/local/qvsrv/";
const char kProductGuid[] = "5b0e8c2a-7d4f-4c1e-9a3b-2f6d8e1c4a70";
constexpr uint32_t kSlot0 = 0x4B585156;  // reader "KX 0"
const std::array<uint8_t, 16> kKeyMaintain = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                              0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
const char kKeyFileText[] = "404142434445464748494A4B4C4D4E4F\n";

// Entries of a directory whose name matches the runlevel link of qvslotd
// ("S" or "K", two digits, "qvslotd").
Lines RunlevelLinks(const std::string& directory) {
  Lines links;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return links;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() == 10 && name.compare(3, 7, "qvslotd") == 0) links.push_back(name);
  }
  closedir(dir);
  return links;
}

class BuiltPackage : public IsolatedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.Failure(), "");
    // The package is copied, since qvsetup writes its daemon configuration
    // into the package directory.
    ASSERT_EQ(RunProgram({"/usr/bin/cp", "-a", QV_PACKAGE_DIR, package_.File("package")}).status, 0);
  }

  // What the service script and the installer are run with: the daemon's pid
  // file, the test's FIFO directory and log file (inherited), the virtual
  // bus's libusb and token directory.
  ProgramResult Run(const Lines& argv) {
    ProgramRequest request;
    request.argv = argv;
    request.environment = {{"QVSLOTD_PIDFILE", PidFile()},
                           {"LD_LIBRARY_PATH", VTOKEN_LIBUSB_DIR},
                           {vtoken::kTokenDirVariable, tokens_.Path()}};
    return RunProgram(request);
  }

  // pkcs11-tool with the installed module; a module built with the
  // sanitizers needs their runtime loaded first into a tool that has none.
  ProgramResult RunPkcs11Tool(const Lines& arguments) {
    ProgramRequest request;
    request.argv = {"/usr/bin/pkcs11-tool", "--module", std::string(kInstalled) + "lib/qvp11v211.so"};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    if (*SANITIZER_RUNTIME != '\0') {
      request.environment = {{"LD_PRELOAD", SANITIZER_RUNTIME}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    }
    return RunProgram(request);
  }

  std::string PidFile() const { return isolation_.Dir() + "/qvslotd.pid"; }

  void CreateToken() {
    vtoken::TokenSetup setup;
    setup.label = "Installed";
    setup.user_pin = vtoken::secret("4321");
    setup.so_pin = vtoken::secret("87654321");
    setup.serial = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    setup.key_maintain = vtoken::secret(kKeyMaintain);
    vtoken::TokenDirectory(tokens_.Path()).create("installed", vtoken::provision(setup), true);
  }

  // Waits until the daemon lists a token in the first slot.
  static bool WaitForToken(RawIpcClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      RawIpcClient::Message reply;
      if (client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply, std::chrono::milliseconds(500)) &&
          reply.data.size() >= sizeof(SLOT_LIST_ENTRY)) {
        SLOT_LIST_ENTRY first;
        std::memcpy(&first, reply.data.data(), sizeof first);
        if (first.ulSlotId == kSlot0 && first.ucTokenPresent == 1) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static uint32_t Call(RawIpcClient& client, uint32_t code, const Bytes& request, Bytes* data = nullptr) {
    RawIpcClient::Message reply;
    EXPECT_TRUE(client.Call(kSlot0, code, request, &reply));
    if (data != nullptr) *data = reply.data;
    return reply.head.ulCode;
  }

  ThrowawayRoot root_{RootOptions{0, true}};
  TempDir package_;
  TempDir tokens_;
};

TEST_F(BuiltPackage, InstallsServesAVirtualTokenFromTheInstalledTreeAndUninstallsCompletely) {
  const std::string package = package_.File("package");
  ProgramResult run = Run({package + "/qvsetup"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "Start to install ...\nInstall successfully!\nNow you can start the qvslotd with command "
            "\"/etc/init.d/qvslotd start\",or reboot your PC to start qvslotd automatically\n");
  // The machine's update-rc.d read the script's LSB header.
  EXPECT_EQ(RunlevelLinks("/etc/rc2.d").size(), 1u);
  EXPECT_EQ(RunlevelLinks("/etc/rc0.d").size(), 1u);
  EXPECT_EQ(ModeOf("/etc/init.d/qvslotd"), 0755);
  EXPECT_EQ(ModeOf(std::string(kInstalled) + "qvslotd"), 0755);
  EXPECT_EQ(LinkOf(std::string(kInstalled) + "tsp/tsp_kx31.so"), std::string(kInstalled) + "tsp/tsp_kx31.so.1.0");
  EXPECT_EQ(LinkOf(std::string(kInstalled) + "slotmon/slotmon_kx31.so"),
            std::string(kInstalled) + "slotmon/slotmon_kx31.so.1.0");
  EXPECT_FALSE(Exists(std::string(kInstalled) + "conf/tsp_kx31.key")) << "the package carries no key";

  // The administrator installs the key-maintenance key, readable by root only.
  const std::string key = std::string(kInstalled) + "conf/tsp_kx31.key";
  WriteFile(key, kKeyFileText);
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  CreateToken();

  run = Run({"/etc/init.d/qvslotd", "start"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd started\n");
  const std::string firstPid = ReadFile(PidFile());

  {
    RawIpcClient client(0x3101);
    ASSERT_TRUE(WaitForToken(client)) << "the installed daemon did not report the virtual token";
    // The installed driver reads the card over the virtual bus...
    Bytes serial;
    ASSERT_EQ(Call(client, CMD_GET_PROPERTY, U32(2), &serial), CMDR_OK);
    EXPECT_EQ(serial, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // ...and verifies a PIN through the token's PKI application.
    ASSERT_EQ(Call(client, CMD_LOCK_TOKEN, {}), CMDR_OK);
    ASSERT_EQ(Call(client, CMD_CHANGE_TO_PKI_APP, {}), CMDR_OK);
    Bytes pin = U32(0);
    const Bytes length = U32(4);
    pin.insert(pin.end(), length.begin(), length.end());
    pin.insert(pin.end(), {'4', '3', '2', '1'});
    EXPECT_EQ(Call(client, CMD_VERIFY_PIN, pin), CMDR_OK);
    ASSERT_EQ(Call(client, CMD_UNLOCK_TOKEN, {}), CMDR_OK);
  }

  // An application loads the installed module, which finds the installed
  // daemon and its token (fresh from the card maker: no storage yet).
  EXPECT_EQ(ModeOf(std::string(kInstalled) + "lib/qvp11v211.so"), 0644);
  run = RunPkcs11Tool({"-L"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Slot 0 (0x4b585156): KX 0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("token state:   uninitialized"), std::string::npos) << run.output;

  // The restart the installer names for a further product.
  run = Run({"/etc/init.d/qvslotd", "restart"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd stopped\nqvslotd started\n");
  EXPECT_NE(ReadFile(PidFile()), firstPid);
  {
    RawIpcClient client(0x3102);
    EXPECT_TRUE(WaitForToken(client)) << "the restarted daemon did not report the virtual token";
  }

  // The product's uninstall program stops the daemon through its pid file,
  // unregisters it and leaves nothing behind.
  run = Run({std::string(kInstalled) + kProductGuid + "/uninstall"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Start to uninstall ...\nqvslotd stopped\nUninstall successfully!\n");
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_EQ(root_.Processes(), std::vector<pid_t>{}) << "no process is left in the root";
  EXPECT_EQ(RunlevelLinks("/etc/rc2.d"), Lines{});
  EXPECT_EQ(root_.ChangedFiles(), Lines{});
}

}  // namespace
}  // namespace qvtest
