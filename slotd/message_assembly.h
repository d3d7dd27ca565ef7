#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "daemon_protocol/ipc_packet.h"
#include "runtime/wiped_buffer.h"

// The messages of several packets a receiver is putting together, one per
// client, and the room they take.
//
// Any local user may write the daemon's FIFO, under any client id, so room
// is counted in payload bytes that have arrived, never in what a first
// packet announces: a message's buffer grows with its packets (in steps,
// not once per packet) and every block it leaves is wiped, for payloads
// carry PINs and key parts. Messages under reassembly and the complete
// requests the receiver has queued share one budget of bytes; nothing else
// bounds them, so no count of messages a writer can fill with fresh client
// ids keeps anyone out.
//
// A genuine client writes one message's packets back to back. A message
// counts as stalled once no packet of it has come for kStalledAfterMs of the
// daemon's reading time (the time its IPC server kept reading its FIFO, so
// that a daemon that was itself held finds nothing stalled for it). When a
// packet wants room that is not there, stalled messages are given up, the
// longest stalled first, until it fits; a message that moves is never given
// up for another's sake. A continuation that still does not fit gives up
// its own message. A client whose message was given up is answered once, at
// its next packet of that message (so that a client id someone else used
// hears nothing unasked); its later packets are dropped. A client id is
// only what the packet says: a writer that claims another client's id can
// still spoil that client's message.
//
// Not thread-safe: the receiver holds its queue lock around every call.
class MessageAssembly {
 public:
  // The budget of payload bytes for messages under reassembly and queued
  // requests together.
  static constexpr size_t kMaxHeldBytes = IPC_MAX_MESSAGE_LEN;
  // A message that got no packet for this long of the daemon's reading time
  // has stopped moving: a genuine client sends its packets within
  // milliseconds of each other.
  static constexpr uint64_t kStalledAfterMs = 2000;
  // Clients still owed the answer for a message that was given up. Beyond
  // this the oldest debt is forgotten; that client then waits for its reply
  // time-out instead of being answered at once.
  static constexpr size_t kMaxAnswersOwed = 1024;

  enum class Action {
    kHeld,     // the packet was taken; its message is not complete yet
    kWhole,    // the message is complete: *pWhole holds its header and payload
    kDropped,  // nothing to do: the packet was dropped
    kAnswer,   // answer the packet's client at once with *pulCode; nothing is held
  };

  // One packet of a message of several packets: a first packet whose chunk
  // is not the whole payload, or a continuation (header checked by the
  // chunking rule, `pChunk` its ulDataLen bytes). `readingMs` is the
  // daemon's reading time now; `queuedBytes` the payload bytes of complete
  // requests the receiver holds, which share the budget. A first packet
  // gives up its client's earlier message (StartOver). A continuation that
  // does not follow its client's message drops that message.
  Action Take(const IPC_PACKET_HEADER& head, const uint8_t* pChunk, uint64_t readingMs, size_t queuedBytes,
              WipedBuffer* pWhole, uint32_t* pulCode);
  // The client has started a new message: its incomplete one, and any
  // answer owed to it, are forgotten.
  void StartOver(uint32_t ulClientId);
  // Payload bytes that have arrived for messages under reassembly.
  size_t HeldBytes() const { return m_HeldBytes; }
  // Whether a message under reassembly has not stalled yet at `readingMs`:
  // its age still matters. One that has stalled stays stalled.
  bool HoldsMoving(uint64_t readingMs) const;
  // Forgets everything, wiping what was held.
  void Clear();

 private:
  struct Partial {
    // The header (its ulDataLen: the bytes arrived so far), then those bytes;
    // its size is the room it has.
    WipedBuffer buffer;
    uint64_t ulLastPacketMs = 0;  // reading time of its last packet
  };
  // What identifies a given-up message's later packets.
  struct Debt {
    uint32_t ulSourceId;
    uint32_t ulTotalLen;
    uint32_t ulCode;
    uint64_t ulSerial;  // which give-up it is, against the order below
  };

  Action Start(const IPC_PACKET_HEADER& head, const uint8_t* pChunk, uint64_t readingMs, size_t queuedBytes,
               uint32_t* pulCode);
  Action Continue(const IPC_PACKET_HEADER& head, const uint8_t* pChunk, uint64_t readingMs, size_t queuedBytes,
                  WipedBuffer* pWhole, uint32_t* pulCode);
  // Whether `bytes` more fit, giving up stalled messages (never that of
  // `ulMover`) until they do.
  bool MakeRoom(size_t bytes, uint32_t ulMover, uint64_t readingMs, size_t queuedBytes);
  bool Fits(size_t bytes, size_t queuedBytes) const;
  // Room in a partial's buffer for `ulChunk` more bytes; false when the
  // memory cannot be had.
  static bool Grow(WipedBuffer& buffer, const IPC_PACKET_HEADER& partial, uint32_t ulChunk);
  // Gives up a client's message under reassembly; an answer is owed when
  // the client has not been told.
  void GiveUp(std::map<uint32_t, Partial>::iterator it, bool bOweAnswer);
  void Erase(std::map<uint32_t, Partial>::iterator it);

  std::map<uint32_t, Partial> m_Partials;  // by client id
  size_t m_HeldBytes = 0;
  std::map<uint32_t, Debt> m_Owed;  // by client id
  // The last kMaxAnswersOwed give-ups (client id and serial), the oldest
  // first; a debt paid or forgotten since leaves its entry here.
  std::deque<std::pair<uint32_t, uint64_t>> m_OwedOrder;
  uint64_t m_ulGiveUps = 0;
};
