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

  explicit EchoReceiver(uint32_t id, Requests requests = Requests::kAnyLength) : qv_SlotBase(id, requests) {}
  // Releases a blocked request and the server, so that the worker can be
  // stopped.
  ~EchoReceiver() override {
    HoldServer(false);
    Release();
    StopProcessThread();
  }

  // Payloads of the requests run so far, in order.
  std::vector<std::vector<uint8_t>> Runs();
  // Waits until a kBlocking request has started; false when none has by the
  // deadline.
  bool WaitUntilBlocked();
  void Release();
  // While set, the memory of every new request is refused, as by a heap
  // that is exhausted.
  void RefuseMemory(bool refuse) { refuse_memory_ = refuse; }
  // While set, the IPC server thread, taking in a new request for this
  // receiver, is held there (at most qvtest::kWaitDeadline): it reads no
  // further packet and starts no poll round until the hold is lifted.
  void HoldServer(bool hold);
  // Waits until the server thread is held; false when it is not by the
  // deadline.
  bool WaitUntilServerHeld();

 protected:
  void ProcessRequest() override;
  bool AllocateRequest(WipedBuffer* buffer, size_t size) override;

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::vector<uint8_t>> runs_;
  bool blocked_ = false;
  bool released_ = false;
  bool hold_server_ = false;
  bool server_held_ = false;
  std::atomic<bool> refuse_memory_{false};
};
