#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace our_test_namespace {

// The System V key of a name: its CRC-32. A CRC-32 of 0 (the empty name) or
// 0xFFFFFFFF gives -1, which no process mutex accepts.
key_t StringToKey(const char* name);

// Of the names head + first + second, for every first and every second,
// those whose StringToKey is one of `keys`, without the head; each name
// once. A name's key goes on from that of head + first, so the head and
// each first are gone over once, not once per second.
std::vector<std::string> NamesWithKeys(const std::string& head, const std::vector<std::string>& firsts,
                                       const std::vector<std::string>& seconds, const std::vector<key_t>& keys);

}  // namespace our_test_namespace
