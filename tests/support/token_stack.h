#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/temp_dir.h"

namespace vtoken {
struct TokenSetup;
class TokenDirectory;
}

namespace qvtest {

// The lower half as a user runs it, for tests of the module: a real qvslotd
// with the token driver tsp_kx31 and the KX31 slot-monitor plug-in over
// virtual tokens in a directory of the test's own (vtoken's libusb comes
// first on the daemon's library path). Isolated as DaemonProcess is; the test
// holds an IpcIsolation.
class TokenStack {
 public:
  // The first reader, "KX 0", holds the first token put on the bus.
  static constexpr uint32_t kSlot0 = 0x4B585156;
  // What conf/qvp11.ini gives C_InitToken as the default user PIN.
  static constexpr const char* kDefaultUserPin = "12345678";
  // The tokens' key-maintenance key, also in the root's conf/tsp_kx31.key.
  static const std::array<uint8_t, 16> kKeyMaintain;

  // The slot-monitor plug-in reports `readers` readers ("KX 0" on), 1 to 16.
  explicit TokenStack(unsigned readers = 2);
  // Ends the daemon and removes the driver's semaphore sets (its bus-scan
  // lock and one lock per token it opened).
  ~TokenStack();
  TokenStack(const TokenStack&) = delete;
  TokenStack& operator=(const TokenStack&) = delete;

  // A factory-fresh virtual token (PKI application, empty data files, both
  // PINs), on the bus; adjust changes its settings first.
  void CreateToken(const std::string& name, const std::string& userPin, const std::string& soPin,
                   const std::array<uint8_t, 8>& serial,
                   const std::function<void(vtoken::TokenSetup&)>& adjust = {});
  // How long the token keeps answering busy for a private-key operation and
  // for a key-pair generation, in milliseconds (a new token's defaults are
  // vtoken's: 5 and 50). Takes effect from the token's next command, also
  // while it is on the bus.
  void SetBusyTimes(const std::string& name, uint32_t privateKeyMs, uint32_t generationMs);
  // Starts the daemon; false when it does not answer.
  bool Start();
  // Waits until the daemon reports the slot holding a token (or none).
  bool WaitForToken(uint32_t slotId, bool present);
  // The token of the first reader pulled (when it is in) and plugged in
  // again, whileOut changing it in between, each step waited for until the
  // daemon reports it. False when the daemon does not.
  bool Reinsert(const std::string& name, const std::function<void(vtoken::TokenDirectory&)>& whileOut = {});

  const std::string& Root() const { return daemon_.Root(); }
  const std::string& TokenDir() const { return tokens_.Path(); }
  DaemonProcess& Daemon() { return daemon_; }

 private:
  TempDir tokens_;  // outlives the daemon that uses it
  DaemonProcess daemon_;
};

}  // namespace qvtest
