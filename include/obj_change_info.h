// The record that names a changed token object in the object notifications
// a module process posts for the others (NOTIFY_OBJECT_MODIFIED, _CREATED and
// _DELETED): the payload is the slot id (4 bytes), then this record. Numbers
// in host order (little-endian here), as every module process of the machine
// reads them.
//
// Two kinds of object:
//   - an RSA key kept in a token key slot (key_slot_records.h): ulOnTokenKey
//     1, ucIdOrKeySlot its key slot (0 to 8), ucKeyFileId its record file;
//   - any other token object: ulOnTokenKey 0, ucIdOrKeySlot the file id of
//     its index file (2 to 255), ucKeyFileId 0.
// ucPrivate is 1 for an object of the private volume, else 0.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct OBJ_CHANGE_INFO {
  uint32_t ulOnTokenKey;
  uint8_t ucIdOrKeySlot;
  uint8_t ucKeyFileId;
  uint8_t ucPrivate;
};
#pragma pack(pop)

static_assert(sizeof(OBJ_CHANGE_INFO) == 7, "OBJ_CHANGE_INFO is 7 bytes");
static_assert(offsetof(OBJ_CHANGE_INFO, ucIdOrKeySlot) == 4, "key slot or index file at 4");
static_assert(offsetof(OBJ_CHANGE_INFO, ucKeyFileId) == 5, "key record file at 5");
static_assert(offsetof(OBJ_CHANGE_INFO, ucPrivate) == 6, "privacy at 6");
