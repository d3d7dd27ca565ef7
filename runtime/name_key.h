#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace our_test_namespace {

// The System V key of a name: its CRC-32. A CRC-32 of 0 (the empty name) or
// 0xFFFFFFFF gives -1, which no process mutex accepts.
key_t StringToKey(const char* name);

// Of the names head + first + second, for every first and every second (the
// seconds all of one length), those whose StringToKey is one of `keys`,
// without the head. It takes a step per first and key rather than one per
// name: CRC-32 is linear in the bits of its text, so for tails of one
// length the CRC-32 of a text and a tail is a part that depends on the text
// alone XORed with a part that depends on the tail alone, and the tail that
// gives a key after a text can be looked up.
std::vector<std::string> NamesWithKeys(const std::string& head, const std::vector<std::string>& firsts,
                                       const std::vector<std::string>& seconds, const std::vector<key_t>& keys);

}  // namespace our_test_namespace
