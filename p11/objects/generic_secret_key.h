// A generic secret key (CKK_GENERIC_SECRET), made only by key derivation:
// the value of a Diffie-Hellman shared secret, with no cipher of its own.
// It is never read back from a token, so it is a session object only.
#pragma once

#include <p11-kit/pkcs11.h>

#include "p11/objects/key_object.h"

class CGenericSKObj : public CSecretKeyObj {
 public:
  // The generic secret-key template for the token's file-system version.
  bool InitObject() override;
  // As CObjectBase::ModifyObject, but a template that asks for CKA_TOKEN
  // true gives CKR_TEMPLATE_INCONSISTENT.
  CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
};
