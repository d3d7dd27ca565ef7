/*
 * Builds a typed secret key from its key type's attribute template for the token's file-system
 * version, and rebuilds a stored one through the secret-key loading steps.
 */
#include "p11/objects/typed_secret_key.h"

#include "p11/objects/attribute_templates.h"

bool CTypedSecretKeyObj::InitObject() { return InitAttributes(SecretKeyTemplate(m_KeyType, GetFSType())); }

CK_RV CTypedSecretKeyObj::LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kSecretKeySteps);
}
