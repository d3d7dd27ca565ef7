#include "bench/fifo_ping_pong.h"

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon_protocol/ipc_packet.h"
#include "runtime/env_override.h"

namespace qvbench {

namespace {

constexpr uint32_t kLimit = PIPE_BUF;
constexpr uint32_t kLargestPayload = 256 * 1024;

uint64_t WireBytes(uint32_t payload) {
  const uint32_t chunk = kLimit - IPC_HEADER_SIZE;
  const uint64_t packets = payload == 0 ? 1 : (uint64_t{payload} + chunk - 1) / chunk;
  return packets * IPC_HEADER_SIZE + payload;
}

// A message of `payload` bytes, its packets written one write each; `code`
// rides in the header (the request names the reply's length there).
bool WriteMessage(int fd, uint32_t payload, uint32_t code, std::vector<uint8_t>& scratch) {
  IPC_PACKET_HEADER head{};
  head.ulTotalLen = payload;
  head.ulCode = code;
  return SendIpcMessage(head, scratch.data() + kLimit, scratch.data(), kLimit, [fd](const uint8_t* p, uint32_t n) {
           return write(fd, p, n) == static_cast<ssize_t>(n) ? 0 : 1;
         }) == 0;
}

// Reads, as much at a time as there is, until one whole message is in; false
// at the end of the stream.
bool ReadMessage(int fd, std::vector<uint8_t>& buffer, IPC_PACKET_HEADER* head) {
  size_t got = 0;
  uint64_t wire = IPC_HEADER_SIZE;
  while (got < wire) {
    const ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (got >= IPC_HEADER_SIZE) {
      std::memcpy(head, buffer.data(), sizeof *head);
      wire = WireBytes(head->ulTotalLen);
    }
  }
  return true;
}

std::vector<uint8_t> Scratch() {
  std::vector<uint8_t> scratch(kLimit + kLargestPayload);
  for (size_t i = 0; i < scratch.size(); ++i) scratch[i] = static_cast<uint8_t>(i * 7);
  return scratch;
}

// The echo process: answers each request with a message of the length its
// ulCode names, until the request FIFO ends. The reply FIFO is opened
// first: the caller's open of the request FIFO returns only once this
// process has it open, and by then the replies have their writer (a reader
// of a FIFO without one would see its end).
int Echo(FifoPingPong::Mode mode, const std::string& requestFifo, const std::string& replyFifo) {
  const int out = open(replyFifo.c_str(), O_WRONLY | O_CLOEXEC);
  const int in = open(requestFifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return 1;
  std::vector<uint8_t> buffer(2 * kLargestPayload), scratch = Scratch();
  IPC_PACKET_HEADER head;
  if (mode == FifoPingPong::Mode::kRaw) {
    while (ReadMessage(in, buffer, &head))
      if (!WriteMessage(out, head.ulCode, 0, scratch)) return 1;
    return 0;
  }
  std::mutex mutex;
  std::deque<uint32_t> replies;
  bool ended = false;
  sem_t wake;
  sem_init(&wake, 0, 0);
  std::thread reader([&] {
    IPC_PACKET_HEADER request;
    while (ReadMessage(in, buffer, &request)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(request.ulCode);
      }
      sem_post(&wake);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    sem_post(&wake);
  });
  int status = 0;
  for (;;) {
    while (sem_wait(&wake) != 0) {
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (replies.empty() && ended) break;
    if (replies.empty()) continue;
    const uint32_t length = replies.front();
    replies.pop_front();
    lock.unlock();
    if (!WriteMessage(out, length, 0, scratch)) status = 1;
  }
  reader.join();
  return status;
}

}  // namespace

// This side's reader thread and the condition variable it wakes the caller
// through.
class FifoPingPong::Waiter {
 public:
  explicit Waiter(int fd) : buffer_(2 * kLargestPayload), thread_([this, fd] { Read(fd); }) {}
  ~Waiter() { thread_.join(); }

  // Waits for the next whole message; false when the stream ended.
  bool Next(uint32_t* payload) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return !arrived_.empty() || ended_; });
    if (arrived_.empty()) return false;
    *payload = arrived_.front();
    arrived_.pop_front();
    return true;
  }

 private:
  void Read(int fd) {
    IPC_PACKET_HEADER head;
    while (ReadMessage(fd, buffer_, &head)) {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_.push_back(head.ulTotalLen);
      cond_.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cond_.notify_one();
  }

  std::vector<uint8_t> buffer_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<uint32_t> arrived_;
  bool ended_ = false;
  std::thread thread_;
};

FifoPingPong::FifoPingPong(Mode mode) : mode_(mode), scratch_(Scratch()), replies_(2 * kLargestPayload) {
  const std::string dir = our_test_namespace::IpcDirectory();
  const std::string tag = mode == Mode::kRaw ? "raw" : "handoff";
  requestFifo_ = dir + "/pingpong_request_" + tag;
  replyFifo_ = dir + "/pingpong_reply_" + tag;
  if (mkfifo(requestFifo_.c_str(), 0600) != 0 || mkfifo(replyFifo_.c_str(), 0600) != 0) {
    error_ = "no FIFOs for the ping-pong";
    return;
  }
  echo_ = std::make_unique<qvtest::ChildProcess>(
      [mode, request = requestFifo_, reply = replyFifo_] { return Echo(mode, request, reply); });
  // The reply FIFO first, without waiting: the echo process opens it for
  // writing, waiting for this reader, before it opens the request FIFO.
  replyFd_ = open(replyFifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  requestFd_ = open(requestFifo_.c_str(), O_WRONLY | O_CLOEXEC);
  if (replyFd_ < 0 || requestFd_ < 0 || fcntl(replyFd_, F_SETFL, 0) != 0) {
    error_ = "the ping-pong FIFOs did not open";
    return;
  }
  if (mode_ == Mode::kHandOff) waiter_ = std::make_unique<Waiter>(replyFd_);
}

FifoPingPong::~FifoPingPong() {
  // Another echo process may hold the request FIFO open (a fork inherits
  // descriptors), so the echo process is ended rather than waited for; its
  // end closes the replies, which ends the reader thread.
  if (requestFd_ >= 0) close(requestFd_);
  echo_.reset();
  waiter_.reset();
  if (replyFd_ >= 0) close(replyFd_);
  unlink(requestFifo_.c_str());
  unlink(replyFifo_.c_str());
}

bool FifoPingPong::RoundTrip(uint32_t requestPayload, uint32_t replyPayload) {
  if (!Ok() || requestPayload > kLargestPayload || replyPayload > kLargestPayload) return false;
  if (!WriteMessage(requestFd_, requestPayload, replyPayload, scratch_)) return false;
  uint32_t received = 0;
  if (mode_ == Mode::kHandOff) {
    if (!waiter_->Next(&received)) return false;
  } else {
    IPC_PACKET_HEADER head;
    if (!ReadMessage(replyFd_, replies_, &head)) return false;
    received = head.ulTotalLen;
  }
  return received == replyPayload;
}

}  // namespace qvbench
