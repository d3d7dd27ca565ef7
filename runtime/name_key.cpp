/*
 * Derives System V keys from names by CRC-32 and searches combinations of name parts for those
 * whose keys are in a given set. One CCRC32 instance is created on first use, never freed, and
 * shared by both functions.
 */
#include "runtime/name_key.h"

#include <cstdint>
#include <unordered_set>

#include "runtime/crc32.h"

namespace our_test_namespace {

namespace {

const CCRC32& Crc32() {
  static const CCRC32* const crc32 = new CCRC32;
  return *crc32;
}

}  // namespace

key_t StringToKey(const char* name) {
  const uint32_t crc = Crc32().GetCRC32(name);
  // 0 and 0xFFFFFFFF map to -1, the invalid key.
  return crc == 0 || crc == 0xFFFFFFFF ? -1 : static_cast<key_t>(crc);
}

std::vector<std::string> NamesWithKeys(const std::string& head, const std::vector<std::string>& firsts,
                                       const std::vector<std::string>& seconds, const std::vector<key_t>& keys) {
  std::vector<std::string> names;
  const std::unordered_set<key_t> wanted(keys.begin(), keys.end());
  // An empty key list skips every CRC computation.
  if (wanted.empty()) return names;
  const CCRC32& crc = Crc32();
  for (const std::string& first : firsts) {
    // Each name's CRC-32 goes on from that of its head and first part.
    const uint32_t front = crc.GetCRC32((head + first).c_str());
    for (const std::string& second : seconds) {
      const uint32_t whole = crc.Extend(front, second.data(), second.size());
      // The same two CRC values are excluded here as in StringToKey, so matches agree with the
      // keys it returns.
      if (whole != 0 && whole != 0xFFFFFFFF && wanted.count(static_cast<key_t>(whole)) != 0)
        names.push_back(first + second);
    }
  }
  return names;
}

}  // namespace our_test_namespace
