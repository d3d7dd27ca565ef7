// A local user who begins messages of several packets to the daemon and
// never ends them: it writes the first packet of each, as the chunking rule
// cuts it, announcing up to the largest message a receiver takes, and then
// nothing more. Any local user may write the daemon's FIFO, under any client
// id, and a writer may stop at any packet (it is stopped, it died, it meant
// to). The writer is a forked child, so the test process keeps no thread of
// its own and goes on forking module processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/shared_board.h"

namespace qvtest {

// The first packet of a message of `announced` payload bytes (more than one
// packet carries) from client `client` to the daemon's receiver `receiver`:
// its header and first chunk. An answer to it goes to a receiver key no
// module process uses, so a module process whose id it bears drops it.
std::vector<uint8_t> FirstPacketOf(uint32_t client, uint32_t receiver, uint32_t announced,
                                   uint32_t code = CMD_WRITE_CACHE);

// A size for a first packet to announce, from `random`: one time in four
// the largest message a receiver takes, else more than a packet carries and
// as often a few kilobytes as many megabytes.
uint32_t AnnouncedSize(std::mt19937& random);

class MessageLeaver {
 public:
  // What the child has to write with: client ids whose FIFOs it reads,
  // like any client's, and the daemon's FIFO.
  class Writer {
   public:
    // The writer's own client id (its pid, as a module process has), its
    // FIFO made and read.
    uint32_t OwnId();
    // A client id never used before. With bReadFifo its FIFO is made and
    // read, as a new process's is; the FIFOs of the last kKeptFreshIds stay
    // read, older ones go, as their processes would have. Without, no
    // process has that id.
    uint32_t FreshId(bool bReadFifo = true);
    // Writes the first packet of such a message into the daemon's FIFO
    // and waits until the daemon has taken it; false when it could not.
    bool Leave(uint32_t client, uint32_t receiver, uint32_t announced);
    // Whether the test has asked the writer to stop.
    bool Stopping() const;
    // Sleeps `ms`, waking early when the test asks the writer to stop.
    void Pause(uint32_t ms) const;

   private:
    friend class MessageLeaver;
    static constexpr size_t kKeptFreshIds = 32;
    struct Board;
    explicit Writer(Board& board) : board_(board) {}
    RawIpcClient& Own();

    Board& board_;
    std::unique_ptr<RawIpcClient> own_;
    std::deque<std::unique_ptr<RawIpcClient>> fresh_;
    uint32_t freshCount_ = 0;
  };

  // Starts the child running `body`, whose result is its exit status: 0
  // once it wrote what it meant to. A body that returns ends the child: a
  // writer that has exited. One that loops until Stopping goes on beside
  // the test.
  explicit MessageLeaver(const std::function<int(Writer&)>& body);
  // Stops the child when Stop was not called.
  ~MessageLeaver();
  MessageLeaver(const MessageLeaver&) = delete;
  MessageLeaver& operator=(const MessageLeaver&) = delete;

  pid_t Pid() const { return process_->Pid(); }
  // Waits until the daemon has taken `count` first packets of the child's;
  // false when it did not within the work deadline, or the child failed.
  bool AwaitLeft(uint32_t count);
  // First packets the daemon has taken so far.
  uint32_t Left();
  // Asks the child to stop and waits for it: its exit status.
  int Stop();

 private:
  SharedBoard<Writer::Board> board_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qvtest
