// The record of a changed token object that the object-change notifications
// (NOTIFY_OBJECT_MODIFIED, _CREATED, _DELETED) carry after the slot id. A
// process names the object so that the others can find it in their own
// object tables. Packed, host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct OBJ_CHANGE_INFO {
  // OBJ_CHANGE_KEY_SLOT for an RSA key kept in one of the token's key slots,
  // OBJ_CHANGE_FILE for any other token object.
  uint32_t ulOnTokenKey;
  // A key slot: its number (0 to OBJ_CHANGE_MAX_KEY_SLOT). Another object:
  // the file id of its first (index) file.
  uint8_t ucIdOrKeySlot;
  // A key slot: the file id of the key object's one file (0: none). Another
  // object: 0.
  uint8_t ucKeyFileId;
  // 1 when the object's files lie on the private volume, 0 on the public one.
  uint8_t ucPrivate;
};
#pragma pack(pop)

static_assert(sizeof(OBJ_CHANGE_INFO) == 7, "layout");
static_assert(offsetof(OBJ_CHANGE_INFO, ucIdOrKeySlot) == 4, "layout");
static_assert(offsetof(OBJ_CHANGE_INFO, ucPrivate) == 6, "layout");

constexpr uint32_t OBJ_CHANGE_FILE = 0;
constexpr uint32_t OBJ_CHANGE_KEY_SLOT = 1;
constexpr uint8_t OBJ_CHANGE_MAX_KEY_SLOT = 8;
// Object files have ids 2 to 255 (0 names the directory, 1 the key-slot
// index file).
constexpr uint8_t OBJ_CHANGE_MIN_FILE_ID = 2;
