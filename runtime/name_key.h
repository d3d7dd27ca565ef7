#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace our_test_namespace {

// The System V key of a name: its CRC-32. A CRC-32 of 0 (the empty name) or
// 0xFFFFFFFF gives -1, which no process mutex accepts.
key_t StringToKey(const char* name);

// StringToKey of names built piece by piece, for many names that begin
// alike: each piece extends the CRC-32 of the pieces before it, which are not
// gone over again. NameKeyBuilder("ab").Then("c").Key() == StringToKey("abc").
class NameKeyBuilder {
 public:
  explicit NameKeyBuilder(const char* head);
  NameKeyBuilder Then(const char* piece) const;
  key_t Key() const;

 private:
  struct FromCrc {};
  NameKeyBuilder(FromCrc, uint32_t crc) : m_crc(crc) {}

  uint32_t m_crc;
};

}  // namespace our_test_namespace
