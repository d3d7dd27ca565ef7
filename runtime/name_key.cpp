#include "runtime/name_key.h"

#include "runtime/crc32.h"

namespace our_test_namespace {

key_t StringToKey(const char* name) {
  static const CCRC32* const crc32 = new CCRC32;
  const uint32_t crc = crc32->GetCRC32(name);
  if (crc == 0 || crc == 0xFFFFFFFF) return -1;
  return static_cast<key_t>(crc);
}

}  // namespace our_test_namespace
