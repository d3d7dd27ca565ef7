// One fuzz input for the module's reading of daemon replies: the command
// channel's reassembly of reply packets and the token access object's reads
// of what they carry (properties, PIN information, token identity, mechanism
// list, key reads, RSA and block-cipher output, random bytes, real-file and
// file-cache reads). A daemon in this process, kept for the whole run,
// answers every request from the input. Shared by the bounded fuzz test and
// the libFuzzer target.
//
// Layout: byte 0 gives the number of operations (modulo 9), one byte each,
// that follow (see the operation table in the source: the byte modulo 11
// chooses the operation, the rest its room or length). The remaining bytes
// answer the requests in the order they arrive, one answer each:
//   - a mode byte m; m % 4 == 0: a reply code byte, a 2-byte length (at
//     most 8192) and the data, sent in packets by the chunking rule;
//   - otherwise m % 4 packets, each a code byte, its offset, its total
//     length (4 bytes each), a 2-byte length (at most 4068) and its data.
// After the answer's packets the daemon always sends one packet out of
// order, so an exchange they leave open ends at once. A request after the
// last answer gets CMDR_FUNCTION_FAILED without data. Numbers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The process-mutex names the run uses; the caller removes them at its end.
std::vector<std::string> ReplyFuzzLocks();

// Runs the operations. False, with the reason, when the daemon in this
// process or the channel cannot start, a pass-through command's result or
// output differs from the reply its packets make (taken only in order, the
// first at offset 0, every next one where the last ended with the same
// total), or an operation reports more output than its room (the sanitizers
// see a write past it).
bool RunReplyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
