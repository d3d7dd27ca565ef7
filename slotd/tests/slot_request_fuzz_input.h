// One fuzz input for the daemon's reading of client requests: a script of
// whole requests run by a slot bound to the recording fake driver. Shared by
// the bounded fuzz test and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Byte 0 is the length of what the fake driver answers to the entries that
// decide their output size; then requests follow while bytes last, each as
// a command byte (an index into every slot command and an unknown one), a
// 2-byte little-endian payload length and the payload (cut at the end of the
// input). Each runs as the slot's worker runs a request, the payload in a
// buffer of exactly its length, so that the sanitizers see any read past it
// (the fake driver copies every byte argument it is given). False, with the
// reason, only when the fake driver cannot be loaded.
bool RunSlotRequestFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
