// Replies of the slot list and slot information commands.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One entry of the CMD_GET_SLOT_LIST reply (an array in ascending slot id).
struct SLOT_LIST_ENTRY {
  uint32_t ulSlotId;
  uint8_t ucTokenPresent;  // 1 when a token is bound to the slot
};

// Reply of CMD_GET_SLOT_INFO: the fields of a PKCS#11 slot information record
// with 32-bit flags. The module converts it field by field to CK_SLOT_INFO.
struct SLOT_INFO_WIRE {
  uint8_t slotDescription[64];  // blank padded, no terminator
  uint8_t manufacturerID[32];   // blank padded, no terminator
  uint32_t flags;               // CKF_TOKEN_PRESENT 1, CKF_REMOVABLE_DEVICE 2, CKF_HW_SLOT 4
  uint8_t hardwareVersionMajor;
  uint8_t hardwareVersionMinor;
  uint8_t firmwareVersionMajor;
  uint8_t firmwareVersionMinor;
};

#pragma pack(pop)

static_assert(sizeof(SLOT_LIST_ENTRY) == 5, "slot list entry is 5 packed bytes");
static_assert(sizeof(SLOT_INFO_WIRE) == 104, "slot information record is 104 bytes");
static_assert(offsetof(SLOT_INFO_WIRE, manufacturerID) == 64, "layout");
static_assert(offsetof(SLOT_INFO_WIRE, flags) == 96, "layout");
static_assert(offsetof(SLOT_INFO_WIRE, hardwareVersionMajor) == 100, "layout");
