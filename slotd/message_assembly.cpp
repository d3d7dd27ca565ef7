/*
 * Reassembles requests that arrive as several packets, one message per client id, and accounts for
 * the payload bytes they hold. Take sends a packet with offset zero to Start and any other packet
 * to Continue. Start and Continue check room through MakeRoom against one budget, kMaxHeldBytes,
 * which is shared with the bytes the receiver has queued. When room runs short, MakeRoom gives up
 * stalled messages, the longest stalled first. m_HeldBytes always equals the sum of the ulDataLen
 * fields stored in the buffers of m_Partials: Start and Continue add to it, and Erase or
 * completion subtracts. A given-up message leaves a Debt in m_Owed, which Continue pays once;
 * m_OwedOrder caps how many debts are kept.
 */
#include "slotd/message_assembly.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "daemon_protocol/ipc_codes.h"

namespace {
// Copies the header out rather than reading the struct in place, since the byte buffer need not be
// suitably aligned for it; every partial's buffer begins with a header written by Start.
IPC_PACKET_HEADER HeaderOf(const WipedBuffer& buffer) {
  IPC_PACKET_HEADER head;
  std::memcpy(&head, buffer.Data(), sizeof head);
  return head;
}
}  // namespace

MessageAssembly::Action MessageAssembly::Take(const IPC_PACKET_HEADER& head, const uint8_t* pChunk,
                                              uint64_t readingMs, size_t queuedBytes, WipedBuffer* pWhole,
                                              uint32_t* pulCode) {
  // Offset zero marks the first packet of a message; every other offset must continue the message
  // already held for that client.
  if (head.ulOffset == 0) return Start(head, pChunk, readingMs, queuedBytes, pulCode);
  return Continue(head, pChunk, readingMs, queuedBytes, pWhole, pulCode);
}

MessageAssembly::Action MessageAssembly::Start(const IPC_PACKET_HEADER& head, const uint8_t* pChunk,
                                               uint64_t readingMs, size_t queuedBytes, uint32_t* pulCode) {
  // StartOver runs first, so the client's earlier bytes are released before room is counted and
  // the emplace below cannot meet an existing entry.
  StartOver(head.ulClientId);
  *pulCode = CMDR_NO_MEMORY;
  // A first packet that carries the whole payload is refused here, so a held message always needs
  // at least one continuation; for example, total 100 with a first chunk of 100 is answered, not
  // held.
  if (head.ulTotalLen > IPC_MAX_MESSAGE_LEN || head.ulDataLen >= head.ulTotalLen) return Action::kAnswer;
  // Room is counted by the chunk that actually arrived, never by ulTotalLen.
  if (!MakeRoom(head.ulDataLen, head.ulClientId, readingMs, queuedBytes)) return Action::kAnswer;
  Partial partial;
  // The buffer starts at the header plus the first chunk only; Grow enlarges it as continuations
  // come.
  if (!partial.buffer.Allocate(size_t{IPC_HEADER_SIZE} + head.ulDataLen)) return Action::kAnswer;
  // The stored header keeps ulDataLen, which from now on counts the payload bytes arrived.
  std::memcpy(partial.buffer.Data(), &head, IPC_HEADER_SIZE);
  std::memcpy(partial.buffer.Data() + IPC_HEADER_SIZE, pChunk, head.ulDataLen);
  partial.ulLastPacketMs = readingMs;
  m_Partials.emplace(head.ulClientId, std::move(partial));
  m_HeldBytes += head.ulDataLen;
  return Action::kHeld;
}

MessageAssembly::Action MessageAssembly::Continue(const IPC_PACKET_HEADER& head, const uint8_t* pChunk,
                                                  uint64_t readingMs, size_t queuedBytes, WipedBuffer* pWhole,
                                                  uint32_t* pulCode) {
  const auto it = m_Partials.find(head.ulClientId);
  if (it == m_Partials.end()) {
    // The next packet of a message that was given up is answered, once.
    const auto owed = m_Owed.find(head.ulClientId);
    // Source, total and code must all match, so only a later packet of the same given-up message
    // is answered; erasing the debt makes that answer happen once.
    if (owed == m_Owed.end() || owed->second.ulSourceId != head.ulSourceId ||
        owed->second.ulTotalLen != head.ulTotalLen || owed->second.ulCode != head.ulCode)
      return Action::kDropped;
    m_Owed.erase(owed);
    *pulCode = CMDR_NO_MEMORY;
    return Action::kAnswer;
  }
  WipedBuffer& buffer = it->second.buffer;
  IPC_PACKET_HEADER partial = HeaderOf(buffer);
  // The bytes arrived are below the total, so total - arrived cannot wrap.
  if (head.ulOffset != partial.ulDataLen || head.ulTotalLen != partial.ulTotalLen ||
      head.ulDataLen > partial.ulTotalLen - partial.ulDataLen) {
    // A packet out of sequence drops the whole message without an answer.
    Erase(it);
    return Action::kDropped;
  }
  // The client's own id is passed as the mover, so its message is not given up to make its own
  // room; if room still fails, it is given up without a debt because the answer goes out now.
  if (!MakeRoom(head.ulDataLen, head.ulClientId, readingMs, queuedBytes) || !Grow(buffer, partial, head.ulDataLen)) {
    GiveUp(it, /*bOweAnswer=*/false);
    *pulCode = CMDR_NO_MEMORY;
    return Action::kAnswer;
  }
  std::memcpy(buffer.Data() + IPC_HEADER_SIZE + partial.ulDataLen, pChunk, head.ulDataLen);
  partial.ulDataLen += head.ulDataLen;
  // Writes the updated header back, so ulDataLen keeps counting the bytes arrived.
  std::memcpy(buffer.Data(), &partial, IPC_HEADER_SIZE);
  it->second.ulLastPacketMs = readingMs;
  m_HeldBytes += head.ulDataLen;
  if (partial.ulDataLen < partial.ulTotalLen) return Action::kHeld;
  *pWhole = std::move(buffer);
  // Here ulDataLen equals ulTotalLen. The count is subtracted directly rather than through Erase,
  // which would read the header from the buffer just moved out.
  m_HeldBytes -= partial.ulTotalLen;
  m_Partials.erase(it);
  return Action::kWhole;
}

// The buffer's size is its room: it doubles when a chunk does not fit, up to
// the whole message, so a message of n packets moves O(log n) times.
bool MessageAssembly::Grow(WipedBuffer& buffer, const IPC_PACKET_HEADER& partial, uint32_t ulChunk) {
  const size_t needed = size_t{IPC_HEADER_SIZE} + partial.ulDataLen + ulChunk;
  if (needed <= buffer.Size()) return true;
  const size_t whole = size_t{IPC_HEADER_SIZE} + partial.ulTotalLen;
  // For example, with room H+100, 100 bytes arrived, a chunk of 50 and a total of 1000: needed is
  // H+150, doubling gives 2H+200, and the whole is H+1000, so the new size is 2H+200.
  return buffer.Resize(std::min(whole, std::max(needed, 2 * buffer.Size())));
}

bool MessageAssembly::HoldsMoving(uint64_t readingMs) const {
  for (const auto& entry : m_Partials)
    if (readingMs < entry.second.ulLastPacketMs + kStalledAfterMs) return true;
  return false;
}

void MessageAssembly::StartOver(uint32_t ulClientId) {
  const auto it = m_Partials.find(ulClientId);
  if (it != m_Partials.end()) Erase(it);
  m_Owed.erase(ulClientId);
}

// m_ulGiveUps is kept, so serials stay distinct across clears.
void MessageAssembly::Clear() {
  m_Partials.clear();
  m_HeldBytes = 0;
  m_Owed.clear();
  m_OwedOrder.clear();
}

bool MessageAssembly::Fits(size_t bytes, size_t queuedBytes) const {
  // The sum is taken in 64 bits.
  return uint64_t{queuedBytes} + m_HeldBytes + bytes <= kMaxHeldBytes;
}

bool MessageAssembly::MakeRoom(size_t bytes, uint32_t ulMover, uint64_t readingMs, size_t queuedBytes) {
  if (Fits(bytes, queuedBytes)) return true;
  std::vector<std::pair<uint64_t, uint32_t>> stalled;  // last packet, client
  for (const auto& [client, partial] : m_Partials) {
    // The readingMs >= last check keeps the unsigned subtraction from wrapping.
    if (client != ulMover && readingMs >= partial.ulLastPacketMs &&
        readingMs - partial.ulLastPacketMs >= kStalledAfterMs)
      stalled.emplace_back(partial.ulLastPacketMs, client);
  }
  // Pairs sort by the time of the last packet, oldest first, so the longest stalled message is
  // given up first.
  std::sort(stalled.begin(), stalled.end());
  for (const auto& entry : stalled) {
    // Each client in the stalled list is listed once, and only its own GiveUp removes it, so the
    // find always succeeds.
    GiveUp(m_Partials.find(entry.second), /*bOweAnswer=*/true);
    if (Fits(bytes, queuedBytes)) return true;
  }
  // Messages given up in the loop stay given up even when room still falls short.
  return false;
}

void MessageAssembly::GiveUp(std::map<uint32_t, Partial>::iterator it, bool bOweAnswer) {
  if (bOweAnswer) {
    const IPC_PACKET_HEADER head = HeaderOf(it->second.buffer);
    // The serial ties this debt to its entry in m_OwedOrder, so evicting an old entry cannot erase
    // a newer debt of the same client.
    const uint64_t serial = ++m_ulGiveUps;
    m_Owed[it->first] = Debt{head.ulSourceId, head.ulTotalLen, head.ulCode, serial};
    m_OwedOrder.emplace_back(it->first, serial);
    if (m_OwedOrder.size() > kMaxAnswersOwed) {
      const auto [client, oldest] = m_OwedOrder.front();
      m_OwedOrder.pop_front();
      const auto owed = m_Owed.find(client);
      if (owed != m_Owed.end() && owed->second.ulSerial == oldest) m_Owed.erase(owed);
    }
  }
  Erase(it);
}

void MessageAssembly::Erase(std::map<uint32_t, Partial>::iterator it) {
  m_HeldBytes -= HeaderOf(it->second.buffer).ulDataLen;
  m_Partials.erase(it);
}
