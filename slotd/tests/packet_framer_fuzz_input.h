// One fuzz input for the daemon FIFO's framing: a script of writes into a
// FIFO and of reads by the framer. Shared by the bounded fuzz test and the
// libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the script the bytes encode, each operation chosen by one byte:
//   0: one write of raw bytes (a length byte, 255 followed by two more for
//      longer writes, then the bytes),
//   1: one framer step,
//   2: the framer reads until it has taken everything written, then one
//      genuine message is written and must come out whole, packet by packet,
//   3: one write of a packet that follows the chunking rule, of a message
//      that is never completed,
//   4: as 2, but the message is written racing with the framer, right after
//      one of its reads took the last byte written before.
// The first byte picks the packet limit; the script always ends with an
// operation 2. False, with the reason, when a packet came out that breaks
// the framing contract, the framer took bytes it had not counted, did not
// come to rest, or misframed the genuine message.
bool RunPacketFramerFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
