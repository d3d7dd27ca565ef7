/*
 * Builds and checks the new key object from the template before computing anything, so a refused
 * template or session costs no Diffie-Hellman derivation. Only then is the base key looked up and
 * the shared secret computed into a buffer wiped at the end of the call. The secret's leading
 * bytes become the key's value before the key is registered in the slot.
 */
#include "p11/session/key_derivation.h"

#include <memory>

#include "p11/objects/new_secret_keys.h"
#include "p11/objects/application_template.h"
#include "p11/objects/call_stages.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "runtime/wiped_buffer.h"

namespace {

// The kind of key the template asks for.
CK_RV KindOfTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const SecretKeyKind** ppKind) {
  // A missing, unreadable or non-derivable CKA_KEY_TYPE all give CKR_TEMPLATE_INCOMPLETE, and
  // *ppKind stays null then.
  const CK_ATTRIBUTE* pEntry = nullptr;
  CK_ULONG ulValue = 0;
  if (FindAttrInTemplate(pTemplate, ulCount, CKA_KEY_TYPE, &pEntry) != CKR_OK ||
      ULongOfAttribute(*pEntry, &ulValue) != CKR_OK || (*ppKind = DerivableSecretKeyKind(ulValue)) == nullptr)
    return CKR_TEMPLATE_INCOMPLETE;
  // CKA_CLASS is optional: only one that is present and is not CKO_SECRET_KEY is refused.
  if (FindAttrInTemplate(pTemplate, ulCount, CKA_CLASS, &pEntry) == CKR_OK &&
      (ULongOfAttribute(*pEntry, &ulValue) != CKR_OK || ulValue != CKO_SECRET_KEY))
    return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

}  // namespace

CK_RV DeriveDhSecretKey(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                        CK_OBJECT_HANDLE hBaseKey, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE* phKey) {
  const CCardChange change(slot.GetTokenPtr());
  const CK_SESSION_HANDLE hSession = session.GetHandle();
  const SecretKeyKind* pKind = nullptr;
  CK_ULONG ulValueLen = 0;
  CK_RV rv = KindOfTemplate(pTemplate, ulCount, &pKind);
  // A zero ulValueLen here leaves the length to the secret, as the check below shows.
  if (rv != CKR_OK || (rv = RequestedValueLength(*pKind, pTemplate, ulCount, &ulValueLen)) != CKR_OK) return rv;

  std::unique_ptr<CSecretKeyObj> key = NewKeyOf(*pKind);
  key->SetObjName("generic secret key");
  key->SetSessionHandle(hSession);
  key->SetToken(slot.GetObjectStorage());
  if (!key->InitObject()) return CKR_TEMPLATE_INCONSISTENT;
  if ((rv = key->ModifyObject(pTemplate, ulCount)) != CKR_OK) return rv;
  const bool bTokenObject = key->IsTokenObj();
  if (bTokenObject && !session.IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (key->IsPrivateObj() && !slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

  CObjectBase* pBase = slot.ObjectForApplication(hBaseKey);
  if (pBase == nullptr) return CKR_KEY_HANDLE_INVALID;
  WipedBuffer secret;
  rv = CDHObject::DeriveKey(pBase, slot.IsUserLoggedIn(), static_cast<const uint8_t*>(mechanism.pParameter),
                            mechanism.ulParameterLen, secret);
  if (rv != CKR_OK) return rv;
  // For example, a 16-byte secret with no requested length gives a 16-byte value, unless the
  // kind's nonzero maximum is smaller.
  if (ulValueLen == 0) {
    ulValueLen = secret.Size();
    if (pKind->ulMaxLength != 0 && ulValueLen > pKind->ulMaxLength) return CKR_TEMPLATE_INCONSISTENT;
  }
  // A requested 24 bytes from a 16-byte secret is refused here.
  if (ulValueLen > secret.Size()) return CKR_TEMPLATE_INCONSISTENT;
  CK_ATTRIBUTE value[] = {{CKA_VALUE, secret.Data(), ulValueLen}, {CKA_VALUE_LEN, &ulValueLen, sizeof ulValueLen}};
  if ((rv = key->SetObjectAttrsInternal(value, 2)) != CKR_OK) return rv;
  if (!key->SetKeyOrigin(CKeyObject::KeyOrigin::kDerived, dynamic_cast<CKeyObject*>(pBase))) return CKR_GENERAL_ERROR;
  // Only token objects take the token lock and the PKI binding; session objects go straight to
  // registration.
  if (bTokenObject && ((rv = stages.LockToken()) != CKR_OK ||
                       (rv = stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized)) != CKR_OK))
    return rv;
  // The slot takes ownership of the key object, and *phKey receives its handle.
  return slot.AddNewObjToList(hSession, std::move(key), phKey);
}
