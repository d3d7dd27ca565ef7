#include "runtime/ipc_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/env_override.h"
#include "runtime/fifo_placement.h"
#include "runtime/msg_log.h"

namespace okyra {

namespace {

const char kTag[] = "IPC_CHANNEL";
const long kDefaultMaxMsgSize = 4096;
// Recv's reads take up to this many messages' worth of bytes at once.
const size_t kMessagesPerRead = 16;

std::string FifoPath(const char* name) {
  std::string dir = our_test_namespace::IpcDirectory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

// Opens path and keeps the descriptor only when it is a FIFO; never follows
// a link. A signal does not end the open.
int OpenFifo(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

// A FIFO left under our name is ours to take over only when our user owns
// it; it gets the mode asked for.
bool TakeOver(int fd, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  return fchmod(fd, mode & 0777) == 0;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Keeps SIGPIPE from the calling thread for its lifetime: a write into a pipe
// whose reader has gone fails with EPIPE instead of killing the process, and
// the SIGPIPE that write raised is taken. The process's dispositions stay as
// the application set them, and a SIGPIPE that was pending before stays
// pending. Two signal-mask calls, and one more where the thread blocks
// SIGPIPE itself.
class SigpipeShield {
 public:
  explicit SigpipeShield(bool bActive) : m_bActive(bActive) {
    if (!m_bActive) return;
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
    // A thread that does not block SIGPIPE has none pending: it would have
    // been delivered.
    m_bWasPending = sigismember(&m_saved, SIGPIPE) == 1 && IsPending();
  }
  ~SigpipeShield() {
    if (m_bActive) pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }

  // After a write failed with EPIPE.
  void TakeRaised() {
    if (!m_bActive || m_bWasPending) return;
    const int savedErrno = errno;
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
  }

 private:
  static bool IsPending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  const bool m_bActive;
  sigset_t m_pipe;
  sigset_t m_saved;
  bool m_bWasPending = false;
};

}  // namespace

CIpcChannel::~CIpcChannel() { CloseFifo(); }

int CIpcChannel::Create(const char* name, int direction, mode_t mode) {
  if (direction != IPCCH_READ) {
    MsgLogError(kTag, "CIpcChannel::Create(),Don't support for write");
    return IPCCH_WRONG_DIRECTION;
  }
  if (!m_strPath.empty()) return IPCCH_IN_USE;
  if (name == nullptr || *name == '\0') {
    MsgLogError(kTag, "CIpcChannel::Create(),Kernel name is empty");
    return IPCCH_BAD_SIZE;
  }
  m_nDirection = IPCCH_READ;
  m_strPath = FifoPath(name);
  if (mkfifo(m_strPath.c_str(), mode) != 0 && errno != EEXIST) {
    MsgLogError(kTag, "CIpcChannel::Create(),can't create  fifo %s, errno :%d\n", m_strPath.c_str(), errno);
    return IPCCH_SYSTEM;
  }
  return OpenReadingSide(m_strPath, mode);
}

int CIpcChannel::CreateFresh(const char* name, mode_t mode) {
  if (!m_strPath.empty()) return IPCCH_IN_USE;
  if (name == nullptr || *name == '\0') {
    MsgLogError(kTag, "CIpcChannel::CreateFresh(),Kernel name is empty");
    return IPCCH_BAD_SIZE;
  }
  m_nDirection = IPCCH_READ;
  const std::string path = FifoPath(name);
  const std::string staging = MakeStagingFifo(path, mode);
  if (staging.empty()) {
    MsgLogError(kTag, "CIpcChannel::CreateFresh(), can't create a staging fifo for %s, errno :%d", path.c_str(),
                errno);
    return IPCCH_SYSTEM;
  }
  // From here on every failure removes the staging FIFO again: it is still
  // at its own name unless it was placed.
  m_strPath = staging;
  m_bOwnsFifo = true;
  int result = OpenReadingSide(staging, mode);
  if (result == IPCCH_OK) {
    switch (PutFifoInPlace(staging, path)) {
      case FifoPlacement::kPlaced:
        m_strPath = path;
        return IPCCH_OK;
      case FifoPlacement::kServed:
        result = IPCCH_IN_USE;
        break;
      case FifoPlacement::kRefused:
      case FifoPlacement::kFailed:
        result = IPCCH_SYSTEM;
        break;
    }
  }
  CloseFifo();
  return result;
}

int CIpcChannel::OpenReadingSide(const std::string& path, mode_t mode) {
  // The FIFO must end up ours and with exactly mode: opened without blocking
  // and without following a link, it is checked and set through its
  // descriptor, so the file-creation mask of the process stays untouched.
  int fd = OpenFifo(path, O_RDONLY | O_NONBLOCK);
  if (fd >= 0 && !TakeOver(fd, mode)) {
    const int savedErrno = errno;
    close(fd);
    fd = -1;
    errno = savedErrno;
  }
  if (fd < 0) {
    MsgLogError(kTag, "CIpcChannel::Create(),can't create  fifo %s, errno :%d\n", path.c_str(), errno);
    return IPCCH_SYSTEM;
  }
  m_bOwnsFifo = true;

  errno = 0;
  const long limit = fpathconf(fd, _PC_PIPE_BUF);
  if (limit < 0 && errno != 0) {
    close(fd);
    return IPCCH_SYSTEM;
  }
  m_ulMaxMsgSize = static_cast<uint32_t>(limit < 0 ? kDefaultMaxMsgSize : limit);

  // The FIFO is read from the moment it exists: a peer that opens it right
  // after Create never finds it without a reader. Holding a writer of our own,
  // the FIFO never reports end-of-file, so reads block until data arrives;
  // that writer also carries Cancel's wake-up.
  const int flags = fcntl(fd, F_GETFL);
  const int writeFd = OpenFifo(path, O_WRONLY | O_NONBLOCK);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || writeFd < 0) {
    MsgLogError(kTag, "CIpcChannel::Open(), Open %s error,errno:%d", path.c_str(), errno);
    close(fd);
    if (writeFd >= 0) close(writeFd);
    return IPCCH_SYSTEM;
  }
  m_nReadFd = fd;
  {
    std::lock_guard<std::mutex> lock(m_writeFdMutex);
    m_nWriteFd = writeFd;
  }
  m_bCancelled = false;
  return IPCCH_OK;
}

int CIpcChannel::Open(const char* name, int direction) {
  if (direction != IPCCH_WRITE) {
    MsgLogError(kTag, "CIpcChannel::Open(),Don't support for write");
    return IPCCH_WRONG_DIRECTION;
  }
  if (!m_strPath.empty()) return IPCCH_IN_USE;
  if (name == nullptr || *name == '\0') {
    MsgLogError(kTag, "CIpcChannel::Open(),Kernel name is empty");
    return IPCCH_BAD_SIZE;
  }
  m_nDirection = IPCCH_WRITE;
  m_strPath = FifoPath(name);

  // The C library answers the limit without looking at the file.
  struct stat st;
  if (stat(m_strPath.c_str(), &st) != 0) return errno == ENOENT ? IPCCH_NO_PEER : IPCCH_SYSTEM;
  errno = 0;
  const long limit = pathconf(m_strPath.c_str(), _PC_PIPE_BUF);
  if (limit < 0 && errno != 0) return IPCCH_SYSTEM;
  m_ulMaxMsgSize = static_cast<uint32_t>(limit < 0 ? kDefaultMaxMsgSize : limit);
  m_bCancelled = false;
  return IPCCH_OK;
}

int CIpcChannel::Send(const void* pMsg, uint32_t ulSize) {
  if (m_bCancelled) return IPCCH_CANCELLED;
  if (m_nDirection != IPCCH_WRITE || m_strPath.empty()) return IPCCH_WRONG_DIRECTION;
  if (ulSize > m_ulMaxMsgSize) {
    MsgLogError(kTag, "CIpcChannel::Send(), ulSize is too big,[ulSize: %d]", static_cast<int>(ulSize));
    return IPCCH_BAD_SIZE;
  }
  if (m_nWriteFd < 0) {
    // Fails at once when nobody has the FIFO open for reading. The
    // descriptor stays non-blocking: a reader that stops reading can delay a
    // send only until its deadline.
    m_nWriteFd = OpenFifo(m_strPath, O_WRONLY | O_NONBLOCK);
    if (m_nWriteFd < 0) {
      MsgLogError(kTag, "CIpcChannel::Open(), Open %s error,errno:%d", m_strPath.c_str(), errno);
      return IPCCH_NO_PEER;
    }
  }
  const int result = WriteMessage(pMsg, ulSize);
  if (m_bCancelled) return IPCCH_CANCELLED;
  return result;
}

int CIpcChannel::Connect(bool (*accept)(uid_t owner)) {
  if (m_nDirection != IPCCH_WRITE || m_strPath.empty()) return IPCCH_WRONG_DIRECTION;
  if (m_nWriteFd < 0) m_nWriteFd = OpenFifo(m_strPath, O_WRONLY | O_NONBLOCK);
  if (m_nWriteFd < 0) {
    const bool link = errno == ELOOP;
    if (errno != ENXIO && errno != ENOENT)
      MsgLogError(kTag, "CIpcChannel::Open(), Open %s error,errno:%d", m_strPath.c_str(), errno);
    return link ? IPCCH_UNTRUSTED : IPCCH_NO_PEER;
  }
  struct stat st;
  if (fstat(m_nWriteFd, &st) != 0 || !accept(st.st_uid)) {
    close(m_nWriteFd);
    m_nWriteFd = -1;
    return IPCCH_UNTRUSTED;
  }
  return IPCCH_OK;
}

bool CIpcChannel::HasReader() const {
  if (m_nDirection != IPCCH_WRITE || m_nWriteFd < 0) return false;
  // A FIFO without readers reports an error condition to its writers.
  struct pollfd probe = {m_nWriteFd, POLLOUT, 0};
  return poll(&probe, 1, 0) >= 0 && (probe.revents & (POLLERR | POLLNVAL)) == 0;
}

void CIpcChannel::Abandon() {
  if (m_nReadFd >= 0) close(m_nReadFd);
  if (m_nWriteFd >= 0) close(m_nWriteFd);
  m_nReadFd = m_nWriteFd = -1;
  ForgetHeld();
  m_bOwnsFifo = false;
  m_strPath.clear();
}

int CIpcChannel::WriteMessage(const void* pMsg, uint32_t ulSize) {
  SigpipeShield shield(m_bSigpipeGuard);
  const int64_t deadline = NowMs() + m_nSendTimeoutMs;
  for (;;) {
    const ssize_t written = write(m_nWriteFd, pMsg, ulSize);
    if (written == static_cast<ssize_t>(ulSize)) return IPCCH_OK;
    if (written >= 0) errno = EIO;  // a message no larger than PIPE_BUF is never split
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      shield.TakeRaised();
      return IPCCH_NO_PEER;
    }
    if (errno != EAGAIN) break;
    // The pipe is full: wait for room, a little at a time so that a Cancel
    // is seen.
    const int64_t left = deadline - NowMs();
    if (m_bCancelled) return IPCCH_CANCELLED;
    if (left <= 0) {
      if (m_nSendTimeoutMs > 0)
        MsgLogError(kTag, "CIpcChannel::Send(), write data to fifo timed out, %s", m_strPath.c_str());
      return IPCCH_TIMED_OUT;
    }
    struct pollfd wait = {m_nWriteFd, POLLOUT, 0};
    poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  MsgLogError(kTag, "CIpcChannel::Send(), write data to fifo error,errno: %d", errno);
  return IPCCH_SYSTEM;
}

int CIpcChannel::Recv(void* pBuffer, uint32_t* pLength) {
  if (m_bCancelled) return IPCCH_CANCELLED;
  if (m_nDirection != IPCCH_READ || m_nReadFd < 0) return IPCCH_WRONG_DIRECTION;

  int result = Hold(kHeaderSize);
  if (result != IPCCH_OK) return result;
  uint32_t ulPayload;
  memcpy(&ulPayload, m_Held.data() + m_HeldBegin + kPayloadLengthOffset, sizeof ulPayload);

  // Compared without wrapping: a payload length near 2^32 must not pass.
  if (*pLength < kHeaderSize || ulPayload > *pLength - kHeaderSize) {
    // A message Send could have written is dropped whole, so the next Recv
    // starts at a message boundary. A larger length was never written by a
    // Send: what follows it cannot be framed, so everything in the FIFO is
    // dropped, and the next message written starts the stream afresh.
    if (ulPayload <= m_ulMaxMsgSize - kHeaderSize) {
      result = Skip(kHeaderSize + ulPayload);
    } else {
      Consume(m_HeldEnd - m_HeldBegin);
      result = DiscardPending();
    }
    if (result != IPCCH_OK) return result;
    const uint64_t needed = uint64_t{kHeaderSize} + ulPayload;
    *pLength = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
    return IPCCH_BUFFER_TOO_SMALL;
  }
  result = Hold(kHeaderSize + ulPayload);
  if (result != IPCCH_OK) return result;
  memcpy(pBuffer, m_Held.data() + m_HeldBegin, kHeaderSize + ulPayload);
  Consume(kHeaderSize + ulPayload);
  *pLength = kHeaderSize + ulPayload;
  return IPCCH_OK;
}

// Reads until at least size bytes (at most the maximum message size) are
// held, each read taking all there is up to the room left: whole messages
// written back to back cost one read between them. A signal does not lose
// any byte.
int CIpcChannel::Hold(size_t size) {
  if (m_Held.empty()) m_Held.assign(size_t{m_ulMaxMsgSize} * kMessagesPerRead, 0);
  if (m_HeldBegin + size > m_Held.size()) {
    const size_t held = m_HeldEnd - m_HeldBegin;
    memmove(m_Held.data(), m_Held.data() + m_HeldBegin, held);
    explicit_bzero(m_Held.data() + held, m_HeldEnd - held);
    m_HeldBegin = 0;
    m_HeldEnd = held;
  }
  while (m_HeldEnd - m_HeldBegin < size) {
    const ssize_t got = read(m_nReadFd, m_Held.data() + m_HeldEnd, m_Held.size() - m_HeldEnd);
    if (m_bCancelled) return IPCCH_CANCELLED;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      MsgLogError(kTag, "CIpcChannel::Recv(), read data to fifo error,errno: %d", got < 0 ? errno : 0);
      return IPCCH_SYSTEM;
    }
    m_HeldEnd += static_cast<size_t>(got);
  }
  return IPCCH_OK;
}

// Replies may carry random bytes or file contents: bytes handed out or
// dropped do not stay behind.
void CIpcChannel::Consume(size_t size) {
  explicit_bzero(m_Held.data() + m_HeldBegin, size);
  m_HeldBegin += size;
  if (m_HeldBegin == m_HeldEnd) m_HeldBegin = m_HeldEnd = 0;
}

// Drops the next size bytes of the stream, held or still in the FIFO.
int CIpcChannel::Skip(size_t size) {
  while (size > 0) {
    const int result = Hold(1);
    if (result != IPCCH_OK) return result;
    const size_t chunk = std::min(size, m_HeldEnd - m_HeldBegin);
    Consume(chunk);
    size -= chunk;
  }
  return IPCCH_OK;
}

// Reads exactly size bytes, in as many reads as they take; a signal does not
// lose any of them.
int CIpcChannel::ReadFully(void* pBuffer, size_t size) {
  unsigned char* next = static_cast<unsigned char*>(pBuffer);
  while (size > 0) {
    const ssize_t got = read(m_nReadFd, next, size);
    if (m_bCancelled) return IPCCH_CANCELLED;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      MsgLogError(kTag, "CIpcChannel::Recv(), read data to fifo error,errno: %d", got < 0 ? errno : 0);
      return IPCCH_SYSTEM;
    }
    next += got;
    size -= static_cast<size_t>(got);
  }
  return IPCCH_OK;
}

int CIpcChannel::DiscardPending() {
  unsigned char scratch[512];
  for (;;) {
    struct pollfd ready = {m_nReadFd, POLLIN, 0};
    const int polled = poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLIN) == 0) return IPCCH_OK;
    const ssize_t got = read(m_nReadFd, scratch, sizeof scratch);
    if (m_bCancelled) return IPCCH_CANCELLED;
    if (got < 0 && errno != EINTR) return IPCCH_SYSTEM;
  }
}

int CIpcChannel::Cancel() {
  m_bCancelled = true;
  if (m_nDirection == IPCCH_READ && !m_strPath.empty()) {
    std::lock_guard<std::mutex> lock(m_writeFdMutex);
    // A receiver blocked in its read wakes on these bytes. A full pipe
    // refuses them, but then the receiver has data to read anyway.
    if (m_nWriteFd >= 0) {
      while (write(m_nWriteFd, "Cancel", 6) < 0 && errno == EINTR) {
      }
    }
  }
  return IPCCH_OK;
}

int CIpcChannel::WaitReadable(struct pollfd* pOthers, size_t count, int timeoutMs, bool* pReadable) {
  if (m_bCancelled) return IPCCH_CANCELLED;
  if (m_nDirection != IPCCH_READ || m_nReadFd < 0) return IPCCH_WRONG_DIRECTION;
  std::vector<struct pollfd> ready(1 + count);
  ready[0] = {m_nReadFd, POLLIN, 0};
  if (count != 0) std::copy(pOthers, pOthers + count, ready.begin() + 1);
  int polled;
  do {
    polled = poll(ready.data(), ready.size(), timeoutMs);
  } while (polled < 0 && errno == EINTR && !m_bCancelled);
  for (size_t i = 0; i < count; ++i) pOthers[i].revents = polled > 0 ? ready[i + 1].revents : 0;
  if (pReadable != nullptr) *pReadable = polled > 0 && (ready[0].revents & POLLIN) != 0;
  if (m_bCancelled) return IPCCH_CANCELLED;
  if (polled == 0) return IPCCH_TIMED_OUT;
  return polled > 0 ? IPCCH_OK : IPCCH_SYSTEM;
}

int CIpcChannel::CountQueued(size_t* pCount) {
  if (m_nDirection != IPCCH_READ || m_nReadFd < 0) return IPCCH_WRONG_DIRECTION;
  int queued = 0;
  if (ioctl(m_nReadFd, FIONREAD, &queued) != 0 || queued < 0) return IPCCH_SYSTEM;
  *pCount = static_cast<size_t>(queued);
  return IPCCH_OK;
}

int CIpcChannel::TakeQueued(void* pBuffer, size_t size) {
  if (m_nDirection != IPCCH_READ || m_nReadFd < 0) return IPCCH_WRONG_DIRECTION;
  return ReadFully(pBuffer, size);
}

void CIpcChannel::ForgetHeld() {
  if (!m_Held.empty()) explicit_bzero(m_Held.data(), m_Held.size());
  m_Held.clear();
  m_Held.shrink_to_fit();
  m_HeldBegin = m_HeldEnd = 0;
}

int CIpcChannel::CloseFifo() {
  if (m_nReadFd >= 0) close(m_nReadFd);
  m_nReadFd = -1;
  {
    std::lock_guard<std::mutex> lock(m_writeFdMutex);
    if (m_nWriteFd >= 0) close(m_nWriteFd);
    m_nWriteFd = -1;
  }
  if (m_nDirection == IPCCH_READ && m_bOwnsFifo && !m_strPath.empty()) unlink(m_strPath.c_str());
  ForgetHeld();
  m_bOwnsFifo = false;
  m_strPath.clear();
  return IPCCH_OK;
}

}  // namespace okyra
