// Which counts of the token's state (TOKEN_STATE_COUNTS) a slot command
// moves: the daemon counts each command it runs by it, and a client counts
// the commands it sent by the same rule, so that a count that moved by more
// than the client's own tells of another's command. A request too short for
// its head counts everywhere its command could: nothing of it is trusted.
#pragma once

#include <cstdint>
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"

struct TokenStateTouch {
  bool bLabelOrPinState = false;
  bool bUserPin = false;
  bool bSOPin = false;
  // Bit k: RSA key slot k.
  uint32_t ulKeySlots = 0;

  bool Any() const { return bLabelOrPinState || bUserPin || bSOPin || ulKeySlots != 0; }
};

namespace token_state_touch_detail {

// PIN types of CMD_CHANGE_PIN: the user's, the SO's, and the user's unblocked
// with the SO PIN.
constexpr uint32_t kUserPin = 0;
constexpr uint32_t kSOPin = 1;
constexpr uint32_t kUnblockUserPin = 2;

inline uint32_t KeySlotBit(uint32_t ulIndex) { return ulIndex < TOKEN_STAMP_KEY_SLOTS ? 1u << ulIndex : 0u; }

template <typename Head>
bool ReadHead(const uint8_t* pPayload, uint32_t ulLength, Head* pHead) {
  if (pPayload == nullptr || ulLength < sizeof(Head)) return false;
  std::memcpy(pHead, pPayload, sizeof(Head));
  return true;
}

}  // namespace token_state_touch_detail

inline TokenStateTouch TokenStateTouchedBy(uint32_t ulCode, const uint8_t* pPayload, uint32_t ulLength) {
  using namespace token_state_touch_detail;
  TokenStateTouch touch;
  switch (ulCode) {
    case CMD_VERIFY_PIN:
    case CMD_SET_PROPERTY: touch.bLabelOrPinState = true; break;
    case CMD_CHANGE_PIN: {
      touch.bLabelOrPinState = true;
      PIN_CHANGE_REQUEST head{};
      const bool bRead = ReadHead(pPayload, ulLength, &head);
      touch.bUserPin = !bRead || head.ulPinType != kSOPin;
      touch.bSOPin = !bRead || (head.ulPinType != kUserPin && head.ulPinType != kUnblockUserPin);
      break;
    }
    case CMD_INIT_PIN:
      touch.bLabelOrPinState = true;
      touch.bUserPin = true;
      break;
    case CMD_GEN_KEY_PAIR: {
      GEN_KEY_PAIR_REQUEST head{};
      touch.ulKeySlots = ReadHead(pPayload, ulLength, &head)
                             ? KeySlotBit(head.ucPubKeyIndex) | KeySlotBit(head.ucPrvKeyIndex)
                             : TOKEN_STAMP_ALL_KEY_SLOTS;
      break;
    }
    case CMD_WRITE_KEY: {
      WRITE_KEY_REQUEST head{};
      touch.ulKeySlots =
          ReadHead(pPayload, ulLength, &head) ? KeySlotBit(head.ulKeyIndex) : TOKEN_STAMP_ALL_KEY_SLOTS;
      break;
    }
    case CMD_INIT_TOKEN_PRI:
    case CMD_DIRECT_COMMAND:
    case CMD_EXTRA_COMMAND:
      touch.bLabelOrPinState = touch.bUserPin = touch.bSOPin = true;
      touch.ulKeySlots = TOKEN_STAMP_ALL_KEY_SLOTS;
      break;
    default: break;
  }
  return touch;
}

// The counts after one more command that touched them.
inline void CountTouch(TOKEN_STATE_COUNTS* pCounts, const TokenStateTouch& touch) {
  if (touch.bLabelOrPinState) ++pCounts->ulLabelOrPinState;
  if (touch.bUserPin) ++pCounts->ulUserPinChanges;
  if (touch.bSOPin) ++pCounts->ulSOPinChanges;
  for (uint32_t k = 0; k < TOKEN_STAMP_KEY_SLOTS; ++k)
    if ((touch.ulKeySlots >> k) & 1u) ++pCounts->ulKeySlotChanges[k];
}
