// The slot's key and cryptography commands. A request whose length or key
// type does not fit is answered CMDR_BAD_LENGTH.
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "slotd/slot.h"

// Both key indexes come from the request; the public key carries only the requested modulus size
// and exponent length, with no buffers for the driver to fill, and only the result code is
// replied.
uint32_t qvCSlot::cmdGenKeyPair() {
  GEN_KEY_PAIR_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request || !ReadHead(&request)) return SetResult(CMDR_BAD_LENGTH);
  if (uint32_t rv = IsCardPresent()) return rv;
  const _TSP_KEY_PAIR_INDEX index{request.ucPubKeyIndex, request.ucPrvKeyIndex};
  _TSP_PUBLIC_KEY key{request.ulModulusBits, request.ulExponentLen, nullptr, nullptr};
  return Reply(m_Tsp.GenKeyPair(index, &key));
}

// Dispatches on the header's key type: for the two RSA types, the helpers below read the rest of
// the payload themselves.
uint32_t qvCSlot::cmdWriteKey() {
  if (uint32_t rv = IsCardPresent()) return rv;
  WRITE_KEY_REQUEST head;
  if (!ReadHead(&head)) return SetResult(CMDR_BAD_LENGTH);
  if (head.ulKeyType == KEY_TYPE_RSA_PRIVATE) return WritePrivateKey(head.ulKeyIndex);
  if (head.ulKeyType == KEY_TYPE_RSA_PUBLIC) return WritePublicKey(head.ulKeyIndex);
  // Other key types go to the driver as they are.
  return Reply(m_Tsp.WriteKey(head.ulKeyIndex, head.ulKeyType, m_pCurPayload + sizeof head));
}

uint32_t qvCSlot::WritePublicKey(uint32_t ulKeyIndex) {
  // Payload layout: WRITE_KEY_REQUEST, then WRITE_PUBLIC_KEY_LENGTHS, then the modulus followed
  // directly by the exponent; at least one byte must follow the two headers.
  constexpr size_t kHead = sizeof(WRITE_KEY_REQUEST) + sizeof(WRITE_PUBLIC_KEY_LENGTHS);
  WRITE_PUBLIC_KEY_LENGTHS lengths;
  if (m_ulCurPayloadLen <= kHead) return SetResult(CMDR_BAD_LENGTH);
  std::memcpy(&lengths, m_pCurPayload + sizeof(WRITE_KEY_REQUEST), sizeof lengths);
  // Summed in 64 bits so the lengths cannot wrap: ulNLen 0xFFFFFFFF plus ulELen 2 gives
  // 0x100000001, not 1. A 256-byte modulus and a 3-byte exponent need exactly kHead + 259 bytes.
  if (uint64_t{lengths.ulNLen} + lengths.ulELen != m_ulCurPayloadLen - kHead)
    return SetResult(CMDR_BAD_LENGTH);
  WipedBuffer modulus, exponent;
  if (!modulus.Allocate(lengths.ulNLen) || !exponent.Allocate(lengths.ulELen))
    return SetResult(CMDR_HOST_MEMORY);
  const uint8_t* pParts = m_pCurPayload + kHead;
  if (lengths.ulNLen != 0) std::memcpy(modulus.Data(), pParts, lengths.ulNLen);
  if (lengths.ulELen != 0) std::memcpy(exponent.Data(), pParts + lengths.ulNLen, lengths.ulELen);
  const _TSP_PUBLIC_KEY key{lengths.ulNLen, lengths.ulELen, modulus.Data(), exponent.Data()};
  return Reply(m_Tsp.WriteKey(ulKeyIndex, TSP_KEY_TYPE_RSA_PUBLIC, &key));
}

uint32_t qvCSlot::WritePrivateKey(uint32_t ulKeyIndex) {
  // Same layout as the public key, except that the lengths block gives one length per private
  // component, in the order the components follow in the payload.
  constexpr size_t kHead = sizeof(WRITE_KEY_REQUEST) + sizeof(WRITE_PRIVATE_KEY_LENGTHS);
  WRITE_PRIVATE_KEY_LENGTHS lengths;
  if (m_ulCurPayloadLen <= kHead) return SetResult(CMDR_BAD_LENGTH);
  std::memcpy(&lengths, m_pCurPayload + sizeof(WRITE_KEY_REQUEST), sizeof lengths);
  // 64-bit total for the same reason as the public key, so the components' 32-bit lengths cannot
  // wrap before the payload check.
  uint64_t total = 0;
  for (uint32_t length : lengths.ulComponentLen) total += length;
  if (total != m_ulCurPayloadLen - kHead) return SetResult(CMDR_BAD_LENGTH);
  // Each component in a buffer of its own, wiped when the command ends.
  WipedBuffer components[TSP_PRV_COMPONENT_COUNT];
  _TSP_PRIVATE_KEY key{};
  const uint8_t* pNext = m_pCurPayload + kHead;
  // pNext walks the payload one component at a time; because the total matched, the last component
  // ends exactly at the payload's end.
  for (uint32_t i = 0; i < TSP_PRV_COMPONENT_COUNT; ++i) {
    const uint32_t length = lengths.ulComponentLen[i];
    if (!components[i].Allocate(length)) return SetResult(CMDR_HOST_MEMORY);
    if (length != 0) std::memcpy(components[i].Data(), pNext, length);
    key.ulComponentLen[i] = length;
    key.pComponent[i] = components[i].Data();
    pNext += length;
  }
  return Reply(m_Tsp.WriteKey(ulKeyIndex, TSP_KEY_TYPE_RSA_PRIVATE, &key));
}

uint32_t qvCSlot::cmdReadKey() {
  READ_KEY_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request || !ReadHead(&request) ||
      request.ulKeyType != KEY_TYPE_RSA_PUBLIC || request.ulNCapacity > kMaxKeyPartLength ||
      request.ulECapacity > kMaxKeyPartLength)
    return SetResult(CMDR_BAD_LENGTH);
  if (uint32_t rv = IsCardPresent()) return rv;
  // The module's buffers: never null, so the driver's size query is not used.
  WipedBuffer modulus, exponent;
  // One byte beyond each capacity, so a capacity of 0 still asks for a one-byte buffer.
  if (!modulus.Allocate(request.ulNCapacity + 1) || !exponent.Allocate(request.ulECapacity + 1))
    return SetResult(CMDR_HOST_MEMORY);
  _TSP_PUBLIC_KEY key{request.ulNCapacity, request.ulECapacity, modulus.Data(), exponent.Data()};
  const uint32_t rv = MapTspResult(m_Tsp.ReadKey(request.ulKeyIndex, KEY_TYPE_RSA_PUBLIC, &key));
  if (rv != CMDR_OK) return SetResult(rv);
  // The driver's lengths are clamped to the client's capacities, so the copies below stay inside
  // the module's buffers; ulNLen 300 with capacity 256 replies 256 modulus bytes.
  READ_KEY_REPLY head{std::min(key.ulNLen, request.ulNCapacity),
                      std::min(key.ulELen, request.ulECapacity)};
  WipedBuffer reply;
  // Reply layout: READ_KEY_REPLY, then the modulus bytes, then the exponent bytes.
  if (!reply.Allocate(sizeof head + head.ulNLen + head.ulELen)) return SetResult(CMDR_HOST_MEMORY);
  std::memcpy(reply.Data(), &head, sizeof head);
  std::memcpy(reply.Data() + sizeof head, modulus.Data(), head.ulNLen);
  std::memcpy(reply.Data() + sizeof head + head.ulNLen, exponent.Data(), head.ulELen);
  return SetResult(CMDR_OK, reply.Data(), static_cast<uint32_t>(reply.Size()));
}

// One body serves every qvCTsp member with this signature; the payload is a KEY_OP_REQUEST
// followed by exactly ulDataLen input bytes.
uint32_t qvCSlot::cmdKeyOperation(TSP_RESULT (qvCTsp::*operation)(uint32_t, uint32_t,
                                                                   const uint8_t*, uint32_t,
                                                                   uint8_t*, uint32_t*)) {
  KEY_OP_REQUEST head;
  if (m_ulCurPayloadLen <= sizeof head || !ReadHead(&head) ||
      head.ulDataLen != m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_BAD_LENGTH);
  if (uint32_t rv = IsCardPresent()) return rv;
  const uint8_t* pData = m_pCurPayload + sizeof head;
  // TwoCall supplies the output buffer and length through the lambda, which captures the request
  // by reference and runs the chosen member on m_Tsp.
  return TwoCall(
      [&](uint8_t* pOut, uint32_t* pulLen) {
        return (m_Tsp.*operation)(head.ucKeyIndex, head.ulType, pData, head.ulDataLen, pOut, pulLen);
      },
      /*bStopAtZero=*/false);
}

uint32_t qvCSlot::cmdVerify() {
  VERIFY_REQUEST head;
  // At least two bytes must follow the header, and the two block lengths, summed in 64 bits, must
  // account for all of them; block 1 comes first in the payload.
  if (m_ulCurPayloadLen <= sizeof head + 1 || !ReadHead(&head) ||
      uint64_t{head.ulLen1} + head.ulLen2 != m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_BAD_LENGTH);
  if (uint32_t rv = IsCardPresent()) return rv;
  const uint8_t* pBlock1 = m_pCurPayload + sizeof head;
  const uint8_t* pBlock2 = pBlock1 + head.ulLen1;
  // The driver takes the second block first.
  return Reply(m_Tsp.Verify(head.ucKeyIndex, head.ulType, pBlock2, head.ulLen2, pBlock1, head.ulLen1));
}

uint32_t qvCSlot::cmdGenRandom() {
  GEN_RANDOM_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request || !ReadHead(&request)) return SetResult(CMDR_BAD_LENGTH);
  // No client takes a longer reply; the daemon does not hold one for it.
  if (request.ulLength > IPC_MAX_MESSAGE_LEN) return SetResult(CMDR_BAD_LENGTH);
  if (uint32_t rv = IsCardPresent()) return rv;
  WipedBuffer data;
  if (!data.Allocate(request.ulLength)) return SetResult(CMDR_HOST_MEMORY);
  uint32_t ulLen = request.ulLength;
  const TSP_RESULT result = m_Tsp.GenRandom(&ulLen, data.Data());
  if (result != TSPR_OK) return SetResult(MapTspResult(result));
  // A driver that returns fewer bytes than asked fails the command with CMDR_RANDOM_LENGTH rather
  // than replying a short block.
  if (ulLen != request.ulLength) return SetResult(CMDR_RANDOM_LENGTH);
  return SetResult(CMDR_OK, data.Data(), request.ulLength);
}
