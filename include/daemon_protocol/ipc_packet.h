// The packet every process exchanges with the slot daemon, and the rule that
// splits one message into packets. Shared by the daemon and the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon_protocol/ipc_results.h"

#pragma pack(push, 1)
// Seven 32-bit words in host byte order, followed by ulDataLen payload bytes.
// Words 0-3 and 6 are the same in every packet of one message.
struct IPC_PACKET_HEADER {
  uint32_t ulClientId;  // request: sender's id (names its FIFO); reply/notification: recipient
  uint32_t ulSourceId;  // request: client-side receiver key; reply: replying daemon receiver
  uint32_t ulTargetId;  // request: daemon receiver (0 = slot manager); reply: request's ulSourceId
  uint32_t ulTotalLen;  // payload length of the whole message
  uint32_t ulOffset;    // offset of this packet's chunk within the message payload
  uint32_t ulDataLen;   // payload bytes in this packet
  uint32_t ulCode;      // command, reply or notification code (ipc_codes.h)
};
#pragma pack(pop)

static_assert(sizeof(IPC_PACKET_HEADER) == 28, "IPC header is seven 32-bit words");
static_assert(offsetof(IPC_PACKET_HEADER, ulTotalLen) == 12, "IPC header layout");
static_assert(offsetof(IPC_PACKET_HEADER, ulDataLen) == 20, "the FIFO framing reads the length at 20");
static_assert(offsetof(IPC_PACKET_HEADER, ulCode) == 24, "IPC header layout");

constexpr uint32_t IPC_HEADER_SIZE = sizeof(IPC_PACKET_HEADER);

// Largest message payload a daemon receiver reassembles. Whole buffers of a
// bulk encryption travel in one request, so the cap is generous; a larger
// announced total is answered with CMDR_NO_MEMORY instead of being reassembled.
constexpr uint32_t IPC_MAX_MESSAGE_LEN = 64u * 1024u * 1024u;

// Sends one message as packets of at most `limit` bytes (header included):
// every packet carries the next min(limit - 28, remaining) payload bytes, and a
// message without payload is one header-only packet. `packet` is a scratch
// buffer of at least `limit` bytes; `send(packet, size)` returns IPC_OK or a status,
// and the first failing status ends the message (packets already sent stay sent);
// IPC_LIMIT_TOO_SMALL when the limit holds no payload.
template <typename SendPacket>
int SendIpcMessage(const IPC_PACKET_HEADER& head, const void* data, uint8_t* packet,
                   uint32_t limit, SendPacket&& send) {
  if (limit <= IPC_HEADER_SIZE) return IPC_LIMIT_TOO_SMALL;
  const uint32_t max_chunk = limit - IPC_HEADER_SIZE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  IPC_PACKET_HEADER h = head;
  uint32_t offset = 0;
  do {
    const uint32_t left = h.ulTotalLen - offset;
    const uint32_t chunk = left < max_chunk ? left : max_chunk;
    h.ulOffset = offset;
    h.ulDataLen = chunk;
    std::memcpy(packet, &h, IPC_HEADER_SIZE);
    if (chunk != 0) std::memcpy(packet + IPC_HEADER_SIZE, bytes + offset, chunk);
    const int rc = send(packet, IPC_HEADER_SIZE + chunk);
    if (rc != IPC_OK) return rc;
    offset += chunk;
  } while (offset < h.ulTotalLen);
  return IPC_OK;
}

// Whether a packet header is one SendIpcMessage writes with this limit: the
// chunk starts at a multiple of limit - 28 inside the message (at 0 for an
// empty one) and carries exactly the bytes the rule gives for that offset.
constexpr bool FollowsChunkingRule(const IPC_PACKET_HEADER& head, uint32_t limit) {
  if (limit <= IPC_HEADER_SIZE) return false;
  const uint32_t max_chunk = limit - IPC_HEADER_SIZE;
  const uint32_t total = head.ulTotalLen;
  const uint32_t offset = head.ulOffset;
  if (total == 0) return offset == 0 && head.ulDataLen == 0;
  if (offset >= total || offset % max_chunk != 0) return false;
  const uint32_t left = total - offset;
  return head.ulDataLen == (left < max_chunk ? left : max_chunk);
}
