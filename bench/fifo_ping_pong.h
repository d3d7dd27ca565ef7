// The floors under a command's round trip: two processes exchanging the same
// packets through two FIFOs with nothing else in the way, with and without
// the thread hand-offs the daemon and the module make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qvbench {

class FifoPingPong {
 public:
  enum class Mode {
    // Each side reads with the thread that then writes.
    kRaw,
    // Each side reads with a thread of its own that hands every whole
    // message to another thread: in the echo process the reader posts a
    // semaphore a worker waits on (as the daemon's server thread wakes a
    // slot's worker), here the reader wakes the caller through a condition
    // variable (as the module's receive thread wakes a waiting command).
    kHandOff,
  };

  // Makes two FIFOs in the IPC directory and forks the echo process. Create
  // it while this process runs no other thread.
  explicit FifoPingPong(Mode mode);
  ~FifoPingPong();
  FifoPingPong(const FifoPingPong&) = delete;
  FifoPingPong& operator=(const FifoPingPong&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Sends a message of `requestPayload` payload bytes and waits for one of
  // `replyPayload` bytes, both cut into packets of at most PIPE_BUF bytes,
  // header included, and each packet written with one write, as the module
  // and the daemon do. False when the exchange fails.
  bool RoundTrip(uint32_t requestPayload, uint32_t replyPayload);

 private:
  class Waiter;

  Mode mode_;
  std::string requestFifo_, replyFifo_;
  int requestFd_ = -1, replyFd_ = -1;
  std::vector<uint8_t> scratch_;   // a packet, then the payload bytes sent
  std::vector<uint8_t> replies_;   // kRaw: what the reply reads take
  std::unique_ptr<qvtest::ChildProcess> echo_;
  std::unique_ptr<Waiter> waiter_;
  std::string error_;
};

}  // namespace qvbench
