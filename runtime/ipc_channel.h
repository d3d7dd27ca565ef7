#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace okyra {

// Directions of a channel.
enum { IPCCH_READ = 0, IPCCH_WRITE = 1 };

// Result codes of CIpcChannel.
enum {
  IPCCH_OK = 0,
  IPCCH_IN_USE = 1,            // Create or Open on a channel already set up; CreateFresh: a server reads the name
  IPCCH_SYSTEM = 2,            // a system call failed, or a write was refused
  IPCCH_NO_PEER = 3,           // Open: no FIFO; Send: no FIFO, nobody reads it, or not a FIFO
  IPCCH_TIMED_OUT = 4,         // Send: the reader took nothing until the deadline; WaitReadable: nothing came
  IPCCH_CANCELLED = 5,         // the channel was cancelled
  IPCCH_BAD_SIZE = 6,          // empty name; message above the maximum size
  IPCCH_BUFFER_TOO_SMALL = 7,  // Recv: the needed length is returned
  IPCCH_WRONG_DIRECTION = 10,
  IPCCH_UNTRUSTED = 11,  // Connect: a link at the path, or an owner not accepted
};

// Whole messages in one direction through one named FIFO in the IPC
// directory (QV_IPC_DIR, "/tmp" by default). A message is a 28-byte header
// whose 32-bit word at offset 20 (host order) counts the payload bytes that
// follow it. Each message is one write of at most the FIFO's atomic-write
// size, so messages of several writers never interleave.
//
// One thread sends or receives; another may Cancel at any time. The owner of
// a receiving thread cancels, joins the thread, and only then closes.
class CIpcChannel {
 public:
  static const uint32_t kHeaderSize = 28;
  static const uint32_t kPayloadLengthOffset = 20;

  CIpcChannel() = default;
  virtual ~CIpcChannel();
  CIpcChannel(const CIpcChannel&) = delete;
  CIpcChannel& operator=(const CIpcChannel&) = delete;

  // Makes this the reading side of FIFO name, created with mode (whatever
  // the file-creation mask), and opens it for reading at once, so writers
  // find a reader from now on. A FIFO of that name left by the same user is
  // taken over.
  int Create(const char* name, int direction, mode_t mode = 0622);
  // Makes this the reading side of a new FIFO that takes the name only once
  // it is open for reading: a writer that opens the name finds a reader from
  // then on, and never the FIFO before it. The new FIFO gets mode (whatever
  // the file-creation mask) and is made under a staging name nobody can take
  // in advance (MakeStagingFifo), then put in place of whatever stands at
  // the name (PutFifoInPlace): a FIFO of this user or of root that a process
  // reads stays, and the call fails with IPCCH_IN_USE (its server runs);
  // anything else is replaced without being followed, a directory moved
  // aside, never removed; another user's entry that this user may not
  // replace stays, and the call fails (IPCCH_SYSTEM, logged with its
  // owner). Nothing written into a FIFO replaced is ever read. A call that
  // fails leaves no staging FIFO behind.
  int CreateFresh(const char* name, mode_t mode = 0622);
  // Makes this a writing side of the existing FIFO name. Nothing is opened
  // until the first Send.
  int Open(const char* name, int direction);
  // Largest message, header included; valid after Create or Open.
  uint32_t GetMaxMsgSize() const { return m_ulMaxMsgSize; }
  // How long Send waits for room when the reader lags (5 s by default); 0
  // tries each write once and reports a full FIFO without logging it.
  void SetSendTimeout(int milliseconds) { m_nSendTimeoutMs = milliseconds; }

  // Whether Send keeps SIGPIPE from the calling thread around its writes (the
  // default). Only a process that ignores SIGPIPE, or whose every sending
  // thread blocks it, may turn the guard off.
  void SetSigpipeGuard(bool bGuard) { m_bSigpipeGuard = bGuard; }

  // Writes one whole message without ever blocking beyond the send time-out.
  // Writes only into a FIFO, never through a link; a FIFO nobody reads any
  // more is reported (IPCCH_NO_PEER), never raised as SIGPIPE.
  int Send(const void* pMsg, uint32_t ulSize);
  // Writing side: opens the FIFO now, as the first Send would, and keeps the
  // descriptor only when accept(uid of the FIFO's owner) holds; every later
  // Send writes through this very descriptor. A link at the path is never
  // followed and counts as untrusted. A FIFO that is gone or has no reader
  // is IPCCH_NO_PEER, left to the caller to log.
  int Connect(bool (*accept)(uid_t owner));
  // Writing side: whether some process still has the FIFO of the kept
  // descriptor open for reading (false when nothing is kept).
  bool HasReader() const;
  // Writing side: the kept descriptor, for a poll that watches for the
  // reader going (it then reports POLLERR); -1 when nothing is kept.
  int WriteDescriptor() const { return m_nDirection == IPCCH_WRITE ? m_nWriteFd : -1; }
  // For the child of a fork that must leave its parent's channel alone:
  // closes the descriptors and forgets the channel without removing the FIFO
  // and without taking the channel's lock (a parent thread may have held it).
  void Abandon();

  // Receives one message into buffer; *length is the buffer's size on entry
  // and the message's length (or the length needed, with
  // IPCCH_BUFFER_TOO_SMALL) on return. A message written in pieces is waited
  // for; messages written back to back are taken with one read.
  int Recv(void* pBuffer, uint32_t* pLength);
  // Whether Recv holds bytes it has read from the FIFO and not handed out: a
  // Recv then needs no wait for the FIFO to become readable.
  bool HoldsBytes() const { return m_HeldEnd != m_HeldBegin; }
  // Makes a blocked or later Send and Recv return IPCCH_CANCELLED, waking a
  // receiver blocked in its read.
  int Cancel();

  // Waits until the FIFO holds bytes (IPCCH_OK) or the channel is cancelled
  // (IPCCH_CANCELLED); IPCCH_SYSTEM when it cannot wait. The `count`
  // descriptors at pOthers are polled too: an event on one of them also ends
  // the wait (IPCCH_OK), and their revents tell which; *pReadable (when
  // given) whether the FIFO holds bytes. With a timeoutMs of 0 or more, a
  // wait that sees nothing for so long ends with IPCCH_TIMED_OUT.
  int WaitReadable(struct pollfd* pOthers = nullptr, size_t count = 0, int timeoutMs = -1,
                   bool* pReadable = nullptr);
  // How many bytes the FIFO holds now, without waiting.
  int CountQueued(size_t* pCount);
  // Moves the next `size` bytes, which CountQueued counted, out of the FIFO.
  // This channel being the FIFO's only reader, they are all there: it never
  // waits for a writer.
  int TakeQueued(void* pBuffer, size_t size);

  int Close() { return CloseFifo(); }
  int Destroy() { return CloseFifo(); }

 private:
  int CloseFifo();
  // The work of Create and CreateFresh on the FIFO at path once it is there
  // (made by them, or left there by this user): it is taken only when this
  // user owns it; then the reading descriptor, the size limit, and a writer
  // of our own that keeps reads from seeing end-of-file.
  int OpenReadingSide(const std::string& path, mode_t mode);
  int WriteMessage(const void* pMsg, uint32_t ulSize);
  int Hold(size_t size);
  void Consume(size_t size);
  int Skip(size_t size);
  void ForgetHeld();
  int ReadFully(void* pBuffer, size_t size);
  int DiscardPending();

  std::string m_strPath;
  int m_nDirection = -1;
  uint32_t m_ulMaxMsgSize = 0;
  std::atomic<bool> m_bCancelled{false};
  std::atomic<int> m_nSendTimeoutMs{5000};
  bool m_bSigpipeGuard = true;
  bool m_bOwnsFifo = false;  // this reading side made or took over the file
  int m_nReadFd = -1;
  // Writing side: the descriptor of Send. Reading side: a descriptor that
  // keeps the FIFO from reporting end-of-file and carries Cancel's wake-up.
  int m_nWriteFd = -1;
  std::mutex m_writeFdMutex;  // the reading side's m_nWriteFd, against Cancel
  // Recv: bytes read from the FIFO and not yet handed out are
  // m_Held[m_HeldBegin, m_HeldEnd); the rest of m_Held is zero.
  std::vector<unsigned char> m_Held;
  size_t m_HeldBegin = 0;
  size_t m_HeldEnd = 0;
};

}  // namespace okyra
