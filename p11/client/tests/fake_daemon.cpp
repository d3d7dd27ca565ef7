/*
 * Plays the daemon's side of the IPC for client tests. It creates each slot's mutex, the server
 * FIFO and the instance lock a client looks for, reads request packets from its FIFO and writes
 * replies into each client's own FIFO. Vanish removes the FIFO to look like a dead daemon; Restart
 * also renews the instance lock and makes a fresh FIFO.
 */
#include "p11/client/tests/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_names.h"
#include "runtime/env_override.h"

namespace {

// Bounds each wait in ReadFully, so a missing request fails the test after 10 s instead of hanging
// it.
constexpr int kReadTimeoutMs = 10000;
// Size of the scratch buffer Reply hands to SendIpcMessage.
constexpr uint32_t kPacketLimit = 4096;

std::string FifoPath(const std::string& name) {
  return our_test_namespace::IpcDirectory() + "/" + name;
}

}  // namespace

FakeDaemon::FakeDaemon(std::vector<uint32_t> slotIds)
    : m_path(FifoPath(IpcServerFifoName(IPC_SERVER_NAME))), m_slotIds(std::move(slotIds)) {
  for (uint32_t slotId : m_slotIds) {
    our_test_namespace::CProcessMutex slotMutex;
    EXPECT_EQ(0, slotMutex.Create(IpcSlotMutexName(slotId).c_str()));
  }
  MakeFifo();
  EXPECT_EQ(0, m_instance.Create(IpcInstanceLockName(IPC_SERVER_NAME).c_str()));
}

// The read end is opened first because a non-blocking open for writing fails while no reader
// exists; the extra writer means reads see EAGAIN rather than end-of-file once clients close.
void FakeDaemon::MakeFifo() {
  EXPECT_EQ(0, mkfifo(m_path.c_str(), 0622));
  m_readFd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  m_keepOpenFd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(m_readFd, 0);
  EXPECT_GE(m_keepOpenFd, 0);
}

FakeDaemon::~FakeDaemon() {
  Vanish();
  m_instance.Close();
  our_test_namespace::CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
  for (uint32_t slotId : m_slotIds) our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(slotId).c_str());
}

// Unlinking the path is what makes later client opens fail, as if the daemon had died.
void FakeDaemon::Vanish() {
  if (m_readFd >= 0) close(m_readFd);
  if (m_keepOpenFd >= 0) close(m_keepOpenFd);
  m_readFd = m_keepOpenFd = -1;
  unlink(m_path.c_str());
}

// The lock name is taken before teardown so the same name is removed and then created anew.
void FakeDaemon::Restart() {
  const std::string name = IpcInstanceLockName(IPC_SERVER_NAME);
  Vanish();
  m_instance.Close();
  our_test_namespace::CProcessMutex::ReMove(name.c_str());
  MakeFifo();
  EXPECT_EQ(0, m_instance.Create(name.c_str()));
}

// FIONREAD counts bytes waiting in the FIFO; a closed descriptor, an ioctl error or a negative
// count all give 0.
size_t FakeDaemon::Queued() const {
  int queued = 0;
  return m_readFd >= 0 && ioctl(m_readFd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

// Retries on EAGAIN and EINTR; a poll timeout, an error or end-of-file (read returning 0) gives
// false, leaving the buffer partly filled.
bool FakeDaemon::ReadFully(uint8_t* buffer, size_t size) {
  while (size > 0) {
    struct pollfd waiting = {m_readFd, POLLIN, 0};
    if (poll(&waiting, 1, kReadTimeoutMs) != 1) return false;
    const ssize_t got = read(m_readFd, buffer, size);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Appends each packet's data until the payload reaches ulTotalLen, so a 5000-byte request sent as
// 3000 + 2000 bytes takes two passes; *header is left holding the last packet's header.
bool FakeDaemon::ReadRequest(IPC_PACKET_HEADER* header, std::vector<uint8_t>* payload) {
  payload->clear();
  do {
    if (!ReadFully(reinterpret_cast<uint8_t*>(header), sizeof *header)) return false;
    const size_t at = payload->size();
    payload->resize(at + header->ulDataLen);
    if (!ReadFully(payload->data() + at, header->ulDataLen)) return false;
  } while (payload->size() < header->ulTotalLen);
  return true;
}

// Opens the client's FIFO anew for each packet; the open fails, and the assertion fires, if that
// client is not reading its FIFO.
void FakeDaemon::WriteToClient(uint32_t clientId, const uint8_t* packet, size_t size) {
  const std::string path = FifoPath(IpcClientFifoName(clientId));
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(static_cast<ssize_t>(size), write(fd, packet, size));
  close(fd);
}

// A client of 0 means the header's own ulClientId; payload must hold at least ulDataLen bytes.
void FakeDaemon::SendPacket(const IPC_PACKET_HEADER& header, const std::vector<uint8_t>& payload,
                            uint32_t client) {
  std::vector<uint8_t> packet(IPC_HEADER_SIZE + header.ulDataLen);
  memcpy(packet.data(), &header, IPC_HEADER_SIZE);
  if (header.ulDataLen != 0) memcpy(packet.data() + IPC_HEADER_SIZE, payload.data(), header.ulDataLen);
  WriteToClient(client != 0 ? client : header.ulClientId, packet.data(), packet.size());
}

// The reply header takes the request's first three ids in order, the full data size and the result
// code; SendIpcMessage writes each piece it produces through the callback to the requesting
// client's FIFO.
void FakeDaemon::Reply(const IPC_PACKET_HEADER& request, uint32_t code,
                       const std::vector<uint8_t>& data) {
  const IPC_PACKET_HEADER head = {request.ulClientId, request.ulTargetId, request.ulSourceId,
                                  static_cast<uint32_t>(data.size()), 0, 0, code};
  std::vector<uint8_t> packet(kPacketLimit);
  SendIpcMessage(head, data.data(), packet.data(), kPacketLimit,
                 [this, &request](const uint8_t* p, uint32_t n) {
                   WriteToClient(request.ulClientId, p, n);
                   return 0;
                 });
}
