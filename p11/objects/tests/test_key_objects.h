// Key objects for the object layer's tests, built on the key templates and
// the shared loader as the key classes are: a secret key of any key type,
// and either half of an RSA, DSA or Diffie-Hellman key pair.
#pragma once

#include <p11-kit/pkcs11.h>

#include "p11/objects/attribute_templates.h"
#include "p11/objects/key_object.h"

class CTestSecretKey : public CSecretKeyObj {
 public:
  explicit CTestSecretKey(CK_KEY_TYPE keyType) : m_KeyType(keyType) {}
  bool InitObject() override { return InitAttributes(SecretKeyTemplate(m_KeyType, GetFSType())); }
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
    return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kSecretKeySteps);
  }

 private:
  CK_KEY_TYPE m_KeyType;
};

class CTestAsymKey : public CAsymKeyObj {
 public:
  CTestAsymKey(CK_KEY_TYPE keyType, bool bPrivate) : CAsymKeyObj(bPrivate), m_KeyType(keyType) {}
  bool InitObject() override {
    switch (m_KeyType) {
      case CKK_RSA: return InitAttributes(RsaKeyTemplate(IsPrivateKey(), GetFSType()));
      case CKK_DSA: return InitAttributes(DsaKeyTemplate(IsPrivateKey()));
      default: return InitAttributes(DhKeyTemplate(IsPrivateKey()));
    }
  }
  // ulEagerParts: parts read at once after part 1 (bit p for part p).
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength,
                        uint32_t ulEagerParts = 0) {
    return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kAsymKeySteps, ulEagerParts);
  }

 private:
  CK_KEY_TYPE m_KeyType;
};
