#pragma once

#include <future>

#include <gtest/gtest.h>

#include "p11/client/ipc_client.h"
#include "tests/support/deadline.h"

// The result of a call into the module that the test started on another
// thread (std::async) while it plays or watches the daemon. A call still
// waiting at the deadline is a test failure; it is then ended by stopping the
// module's IPC client, which wakes every exchange that waits for a reply.
template <typename Result>
Result AwaitCall(std::future<Result>& call) {
  if (call.wait_for(qvtest::kWaitDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits after " << qvtest::kWaitDeadline.count()
                  << " ms; the module's client is stopped to end it";
    IpcClient::GetInstance()->Stop();
  }
  return call.get();
}
