// The mechanisms of one token as the module offers them: the token's own
// list (its property 13) and the merged list of the software table and the
// token's list. The token's list decides what runs on the token; the merged
// list is what applications are shown.
#pragma once

#include <cstdint>
#include <map>

#include <p11-kit/pkcs11.h>

class CMechanismTable {
 public:
  // Flag mask that matches a mechanism listed with any flag.
  static constexpr CK_FLAGS ANY_FLAG = 0xFFFFFFFF;

  // Rebuilds both lists from the token's records (16 bytes each). A reply
  // that is not whole records is refused: false, and both lists stay as they
  // were. Until the first load both lists are empty.
  bool Load(const uint8_t* pRecords, uint32_t ulLength);
  void Clear();

  // The type is listed and its flags share a bit with the mask; a type listed
  // with flags 0 is never reported.
  bool IsTokenMechanism(CK_MECHANISM_TYPE type, CK_FLAGS mask) const;
  bool IsMechanismSupported(CK_MECHANISM_TYPE type, CK_FLAGS mask) const;

  // C_GetMechanismList on the merged list, in ascending type order.
  CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pTypes, CK_ULONG_PTR pulCount) const;
  // C_GetMechanismInfo on the merged list.
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) const;

 private:
  struct Limits {
    uint32_t ulMinKeySize;
    uint32_t ulMaxKeySize;
    uint32_t ulFlags;
  };
  using Map = std::map<uint32_t, Limits>;

  static bool Matches(const Map& map, CK_MECHANISM_TYPE type, CK_FLAGS mask);

  Map m_TokenMechs;
  Map m_AllMechs;
};
