#include "runtime/name_key.h"

#include <cstdint>
#include <unordered_map>

#include "runtime/crc32.h"

namespace our_test_namespace {

namespace {

// NamesWithKeys's filter of tail parts: one bit for each value of their low
// kFilterBits bits (128 KB).
constexpr unsigned kFilterBits = 20;
constexpr uint32_t kFilterMask = (uint32_t{1} << kFilterBits) - 1;

const CCRC32& Crc32() {
  static const CCRC32* const crc32 = new CCRC32;
  return *crc32;
}

}  // namespace

key_t StringToKey(const char* name) {
  const uint32_t crc = Crc32().GetCRC32(name);
  return crc == 0 || crc == 0xFFFFFFFF ? -1 : static_cast<key_t>(crc);
}

std::vector<std::string> NamesWithKeys(const std::string& head, const std::vector<std::string>& firsts,
                                       const std::vector<std::string>& seconds, const std::vector<key_t>& keys) {
  std::vector<std::string> names;
  if (seconds.empty() || keys.empty()) return names;
  const CCRC32& crc = Crc32();
  const size_t length = seconds.front().size();
  const std::string zeros(length, '\0');
  // For a tail of `length` bytes: Extend(c, tail) == Extend(c, zeros) ^
  // TailPart(tail), where TailPart(tail) == Extend(0, tail) ^ Extend(0, zeros).
  const uint32_t zerosAfterEmpty = crc.Extend(0, zeros.data(), length);
  std::unordered_multimap<uint32_t, const std::string*> byTailPart;
  // The tail parts there are, by their low bits: most keys meet none, and a
  // bit is looked at far faster than the map (there are firsts times keys).
  std::vector<uint64_t> someTailPart(size_t{1} << (kFilterBits - 6), 0);
  for (const std::string& second : seconds) {
    if (second.size() != length) continue;
    const uint32_t part = crc.Extend(0, second.data(), length) ^ zerosAfterEmpty;
    byTailPart.emplace(part, &second);
    someTailPart[(part & kFilterMask) >> 6] |= uint64_t{1} << (part & 63);
  }
  for (const std::string& first : firsts) {
    const std::string front = head + first;
    const uint32_t frontPart = crc.Extend(crc.GetCRC32(front.c_str()), zeros.data(), length);
    for (const key_t key : keys) {
      const uint32_t part = static_cast<uint32_t>(key) ^ frontPart;
      if ((someTailPart[(part & kFilterMask) >> 6] >> (part & 63) & 1) == 0) continue;
      const auto [from, to] = byTailPart.equal_range(part);
      for (auto it = from; it != to; ++it) {
        if (StringToKey((front + *it->second).c_str()) == key) names.push_back(first + *it->second);
      }
    }
  }
  return names;
}

}  // namespace our_test_namespace
