#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "slotd/slot_base.h"

// A receiver for the IPC tests: it records every request it runs and answers
// by the command code.
class EchoReceiver : public qv_SlotBase {
 public:
  enum Command : uint32_t {
    kEcho = 0x11,     // reply CMDR_OK with the payload
    kSized = 0x12,    // reply CMDR_OK with as many bytes as the 32-bit payload says
    kSilent = 0x13,   // no reply
    kBlocking = 0x14, // waits until Release(), then replies like kEcho (and may block again)
  };

  explicit EchoReceiver(uint32_t id) : qv_SlotBase(id) {}
  ~EchoReceiver() override { StopProcessThread(); }

  // Payloads of the requests run so far, in order.
  std::vector<std::vector<uint8_t>> Runs();
  // Waits until a kBlocking request has started.
  void WaitUntilBlocked();
  void Release();

 protected:
  void ProcessRequest() override;

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::vector<uint8_t>> runs_;
  bool blocked_ = false;
  bool released_ = false;
};
