// One fuzz input: the files of a token object as a slot finds them on a
// volume, loaded, read, changed, saved and loaded again. Shared by the
// bounded fuzz test and the libFuzzer target.
//
// Layout: byte 0 chooses the file-system version (bits 0-1: 0x02020354,
// 0x02030001, 0x02030002, or the unknown version 1) and the object class
// (bits 2-4: data object, certificate, DES key, three-key triple-DES key,
// RSA private key, RSA public key, DSA private key, RC2 key); byte 1 is the index file's id; then files follow, each as its id,
// a 2-byte little-endian length and that many bytes (cut at the end of the
// input). The token holds the containers "alpha" (record 5) and "beta"
// (record 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p11/objects/tests/memory_object_storage.h"

// False, with the reason, when the object's file list came out invalid, a
// file outside it was read, written or deleted, or the object saved and
// loaded again differs from what was saved. *pbLoaded (when given) tells
// whether the object loaded.
bool RunObjectFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy, bool* pbLoaded = nullptr);

// An input in that layout from the files of a storage.
std::vector<uint8_t> MakeObjectFuzzInput(uint8_t ucSelector, uint8_t ucIndexFileId,
                                         const CMemoryObjectStorage& storage);
