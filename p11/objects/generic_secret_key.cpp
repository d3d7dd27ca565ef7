/*
 * Builds a generic secret key from the secret-key template for the token's file-system version,
 * and refuses any change that would make it a token object.
 */
#include "p11/objects/generic_secret_key.h"

#include "p11/objects/attribute_templates.h"
#include "runtime/msg_log.h"

bool CGenericSKObj::InitObject() { return InitAttributes(SecretKeyTemplate(CKK_GENERIC_SECRET, GetFSType())); }

CK_RV CGenericSKObj::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (AsksForTokenObject(pTemplate, ulCount)) {
    MsgLogError("P11_IN", "a generic secret key cannot be a token object");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CObjectBase::ModifyObject(pTemplate, ulCount);
}
