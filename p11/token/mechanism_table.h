// The mechanisms of one token as the module offers them: the token's own
// list (its property 13) and the merged list of the software table and the
// token's list. The token's list decides what runs on the token; the merged
// list is what applications are shown, and it promises only operations the
// module serves: a client picks its mechanisms by these flags.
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
  //
  // The merged list holds every software mechanism with its own operation
  // flags, and the token's key-size limits and other flags (CKF_HW) where
  // the token lists it too; the token's operation flags add nothing to it.
  // Raw RSA is the exception that takes away: where the token lists
  // CKM_RSA_X_509 without CKF_SIGN or CKF_DECRYPT, the module refuses to
  // sign (with and without recovery) or decrypt with it (p11_session_sign.cpp,
  // cipher_operation.cpp). A mechanism only the token lists is merged with
  // the token's record, its operation flags cut to what the module runs on
  // the token: encryption and decryption in the SSF33 and SCB2 modes (a
  // CBC_PAD mode only where the token lists that cipher's CBC mode, which
  // runs it) and the generation of their keys. A mechanism left with no
  // operation flag is not in the merged list.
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
  static Map Merge(const Map& token);

  Map m_TokenMechs;
  Map m_AllMechs;
};
