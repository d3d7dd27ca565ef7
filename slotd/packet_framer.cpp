#include "slotd/packet_framer.h"

#include <string.h>

#include <algorithm>

#include "daemon_protocol/ipc_packet.h"

namespace {
// One read takes up to this many packets' worth of the bytes counted.
constexpr size_t kPacketsPerRead = 16;
}  // namespace

bool PacketFramer::Allocate(uint32_t limit) {
  Reset();
  m_ulLimit = limit;
  return limit > IPC_HEADER_SIZE && m_Buffer.Allocate(size_t{limit} * kPacketsPerRead);
}

void PacketFramer::Reset() {
  m_Buffer.Wipe();
  m_Handed = m_Begin = m_End = m_Unread = 0;
  m_bCounted = false;
}

PacketFramer::Result PacketFramer::Next(Source& source, const uint8_t** ppPacket, uint32_t* pSize) {
  uint8_t* const data = m_Buffer.Data();
  if (data == nullptr) return Result::kFailed;
  explicit_bzero(data + m_Handed, m_Begin - m_Handed);
  m_Handed = m_Begin;
  for (;;) {
    const size_t held = m_End - m_Begin;
    if (held >= IPC_HEADER_SIZE) {
      IPC_PACKET_HEADER head;
      memcpy(&head, data + m_Begin, sizeof head);
      if (!FollowsChunkingRule(head, m_ulLimit)) return Drop(source, pSize);
      const size_t whole = IPC_HEADER_SIZE + size_t{head.ulDataLen};
      if (held >= whole) {
        *ppPacket = data + m_Begin;
        *pSize = static_cast<uint32_t>(whole);
        m_Begin += whole;
        return Result::kPacket;
      }
    }
    if (m_Unread > 0) {
      if (!Refill(source)) {
        Reset();
        return Result::kFailed;
      }
      continue;
    }
    // Every byte counted is here: a packet begun and not all here never
    // came from a genuine sender.
    if (held > 0) return Drop(source, pSize);
    m_Handed = m_Begin = m_End = 0;
    if (m_bCounted) {
      m_bCounted = false;
      return Result::kEmpty;
    }
    if (!source.Count(&m_Unread)) return Result::kFailed;
    if (m_Unread == 0) return Result::kEmpty;
    m_bCounted = true;
  }
}

// Moves what is held to the front and takes as much of the counted bytes as
// fits behind it.
bool PacketFramer::Refill(Source& source) {
  uint8_t* const data = m_Buffer.Data();
  const size_t held = m_End - m_Begin;
  if (m_Begin > 0) {
    memmove(data, data + m_Begin, held);
    explicit_bzero(data + held, m_End - held);
    m_Handed = m_Begin = 0;
    m_End = held;
  }
  const size_t take = std::min(m_Unread, m_Buffer.Size() - m_End);
  if (!source.Take(data + m_End, take)) return false;
  m_End += take;
  m_Unread -= take;
  return true;
}

PacketFramer::Result PacketFramer::Drop(Source& source, uint32_t* pSize) {
  const size_t dropped = m_End - m_Begin + m_Unread;
  bool taken = true;
  while (taken && m_Unread > 0) {
    const size_t take = std::min(m_Unread, m_Buffer.Size());
    taken = source.Take(m_Buffer.Data(), take);
    m_Unread -= take;
  }
  Reset();
  if (!taken) return Result::kFailed;
  *pSize = static_cast<uint32_t>(std::min<size_t>(dropped, UINT32_MAX));
  return Result::kDropped;
}
