/*
 * Creates an object in two stages. ReadObjectRequest checks the template alone and fills an
 * ObjectRequest. CreateObject then has CObjectCreation build the object kind the request names,
 * apply the template and branch by class. Token data objects, certificates and token RSA keys
 * first bind the PKI application through the call's stages. Token RSA keys may also need a fresh
 * login and a key slot before they are saved, while session RSA public keys go only into the
 * slot's cache.
 */
#include "p11/session/object_creation.h"

#include <cstring>
#include <memory>

#include "daemon_protocol/ipc_codes.h"
#include "p11/objects/application_template.h"
#include "p11/objects/call_stages.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/object_kinds.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/unnamed_private_halves.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTagOut = "P11_OUT";

// Session RSA public keys: 512 to 2048 bits.
constexpr CK_ULONG kSessionModulusMin = 64;
// These bounds are the modulus length in bytes: 512/8 and 2048/8.
constexpr CK_ULONG kSessionModulusMax = 256;

// A CK_ULONG-valued entry of the template: CKR_TEMPLATE_INCOMPLETE when it is
// missing, CKR_ARGUMENTS_BAD for a null or shorter value than 4 bytes,
// CKR_ATTRIBUTE_VALUE_INVALID for one that holds no 32-bit number.
CK_RV NumberInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue) {
  const CK_ATTRIBUTE* pEntry = nullptr;
  const CK_RV rv = FindAttrInTemplate(pTemplate, ulCount, type, &pEntry);
  if (rv != CKR_OK) return rv;
  // The entry must hold at least 4 bytes before ULongOfAttribute reads a number out of it.
  if (pEntry->pValue == nullptr || pEntry->ulValueLen < 4) return CKR_ARGUMENTS_BAD;
  return ULongOfAttribute(*pEntry, pValue);
}

bool IsInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* pEntry = nullptr;
  return FindAttrInTemplate(pTemplate, ulCount, type, &pEntry) == CKR_OK;
}

// The checks that need nothing but the template and the slot's login state.
CK_RV ReadRequest(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bUserLoggedIn, ObjectRequest* pRequest) {
  // A template without CKA_CLASS stops here with CKR_TEMPLATE_INCOMPLETE.
  CK_RV rv = NumberInTemplate(pTemplate, ulCount, CKA_CLASS, &pRequest->objectClass);
  if (rv != CKR_OK) return rv;
  const CK_ATTRIBUTE* pToken = nullptr;
  // bToken is true only when CKA_TOKEN is present, non-null, non-empty and its first byte is
  // nonzero; without it the request is for a session object.
  pRequest->bToken = FindAttrInTemplate(pTemplate, ulCount, CKA_TOKEN, &pToken) == CKR_OK &&
                     pToken->pValue != nullptr && pToken->ulValueLen != 0 &&
                     *static_cast<const CK_BBOOL*>(pToken->pValue) != CK_FALSE;
  switch (pRequest->objectClass) {
    case CKO_DATA:
      return CKR_OK;
    case CKO_CERTIFICATE: {
      CK_ULONG certificateType = 0;
      if ((rv = NumberInTemplate(pTemplate, ulCount, CKA_CERTIFICATE_TYPE, &certificateType)) != CKR_OK) return rv;
      return certificateType == CKC_X_509 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if ((rv = NumberInTemplate(pTemplate, ulCount, CKA_KEY_TYPE, &pRequest->keyType)) != CKR_OK) return rv;
      if (pRequest->keyType != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
      // A private key needs a logged-in user; its numbers are checked later, when the object is
      // built.
      if (pRequest->objectClass == CKO_PRIVATE_KEY) return bUserLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
      // A public key needs both the modulus and the exponent in the template.
      return IsInTemplate(pTemplate, ulCount, CKA_MODULUS) && IsInTemplate(pTemplate, ulCount, CKA_PUBLIC_EXPONENT)
                 ? CKR_OK
                 : CKR_TEMPLATE_INCOMPLETE;
    case CKO_SECRET_KEY:
      if ((rv = NumberInTemplate(pTemplate, ulCount, CKA_KEY_TYPE, &pRequest->keyType)) != CKR_OK) return rv;
      // A secret key type is accepted only when FindObjectKind knows the pair, which is the same
      // lookup Create uses to build the object.
      return FindObjectKind(CKO_SECRET_KEY, pRequest->keyType) != nullptr ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

// Whether a token public key may be stored only by a user whose PIN the
// token has just taken again: the token keeps RSA keys in key slots (an
// import there overwrites a slot), or its model asks for it.
bool PublicKeyImportNeedsLogin(CCryptToken& token, bool bKeySlots) {
  if (bKeySlots) return true;
  const CK_TOKEN_INFO* pInfo = token.GetTokenInfo();
  // When the model field is blank or empty, the token info is refreshed once before the prefixes
  // are compared.
  if (pInfo->model[0] == ' ' || pInfo->model[0] == '\0') {
    token.RefreshTokenInfo();
    pInfo = token.GetTokenInfo();
  }
  const auto begins = [pInfo](const char* szPrefix) {
    return std::memcmp(pInfo->model, szPrefix, std::strlen(szPrefix)) == 0;
  };
  // The version is packed as major*256+minor, so version 1.6 is 0x106. The first prefix always
  // needs the login; the shorter prefix needs it only up to that version.
  const uint32_t ulHardware = pInfo->hardwareVersion.major * 256u + pInfo->hardwareVersion.minor;
  return begins("Okyra7700QB") || (begins("Okyra7700") && ulHardware <= 0x106);
}

// Builds, checks and registers the object; the token is locked.
class CObjectCreation {
 public:
  // m_Request is kept as a reference, so the request must outlive this object; CreateObject uses
  // it in a temporary.
  CObjectCreation(CSlot& slot, CCallStages& stages, CK_SESSION_HANDLE hSession, const ObjectRequest& request)
      : m_Stages(stages), m_Slot(slot), m_Token(*slot.GetTokenPtr()), m_hSession(hSession), m_Request(request) {}

  CK_RV Create(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject) {
    // The request has passed ReadObjectRequest, which limits the class and key type to those built
    // here.
    std::unique_ptr<CObjectBase> object = FindObjectKind(m_Request.objectClass, m_Request.keyType)->make();
    object->SetSessionHandle(m_hSession);
    object->SetToken(m_Slot.GetObjectStorage());
    if (!object->InitObject()) return InitFailure();
    // ModifyObject applies the application's template, and its code is returned unchanged.
    const CK_RV rv = object->ModifyObject(pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    switch (m_Request.objectClass) {
      case CKO_DATA:
        return CreateData(std::move(object), phObject);
      case CKO_CERTIFICATE:
        return CreateCertificate(std::move(object), phObject);
      case CKO_PUBLIC_KEY:
      case CKO_PRIVATE_KEY:
        // ReadRequest admits only CKK_RSA for the key classes, so both are handed on as
        // CRSAKeyObj.
        return CreateRSAKey(std::unique_ptr<CRSAKeyObj>(static_cast<CRSAKeyObj*>(object.release())), phObject);
      default:
        return Register(std::move(object), phObject);
    }
  }

 private:
  // The code of a class whose template the token's file system cannot hold.
  CK_RV InitFailure() const {
    // RSA keys and SSF33 or SCB2 secret keys report CKR_TEMPLATE_INCONSISTENT; every other class
    // reports CKR_GENERAL_ERROR.
    const bool bStrict = m_Request.objectClass == CKO_PUBLIC_KEY || m_Request.objectClass == CKO_PRIVATE_KEY ||
                         m_Request.keyType == CKK_SSF33 || m_Request.keyType == CKK_SCB2;
    return bStrict ? CKR_TEMPLATE_INCONSISTENT : CKR_GENERAL_ERROR;
  }

  CK_RV Register(std::unique_ptr<CObjectBase> object, CK_OBJECT_HANDLE* phObject) {
    const CK_RV rv = m_Slot.AddNewObjToList(m_hSession, std::move(object), phObject);
    if (rv != CKR_OK) MsgLogError(kTagOut, "AddNewObjToList() failed!");
    return rv;
  }

  CK_RV CreateData(std::unique_ptr<CObjectBase> object, CK_OBJECT_HANDLE* phObject) {
    // Only a token data object needs the PKI application; a session one is registered directly.
    if (object->IsTokenObj()) {
      const CK_RV rv = m_Stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized);
      if (rv != CKR_OK) return rv;
    }
    return Register(std::move(object), phObject);
  }

  CK_RV CreateCertificate(std::unique_ptr<CObjectBase> object, CK_OBJECT_HANDLE* phObject) {
    CK_RV rv = m_Stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized);
    if (rv != CKR_OK) return rv;
    // This is worked out before the move, because Register takes the object.
    const bool bAnnounced = object->IsTokenObj() && !object->IsPrivateObj();
    if ((rv = Register(std::move(object), phObject)) != CKR_OK) return rv;
    // The other processes are notified only after the certificate is registered.
    if (bAnnounced) m_Slot.NotifyObjectChange(NOTIFY_CERT_CREATED);
    return CKR_OK;
  }

  CK_RV CreateRSAKey(std::unique_ptr<CRSAKeyObj> key, CK_OBJECT_HANDLE* phObject) {
    const bool bPrivate = m_Request.objectClass == CKO_PRIVATE_KEY;
    key->SetObjPrivateAttr(bPrivate);
    CObjAttr* pAttr = nullptr;
    // The modulus length is taken in bytes from the built object's attribute.
    if (!key->GetObjAttrByType(CKA_MODULUS, &pAttr)) return CKR_TEMPLATE_INCONSISTENT;
    const CK_ULONG ulModulusLen = pAttr->GetValueLen();
    if (!key->GetObjAttrByType(CKA_TOKEN, &pAttr)) {
      MsgLogError(kTagOut, "Create PubKey failed! Because CKA_TOKEN attr hasn't been assigned!");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // For a public key the modulus-bits attribute is derived from the modulus itself; a modulus it
    // cannot use is refused as an invalid value.
    if (!bPrivate && !key->SetModulusBitsFromModulus()) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!key->IsTokenObj()) {
      // A private key is always a token object.
      if (bPrivate) return CKR_TEMPLATE_INCONSISTENT;
      // A 1024-bit key has a 128-byte modulus and passes; a 4096-bit key has a 512-byte modulus
      // and is refused.
      if (ulModulusLen < kSessionModulusMin || ulModulusLen > kSessionModulusMax) {
        MsgLogError(kTagOut, "Create Public key failed! Because not 512-2048 bit key!");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      // A session public key is only cached in the slot; nothing is saved or bound on the token.
      const CK_RV rv = m_Slot.AddObjToCache(std::move(key), phObject);
      if (rv != CKR_OK) MsgLogError(kTagOut, "AddNewObjToList() failed!");
      return rv;
    }
    CK_RV rv = m_Stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized);
    if (rv != CKR_OK) return rv;
    // The token counts as keeping RSA keys in key slots when it lists RSA key-pair generation with
    // any flag.
    const bool bKeySlots = m_Token.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG);
    // A private key always demands the login; a public key demands it only where
    // PublicKeyImportNeedsLogin says so.
    if ((bPrivate || PublicKeyImportNeedsLogin(m_Token, bKeySlots)) &&
        (rv = m_Stages.CheckLogin(CCallStages::Login::kDemanded)) != CKR_OK)
      return rv;
    if (bKeySlots && (rv = key->ChooseImportKeySlot()) != CKR_OK) {
      MsgLogError(kTagOut, "GetFreeKID() failed!");
      return rv;
    }
    // A private key the slot takes leaves none there that no object names,
    // whatever fails after (unnamed_private_halves.h).
    CPendingPrivateHalf pending(m_Slot.GetObjectStorage(), key->GetKID());
    // The pending half is handed over only for a private key on a key-slot token. A failed save
    // abandons the pending half and returns the save's code.
    if ((rv = key->SaveRSAKey(bKeySlots && bPrivate ? &pending : nullptr)) != CKR_OK) {
      MsgLogError(kTagOut, "SaveRSAKey() failed!");
      return pending.Abandon(rv);
    }
    // Named is called only once the key is registered; a failed registration abandons the pending
    // half instead.
    if ((rv = Register(std::move(key), phObject)) != CKR_OK) return pending.Abandon(rv);
    pending.Named();
    return CKR_OK;
  }

  CCallStages& m_Stages;
  CSlot& m_Slot;
  CCryptToken& m_Token;
  CK_SESSION_HANDLE m_hSession;
  const ObjectRequest& m_Request;
};

}  // namespace

CK_RV ReadObjectRequest(const CSlot& slot, const CP11Session& session, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                        ObjectRequest* pRequest) {
  const CK_RV rv = ReadRequest(pTemplate, ulCount, slot.IsUserLoggedIn(), pRequest);
  if (rv != CKR_OK) return rv;
  // The read-only check follows the template checks, so a bad template is reported before
  // CKR_SESSION_READ_ONLY.
  if (pRequest->bToken && !session.IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (slot.GetTokenPtr() == nullptr || slot.GetObjectStorage() == nullptr) {
    MsgLogError(kTagOut, "invalid pToken pointer!");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CreateObject(CSlot& slot, CCallStages& stages, CK_SESSION_HANDLE hSession, const ObjectRequest& request,
                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject) {
  const CCardChange change(slot.GetTokenPtr());
  return CObjectCreation(slot, stages, hSession, request).Create(pTemplate, ulCount, phObject);
}
