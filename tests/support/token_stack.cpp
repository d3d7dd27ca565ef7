#include "tests/support/token_stack.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "runtime/process_mutex.h"
#include "tests/support/raw_ipc_client.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace qvtest {

namespace {

// The USB addresses the virtual bus gives out in a test's lifetime lie far
// below this: each insertion takes the next one.
constexpr unsigned kLockedAddresses = 64;

}  // namespace

const std::array<uint8_t, 16> TokenStack::kKeyMaintain = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

TokenStack::TokenStack(unsigned readers) : tokens_(), daemon_(QVSLOTD_PATH) {
  daemon_.AddDriver("tsp_kx31.so", TSP_KX31_PATH);
  daemon_.AddPlugin("slotmon_kx31.so", SLOTMON_KX31_PATH);
  daemon_.SetEnv("LD_LIBRARY_PATH", VTOKEN_LIBUSB_DIR);
  daemon_.SetEnv(vtoken::kTokenDirVariable, tokens_.Path());
  WriteFile(Root() + "/conf/slotmon_kx31.cfg",
            "[KX31 slot monitor]\nReaders=" + std::to_string(readers) + "\nPollMilliseconds=20\n");
  WriteFile(Root() + "/conf/qvp11.ini", std::string("[TOKEN]\nDEFAULT_USER_PIN=") + kDefaultUserPin + "\n");
  // The driver takes the key only from a file nobody else may read.
  const std::string key = Root() + "/conf/tsp_kx31.key";
  WriteFile(key, "404142434445464748494A4B4C4D4E4F\n");
  chmod(key.c_str(), 0600);
}

TokenStack::~TokenStack() {
  daemon_.Stop(SIGKILL);
  using our_test_namespace::CProcessMutex;
  CProcessMutex::ReMove("USB_FIND");
  // The driver locks each token by its USB address, and a token taken out and
  // put back in may come back under another address: every address a token
  // of the stack's buses may have had goes.
  std::set<uint16_t> buses;
  for (const vtoken::TokenListing& token : vtoken::TokenDirectory(tokens_.Path()).list()) buses.insert(token.usb.bus);
  for (const uint16_t bus : buses) {
    for (unsigned address = 1; address <= kLockedAddresses; ++address) {
      char lock[16];
      std::snprintf(lock, sizeof lock, "%03u:%03u", address, static_cast<unsigned>(bus));
      CProcessMutex::ReMove(lock);
    }
  }
}

void TokenStack::CreateToken(const std::string& name, const std::string& userPin, const std::string& soPin,
                             const std::array<uint8_t, 8>& serial,
                             const std::function<void(vtoken::TokenSetup&)>& adjust) {
  vtoken::TokenSetup setup;
  setup.label = name;
  setup.user_pin = vtoken::secret(userPin);
  setup.so_pin = vtoken::secret(soPin);
  setup.serial = serial;
  setup.key_maintain = vtoken::secret(kKeyMaintain);
  if (adjust) adjust(setup);
  vtoken::TokenDirectory(tokens_.Path()).create(name, vtoken::provision(setup), true);
}

void TokenStack::SetBusyTimes(const std::string& name, uint32_t privateKeyMs, uint32_t generationMs) {
  vtoken::TokenDirectory(tokens_.Path()).update(name, [&](vtoken::CardImage& image) {
    image.settings.pso_busy_ms = privateKeyMs;
    image.settings.generate_busy_ms = generationMs;
  });
}

bool TokenStack::Start() {
  daemon_.Start();
  return daemon_.WaitUntilAnswers();
}

bool TokenStack::WaitForToken(uint32_t slotId, bool present) {
  RawIpcClient probe(0x7E100000u | static_cast<uint32_t>(getpid() & 0xFFFFF));
  const auto deadline = std::chrono::steady_clock::now() + DaemonProcess::kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A slot list that comes late on a loaded machine is asked for again,
    // until the deadline: a lapse is not the daemon's answer.
    RawIpcClient::Message reply;
    if (!probe.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply)) reply.data.clear();
    for (size_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= reply.data.size(); at += sizeof(SLOT_LIST_ENTRY)) {
      SLOT_LIST_ENTRY entry;
      std::memcpy(&entry, reply.data.data() + at, sizeof entry);
      if (entry.ulSlotId == slotId && (entry.ucTokenPresent == 1) == present) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool TokenStack::Reinsert(const std::string& name, const std::function<void(vtoken::TokenDirectory&)>& whileOut) {
  vtoken::TokenDirectory tokens(tokens_.Path());
  for (const vtoken::TokenListing& token : tokens.list())
    if (token.name == name && token.inserted) tokens.remove(name);
  if (!WaitForToken(kSlot0, false)) return false;
  if (whileOut) whileOut(tokens);
  tokens.insert(name);
  return WaitForToken(kSlot0, true);
}

}  // namespace qvtest
