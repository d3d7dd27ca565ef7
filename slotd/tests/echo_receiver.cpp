/*
 * Gives the test receiver its behaviour. ProcessRequest records each payload under mutex_ and then
 * replies by command code. AllocateRequest can park the calling server thread, or refuse memory,
 * before it falls back to the base allocation. One mutex and one condition variable carry every
 * handshake. The worker side sets blocked_ or server_held_ and notifies, and the test thread lifts
 * the wait through Release or HoldServer(false). Each notify_all wakes every waiter, and each
 * waiter rechecks its own predicate.
 */
#include "slotd/tests/echo_receiver.h"

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "tests/support/deadline.h"

std::vector<std::vector<uint8_t>> EchoReceiver::Runs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

bool EchoReceiver::WaitUntilBlocked() {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, qvtest::kWaitDeadline, [this] { return blocked_; });
}

void EchoReceiver::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  cond_.notify_all();
}

void EchoReceiver::HoldServer(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_server_ = hold;
  cond_.notify_all();
}

bool EchoReceiver::WaitUntilServerHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, qvtest::kWaitDeadline, [this] { return server_held_; });
}

// A new request needs memory when the spare buffer is too small, as it is
// for the first request.
bool EchoReceiver::AllocateRequest(WipedBuffer* buffer, size_t size) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold_server_) {
      server_held_ = true;
      cond_.notify_all();
      // The hold wait is bounded by kWaitDeadline, so a test that never lifts the hold still lets
      // the server continue; server_held_ is cleared in either case.
      cond_.wait_for(lock, qvtest::kWaitDeadline, [this] { return !hold_server_; });
      server_held_ = false;
    }
  }
  return !refuse_memory_ && qv_SlotBase::AllocateRequest(buffer, size);
}

void EchoReceiver::ProcessRequest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.emplace_back(m_pCurPayload, m_pCurPayload + m_ulCurPayloadLen);
  }
  switch (m_ulCurCommand) {
    case kSized: {
      uint32_t size = 0;
      // Any payload that is not exactly 4 bytes leaves size at 0, which gives an empty reply; for
      // a size of 3 the reply bytes are 0, 7, 14.
      if (m_ulCurPayloadLen == sizeof size) std::memcpy(&size, m_pCurPayload, sizeof size);
      std::vector<uint8_t> data(size);
      for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
      SetResult(CMDR_OK, data.data(), size);
      return;
    }
    case kSilent:
      m_bReplyPending = false;
      return;
    case kBlocking: {
      std::unique_lock<std::mutex> lock(mutex_);
      blocked_ = true;
      cond_.notify_all();
      // This wait has no deadline, and the destructor's Release ends it. Both flags are reset
      // afterwards so that the next kBlocking request blocks again.
      cond_.wait(lock, [this] { return released_; });
      blocked_ = released_ = false;
      break;
    }
    default:
      break;
  }
  SetResult(CMDR_OK, m_pCurPayload, m_ulCurPayloadLen);
}
