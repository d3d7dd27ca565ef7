#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"

// A test with a real qvslotd: the recording fake driver and the test
// slot-monitor plug-in, whose two "KX" readers make the slots kSlot0 and
// kSlot1 (no token until InsertToken).
class RealDaemonTest : public qvtest::IsolatedTest {
 protected:
  static constexpr uint32_t kSlot0 = 0x4B585156;
  static constexpr uint32_t kSlot1 = kSlot0 + 1;

  void SetUp() override;
  void TearDown() override;

  // Puts a token of the fake driver's type into the first reader and waits
  // until the daemon has bound it.
  void InsertToken();
  // While it exists, the fake driver holds every CMD_LOCK_TOKEN; HoldReached
  // tells when one is held.
  std::string HoldFile() const { return isolation_.Dir() + "/hold"; }
  bool HoldReached() const;

  std::unique_ptr<qvtest::DaemonProcess> daemon_;

 private:
  std::string control_;
  int controlReader_ = -1;
  int controlWriter_ = -1;
};
