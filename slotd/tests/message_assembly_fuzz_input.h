// One fuzz input for the daemon's reassembly of messages of several
// packets: the choices of the message-assembly oracle's clients, taken
// from the bytes. Shared by the bounded fuzz test and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs MessageAssemblyOracle steps until the bytes are used up, each choice
// below n read from the next bytes (one byte for n up to 256, two up to
// 65536, four beyond), little-endian, modulo n; zeros once the bytes run
// out. A step chooses how far the reading clock moves, the room the queue
// leaves, which of the clients acts and how: its next packet, a new
// message (starting over) of a chosen size, a spoiler's packet under its
// id, or a pause. False, with the reason, when the assembly broke one of
// the oracle's rules.
bool RunMessageAssemblyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
