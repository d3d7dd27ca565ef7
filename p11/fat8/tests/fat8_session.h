// What every FAT8 test does with a volume: the token access object's write
// and read brackets, reduced to the file system's own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CFAT8Volume;

// Creates the file when absent and gives it these bytes.
bool SaveFile(CFAT8Volume* pVolume, uint8_t ucFileId, uint8_t ucAttribute, const std::vector<uint8_t>& bytes);
// The whole file; false when it cannot be opened or read.
bool LoadFile(CFAT8Volume* pVolume, uint8_t ucFileId, std::vector<uint8_t>* pBytes);
// Bytes that tell files and versions apart.
std::vector<uint8_t> Pattern(uint8_t ucSeed, size_t size);
// Bytes of which no 8-byte run turns up by chance in another secret's.
std::vector<uint8_t> Secret(uint8_t ucSeed, size_t size);
// Whether the image holds an 8-byte run of the secret anywhere.
bool HoldsRunOf(const std::vector<uint8_t>& image, const std::vector<uint8_t>& secret);
