// The files a PKCS#11 token object and a key container are stored in on the
// token's FAT8 volumes. Other processes and other installations read them,
// so every byte here is fixed; multi-byte numbers are written and read one
// byte at a time, never through a CK_ULONG.
//
// Object part files. An object's attributes fall into parts 0 to 4 (its
// class's attribute template says which); part p is one file holding that
// part's attributes in template order, with no header:
//   - a 32-bit-valued attribute (CKA_CLASS, CKA_KEY_TYPE, ...): 4 bytes,
//     little-endian, 4 zero bytes when it is empty;
//   - any other fixed-length attribute of L bytes (booleans 1, dates 8): the
//     value, zero-filled to L;
//   - a variable-length attribute: its length N, 4 bytes little-endian, then
//     its N bytes;
//   - CKA_CONTAINER_NAME: 1 byte, the file id of the container's record on
//     the public volume.
// The part-0 file (FAT8 attribute 2, the object index file) continues after
// its attributes with the file ids of all the object's parts, one byte each
// in part order, its own id first. The other parts carry FAT8 attribute 1.
//
// Container records (FAT8 attribute 3, public volume only): the name's
// length N including its terminating NUL, 2 bytes big-endian; the name and
// its NUL; one byte of reference count (255: references are not counted).
#pragma once

#include <cstdint>

constexpr uint32_t OBJ_FILE_ULONG_SIZE = 4;
constexpr uint32_t OBJ_FILE_LENGTH_SIZE = 4;
constexpr uint32_t OBJ_FILE_CONTAINER_SIZE = 1;
// A FAT8 file is at most this long.
constexpr uint32_t OBJ_FILE_MAX_SIZE = 0xFFFF;
// An object has at most this many part files.
constexpr uint32_t OBJ_MAX_PART_FILES = 10;

constexpr uint32_t CONTAINER_RECORD_NAME_OFFSET = 2;
// Names of 1 to 260 characters; a record is the name's N bytes and 3 more.
constexpr uint32_t CONTAINER_NAME_MAX = 260;
constexpr uint32_t CONTAINER_RECORD_MAX_SIZE = CONTAINER_RECORD_NAME_OFFSET + CONTAINER_NAME_MAX + 1 + 1;
constexpr uint8_t CONTAINER_REFS_NOT_COUNTED = 255;

inline void PutU32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
