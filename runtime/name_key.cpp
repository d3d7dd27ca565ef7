#include "runtime/name_key.h"

#include "runtime/crc32.h"

namespace our_test_namespace {

namespace {

const CCRC32& Crc32() {
  static const CCRC32* const crc32 = new CCRC32;
  return *crc32;
}

key_t KeyOfCrc(uint32_t crc) { return crc == 0 || crc == 0xFFFFFFFF ? -1 : static_cast<key_t>(crc); }

}  // namespace

key_t StringToKey(const char* name) { return KeyOfCrc(Crc32().GetCRC32(name)); }

NameKeyBuilder::NameKeyBuilder(const char* head) : m_crc(Crc32().GetCRC32(head)) {}

NameKeyBuilder NameKeyBuilder::Then(const char* piece) const { return {FromCrc{}, Crc32().Extend(m_crc, piece)}; }

key_t NameKeyBuilder::Key() const { return KeyOfCrc(m_crc); }

}  // namespace our_test_namespace
