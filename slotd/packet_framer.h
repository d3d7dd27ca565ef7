#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wiped_buffer.h"

// Cuts the byte stream of the daemon's FIFO, which every local user may
// write, into packets. Every genuine sender writes a packet (header and
// chunk, at most the packet limit) in one write, which the kernel keeps
// whole, so all of a genuine packet is in the FIFO as soon as any of it is.
// The framer therefore takes a packet only from bytes that were all in the
// FIFO when it counted them. A header cut short, a chunk not all there, and a
// header that breaks the chunking rule (FollowsChunkingRule) are framing
// errors: the bytes counted up to then are dropped, and framing starts again
// with the first byte written after them. Nothing here ever waits for bytes
// a writer has not written, and bytes written after all earlier ones were
// taken out of the FIFO always start a packet.
class PacketFramer {
 public:
  // The FIFO as the framer reads it; neither call waits.
  class Source {
   public:
    virtual ~Source() = default;
    // The number of bytes in the FIFO now; false when it cannot be had.
    virtual bool Count(size_t* pQueued) = 0;
    // Moves the next `size` bytes, no more than Count reported, out of the
    // FIFO into the buffer; false when that fails.
    virtual bool Take(uint8_t* pBuffer, size_t size) = 0;
  };

  enum class Result {
    kPacket,   // *ppPacket and *pSize give one whole packet
    kDropped,  // a framing error: *pSize bytes were dropped
    kEmpty,    // every byte counted is used up: wait until the FIFO is readable
    kFailed,   // the source failed; what was buffered is dropped
  };

  // Frames packets of at most `limit` bytes, header included (more than
  // 28), from now on; false when the limit is too small or the memory cannot
  // be had.
  bool Allocate(uint32_t limit);
  // The next packet or event. A packet stays valid, and unwiped, until the
  // next call; every byte that call no longer holds is wiped (requests carry
  // PINs and key parts). kPacket: its size is 28 + its ulDataLen, and its
  // header follows the chunking rule.
  Result Next(Source& source, const uint8_t** ppPacket, uint32_t* pSize);
  // Wipes and forgets every byte held.
  void Reset();

 private:
  bool Refill(Source& source);
  // Drops the bytes held and the rest of those counted.
  Result Drop(Source& source, uint32_t* pSize);

  uint32_t m_ulLimit = 0;
  WipedBuffer m_Buffer;
  size_t m_Handed = 0;      // start of the packet handed out last
  size_t m_Begin = 0;       // first byte not yet handed out
  size_t m_End = 0;         // end of the bytes taken from the FIFO
  size_t m_Unread = 0;      // bytes counted in the FIFO and not yet taken
  bool m_bCounted = false;  // bytes were counted since the last kEmpty
};
