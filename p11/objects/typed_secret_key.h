// A secret key of one key type that is stored on the token like any object
// and read back with the secret-key loader: every secret-key class but the
// generic one (generic_secret_key.h).
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/key_object.h"

class CTypedSecretKeyObj : public CSecretKeyObj {
 public:
  CK_KEY_TYPE GetKeyType() const { return m_KeyType; }
  // The key type's template for the token's file-system version; false,
  // logged, on a version the key type cannot be laid out on.
  bool InitObject() override;
  // Rebuilds the key from its index file: the part-2 file must be readable
  // and is decoded, part 1 is read now, parts 3 and 4 (usage flags, value)
  // on first use. CKR_GENERAL_ERROR on any failure.
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);

 protected:
  explicit CTypedSecretKeyObj(CK_KEY_TYPE keyType) : m_KeyType(keyType) {}

 private:
  CK_KEY_TYPE m_KeyType;
};
