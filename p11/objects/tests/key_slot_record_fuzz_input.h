// One fuzz input for the records of RSA keys in token key slots: a volume's
// key-slot index and record files, read as a slot reads them. Shared by the
// bounded fuzz test and the libFuzzer target.
//
// Layout: byte 0 chooses the file-system version (bits 0-1: 0x02020354,
// 0x02030001, 0x02030002, or the unknown version 1) and the volume's privacy
// (bit 2); then files follow, each as its id, a 2-byte little-endian length
// and that many bytes (cut at the end of the input). File 1 is the key-slot
// index. The token holds the containers "alpha" (record 5) and "beta"
// (record 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the index and loads the key each entry names, reading the attributes
// its record holds. False, with the reason, when a file other than the index and
// the named records was read, anything was written or deleted, or a key
// loaded with a container the token does not hold.
bool RunKeySlotRecordFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
