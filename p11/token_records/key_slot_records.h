// The files of a token that keeps RSA keys in its own key slots (one that
// lists CKM_RSA_PKCS_KEY_PAIR_GEN). Other processes and installations read
// them, so every byte here is fixed.
//
// Key slots 0 to 8 each hold an RSA key pair in two halves that are written
// separately: a public half (modulus and public exponent, readable) and a
// private half (its secret components, never readable). The module stores
// each RSA key object, public or private, as one record file on its volume
// (the private volume for a private key) and names it in that volume's
// key-slot index.
//
// The key-slot index: file KEY_SLOT_INDEX_FILE_ID of each volume, FAT8
// attribute 0, KEY_SLOT_INDEX_SIZE bytes. Bytes 0 to 8 are the token's own
// names of its key slots, written when the token is initialised and not read
// by the module. Byte KEY_SLOT_INDEX_ENTRIES + k is the file id (2 to 255)
// of the record of the key this volume holds in key slot k, 0 when it holds
// none there: the private volume's entry belongs to the slot's private half,
// the public volume's to its public half.
//
// A key's record: FAT8 attribute 0 (never listed among the object index
// files), the rows of the key's record list (the private or the public list
// of the object layer's RSA key) in list order, with no header:
//   - a variable-length attribute: its length N, 4 bytes little-endian, then
//     its N bytes;
//   - a fixed-length attribute of L bytes (booleans 1, dates 8): the value,
//     zero-filled to L;
//   - CKA_CONTAINER_NAME: 1 byte, the file id of the container's record on
//     the public volume (0 for a container without a record).
// Class, token and privacy flags, key type and the key material are not
// stored: the material stays in the key slot, and the public half is read
// back from it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t KEY_SLOT_COUNT = 9;
constexpr uint8_t KEY_SLOT_INDEX_FILE_ID = 1;
constexpr uint16_t KEY_SLOT_INDEX_SIZE = 18;
constexpr size_t KEY_SLOT_INDEX_ENTRIES = 9;
static_assert(KEY_SLOT_INDEX_ENTRIES + KEY_SLOT_COUNT == KEY_SLOT_INDEX_SIZE, "one entry per key slot at the end");

// Read-back room for a key slot's public half.
constexpr uint32_t KEY_SLOT_MODULUS_MAX = 256;
constexpr uint32_t KEY_SLOT_EXPONENT_MAX = 4;
