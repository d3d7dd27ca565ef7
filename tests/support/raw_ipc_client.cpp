/*
 * Speaks the daemon's FIFO packet protocol directly for tests. A client owns a FIFO named from its
 * id where replies arrive, and writes requests into the daemon's FIFO, opened on the first send
 * and kept in daemon_fd_. SendRequest hands the header and payload to SendIpcMessage with a
 * callback that writes each packet through SendPacket. RecvMessage puts reply packets back
 * together by offset until the total length is reached. Both a reading and a writing end of the
 * client FIFO stay open, so a read between daemon writes finds no data rather than end of file.
 */
#include "tests/support/raw_ipc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "daemon_protocol/ipc_names.h"
#include "runtime/env_override.h"

namespace qvtest {

using Clock = std::chrono::steady_clock;

std::string RawIpcClient::DaemonFifoPath() {
  return our_test_namespace::IpcDirectory() + "/" + IpcServerFifoName(IPC_SERVER_NAME);
}

RawIpcClient::RawIpcClient(uint32_t id)
    : id_(id), fifo_path_(our_test_namespace::IpcDirectory() + "/" + IpcClientFifoName(id)) {
  // The FIFO takes its name only once it has a reader: a daemon starting
  // meanwhile sweeps unread client FIFOs away, and would take this one.
  const std::string staging = fifo_path_ + ".opening";
  // Removes a leftover staging FIFO so that mkfifo can succeed.
  unlink(staging.c_str());
  if (mkfifo(staging.c_str(), 0622) == 0) {
    // The reading end is opened first: a non-blocking read open succeeds without a writer, while a
    // non-blocking write open succeeds only once a reader exists.
    read_fd_ = open(staging.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    keep_open_fd_ = open(staging.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (rename(staging.c_str(), fifo_path_.c_str()) != 0) unlink(staging.c_str());
  }
}

RawIpcClient::~RawIpcClient() {
  RemoveFifo();
  if (daemon_fd_ >= 0) close(daemon_fd_);
}

void RawIpcClient::RemoveFifo() {
  if (read_fd_ >= 0) close(read_fd_);
  if (keep_open_fd_ >= 0) close(keep_open_fd_);
  read_fd_ = keep_open_fd_ = -1;
  // The path is unlinked by name whether or not this object created it.
  unlink(fifo_path_.c_str());
}

bool RawIpcClient::OpenDaemonFifo() {
  // A server that has just started may not have opened its FIFO for reading
  // yet (ENXIO); give it a moment, as a client starting with it would. Only
  // a FIFO is written, never through a link, as a client does.
  const auto deadline = Clock::now() + kDefaultTimeout;
  while (daemon_fd_ < 0) {
    // A non-blocking write open of a FIFO fails with ENXIO while no reader has it open, which is
    // the one case the loop retries.
    daemon_fd_ = open(DaemonFifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A descriptor that is not a FIFO is closed and errno is set to ENOTSUP, so the retry test
    // below fails.
    if (daemon_fd_ >= 0 && (fstat(daemon_fd_, &st) != 0 || !S_ISFIFO(st.st_mode))) {
      close(daemon_fd_);
      daemon_fd_ = -1;
      errno = ENOTSUP;
    }
    if (daemon_fd_ < 0 && (errno != ENXIO || Clock::now() > deadline)) return false;
    // Retried every millisecond until kDefaultTimeout passes.
    if (daemon_fd_ < 0) usleep(1000);
  }
  return true;
}

bool RawIpcClient::SendPacket(const IPC_PACKET_HEADER& head, const void* payload, size_t len) {
  if (!OpenDaemonFifo()) return false;
  // Header and payload are laid out together, so a single write keeps the packet whole.
  std::vector<uint8_t> packet(sizeof head + len);
  std::memcpy(packet.data(), &head, sizeof head);
  if (len != 0) std::memcpy(packet.data() + sizeof head, payload, len);
  // Packets fit the pipe's atomic size; a full pipe is waited out briefly.
  const auto deadline = Clock::now() + kDefaultTimeout;
  for (;;) {
    const ssize_t n = write(daemon_fd_, packet.data(), packet.size());
    if (n == static_cast<ssize_t>(packet.size())) return true;
    // A short write is not resumed and fails; only EAGAIN or EINTR retry, after waiting up to 10
    // ms for room.
    if (n >= 0 || (errno != EAGAIN && errno != EINTR) || Clock::now() > deadline) return false;
    pollfd p{daemon_fd_, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

bool RawIpcClient::SendRaw(const void* bytes, size_t len) {
  if (!OpenDaemonFifo()) return false;
  // Up to the pipe's atomic size the bytes go in whole; a full pipe is
  // waited out briefly.
  const auto deadline = Clock::now() + kDefaultTimeout;
  for (;;) {
    const ssize_t n = write(daemon_fd_, bytes, len);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR) || Clock::now() > deadline) return false;
    pollfd p{daemon_fd_, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

bool RawIpcClient::WaitUntilDaemonFifoEmpty(std::chrono::milliseconds timeout) {
  if (!OpenDaemonFifo()) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int queued = 0;
    // FIONREAD on the write end reports the bytes the daemon has not read yet.
    if (ioctl(daemon_fd_, FIONREAD, &queued) != 0) return false;
    if (queued == 0) return true;
    if (Clock::now() > deadline) return false;
    usleep(1000);
  }
}

bool RawIpcClient::SendRequest(uint32_t target, uint32_t code, const void* data, uint32_t len,
                               uint32_t source) {
  IPC_PACKET_HEADER head{};
  head.ulClientId = id_;
  head.ulSourceId = source;
  head.ulTargetId = target;
  head.ulTotalLen = len;
  head.ulCode = code;
  // Writes of up to PIPE_BUF bytes to a pipe are atomic, so that is the packet buffer's size.
  const uint32_t limit = static_cast<uint32_t>(PIPE_BUF);
  std::vector<uint8_t> packet(limit);
  return SendIpcMessage(head, data, packet.data(), limit, [this](const uint8_t* p, uint32_t n) {
           IPC_PACKET_HEADER h;
           std::memcpy(&h, p, sizeof h);
           // Each packet is split back into header and payload; the callback gives 0 on success
           // and 3 otherwise, and the request succeeds only when SendIpcMessage returns 0.
           return SendPacket(h, p + sizeof h, n - sizeof h) ? 0 : 3;
         }) == 0;
}

bool RawIpcClient::ReadFully(uint8_t* buffer, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(read_fd_, buffer + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means nothing has arrived yet; poll then waits for at most the remaining time.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{read_fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

bool RawIpcClient::RecvPacket(IPC_PACKET_HEADER* head, std::vector<uint8_t>* payload,
                              std::chrono::milliseconds timeout) {
  if (read_fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  if (!ReadFully(reinterpret_cast<uint8_t*>(head), sizeof *head, deadline)) return false;
  // The payload is sized from the header's ulDataLen before it is read.
  payload->assign(head->ulDataLen, 0);
  return head->ulDataLen == 0 || ReadFully(payload->data(), head->ulDataLen, deadline);
}

bool RawIpcClient::RecvMessage(Message* message, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  *message = Message{};
  std::vector<uint8_t> chunk;
  do {
    IPC_PACKET_HEADER head;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !RecvPacket(&head, &chunk, left)) return false;
    // The first packet's header becomes the message head, and its ulTotalLen sets how many bytes
    // to gather.
    if (message->packets == 0) message->head = head;
    // Packets must come in order: with 6000 bytes sent as 4000 and 2000, the offsets must be 0 and
    // then 4000, and any other offset fails.
    if (head.ulOffset != message->data.size()) return false;
    message->data.insert(message->data.end(), chunk.begin(), chunk.end());
    ++message->packets;
  } while (message->data.size() < message->head.ulTotalLen);
  // ulDataLen becomes the length put back together rather than the last packet's length.
  message->head.ulDataLen = static_cast<uint32_t>(message->data.size());
  return true;
}

bool RawIpcClient::Call(uint32_t target, uint32_t code, const void* data, uint32_t len,
                        Message* reply, std::chrono::milliseconds timeout) {
  return SendRequest(target, code, data, len) && RecvMessage(reply, timeout);
}

IPC_PACKET_HEADER PacketHeader(uint32_t client, uint32_t target, uint32_t code, uint32_t total, uint32_t offset,
                               uint32_t dataLen) {
  IPC_PACKET_HEADER head{};
  head.ulClientId = client;
  // The source id is fixed at 1.
  head.ulSourceId = 1;
  head.ulTargetId = target;
  head.ulTotalLen = total;
  head.ulOffset = offset;
  head.ulDataLen = dataLen;
  head.ulCode = code;
  return head;
}

}  // namespace qvtest
