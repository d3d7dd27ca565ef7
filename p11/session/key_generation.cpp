#include "p11/session/key_generation.h"

#include <cxxabi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "p11/objects/attribute_bytes.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/call_stages.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/object_kinds.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/rsa_key_pair_generation.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTagIn = "P11_IN";
const char* const kTagOut = "P11_OUT";

// The length of an RC2 or RC4 key whose template gives no CKA_VALUE_LEN.
constexpr uint32_t kDefaultVariableKeyLen = 8;

// One secret-key mechanism of C_GenerateKey.
struct SecretKeyMechanism {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE keyType;
  CK_ULONG ulKeyLen;  // 0: CKA_VALUE_LEN within the mechanism's key-size range
  bool bTokenCipher;  // the token's own list must name the mechanism
  bool bDesParity;    // each byte of the value gets odd parity
};

constexpr SecretKeyMechanism kSecretKeyMechanisms[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 0, false, false},
    {CKM_RC4_KEY_GEN, CKK_RC4, 0, false, false},
    {CKM_DES_KEY_GEN, CKK_DES, CDESKeyObj::KEY_LEN, false, true},
    {CKM_DES2_KEY_GEN, CKK_DES2, C2DESKeyObj::KEY_LEN, false, true},
    {CKM_DES3_KEY_GEN, CKK_DES3, C3DESKeyObj::KEY_LEN, false, true},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, CSSF33KeyObj::KEY_LEN, true, false},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, CSCB2KeyObj::KEY_LEN, true, false},
};

const SecretKeyMechanism* FindSecretKeyMechanism(CK_MECHANISM_TYPE type) {
  for (const SecretKeyMechanism& mechanism : kSecretKeyMechanisms)
    if (mechanism.type == type) return &mechanism;
  return nullptr;
}

// DES keeps the low bit of each key byte for parity: set so that every byte
// has an odd number of one bits.
void SetOddParity(WipedBuffer& value) {
  for (uint8_t& byte : value) {
    const uint8_t high = byte & 0xFE;
    const bool bOddHigh = __builtin_parity(high) != 0;
    byte = static_cast<uint8_t>(high | (bOddHigh ? 0 : 1));
  }
}

// The attribute of that type when it holds a value; null otherwise.
CObjAttr* NonEmpty(CObjectBase& object, CK_ATTRIBUTE_TYPE type) {
  CObjAttr* pAttr = nullptr;
  return object.GetObjAttrByType(type, &pAttr) && pAttr->GetValueLen() != 0 ? pAttr : nullptr;
}

// What the slot's registration demands of new objects, checked before any
// key is made: CKR_SESSION_READ_ONLY for a token object from a read-only
// session, CKR_USER_NOT_LOGGED_IN for a private object while no user is
// logged in.
CK_RV CheckRegistration(const CSlot& slot, const CP11Session& session, bool bTokenObject, bool bPrivateObject) {
  if (bTokenObject && !session.IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (bPrivateObject && !slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// A new object of the slot's token, built from its class's template and
// then the application's: CKR_TEMPLATE_INCONSISTENT when the class cannot be
// laid out on the token, else the template's own code.
CK_RV PrepareObject(CObjectBase& object, const char* szName, CSlot& slot, CK_SESSION_HANDLE hSession,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  object.SetObjName(szName);
  object.SetSessionHandle(hSession);
  object.SetToken(slot.GetObjectStorage());
  if (!object.InitObject()) {
    MsgLogError(kTagOut, "%s InitObject() failed!", szName);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (pTemplate == nullptr) return CKR_OK;
  const CK_RV rv = object.ModifyObject(pTemplate, ulCount);
  if (rv != CKR_OK) MsgLogError(kTagOut, "%s ModifyObject() failed!", szName);
  return rv;
}

// The value length of a key of the mechanism: fixed, or CKA_VALUE_LEN
// (8 bytes when it has none) within the mechanism's key-size range in bits,
// which becomes the key's CKA_VALUE_LEN.
CK_RV KeyLength(const SecretKeyMechanism& mechanism, CObjectBase& key, uint32_t* pulLength) {
  if (mechanism.ulKeyLen != 0) {
    *pulLength = static_cast<uint32_t>(mechanism.ulKeyLen);
    return CKR_OK;
  }
  const CObjAttr* pValueLen = NonEmpty(key, CKA_VALUE_LEN);
  const uint32_t ulLength = pValueLen != nullptr ? pValueLen->GetULongValue() : kDefaultVariableKeyLen;
  if (!CKeyObject::Tq_IsKeylengthRange(mechanism.type, CK_ULONG{ulLength} * 8)) {
    MsgLogError(kTagOut, "%s key length %u out of range!", key.GetObjName().c_str(), ulLength);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!SetBytes(key, CKA_VALUE_LEN, reinterpret_cast<const uint8_t*>(&ulLength), sizeof ulLength))
    return CKR_GENERAL_ERROR;
  *pulLength = ulLength;
  return CKR_OK;
}

CK_RV NewSecretKey(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE type,
                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  const CK_SESSION_HANDLE hSession = session.GetHandle();
  CCryptToken* pToken = slot.GetTokenPtr();
  const SecretKeyMechanism* pMechanism = FindSecretKeyMechanism(type);
  if (pMechanism == nullptr || !pToken->IsMechanismSupported(type, CMechanismTable::ANY_FLAG) ||
      (pMechanism->bTokenCipher && !pToken->IsTokenMechanism(type, CMechanismTable::ANY_FLAG)))
    return CKR_MECHANISM_INVALID;
  if (slot.GetObjectStorage() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;

  std::unique_ptr<CSecretKeyObj> pKey = MakeSecretKey(pMechanism->keyType);
  const std::string name = pKey->GetObjName();
  CK_RV rv = PrepareObject(*pKey, name.c_str(), slot, hSession, pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  if ((rv = CheckRegistration(slot, session, pKey->IsTokenObj(), pKey->IsPrivateObj())) != CKR_OK) return rv;
  uint32_t ulLength = 0;
  if ((rv = KeyLength(*pMechanism, *pKey, &ulLength)) != CKR_OK) return rv;

  WipedBuffer value(ulLength);
  if ((rv = pToken->cmd_GenRandom(value.Data(), ulLength)) != CKR_OK) return rv;
  if (pMechanism->bDesParity) SetOddParity(value);
  if (!SetBytes(*pKey, CKA_VALUE, value) || !pKey->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated)) {
    MsgLogError(kTagOut, "%s SetObjectAttr(CKA_VALUE) failed!", name.c_str());
    return CKR_GENERAL_ERROR;
  }
  // The RC2 key reports the binding's own code.
  rv = stages.BindPkiApplication(type == CKM_RC2_KEY_GEN ? CCallStages::PkiFailure::kAsReturned
                                                         : CCallStages::PkiFailure::kNotRecognized);
  if (rv != CKR_OK) {
    MsgLogError(kTagOut, "BoundsPKIEnviroment failed");
    return rv;
  }
  rv = slot.AddNewObjToList(hSession, std::move(pKey), phKey);
  if (rv != CKR_OK) MsgLogError(kTagOut, "%s Object AddNewObjToList() failed!", name.c_str());
  return rv;
}

// One key pair in the making: the two objects until they are registered,
// and the handles of those registered, which a failure destroys again.
class CKeyPairGeneration {
 public:
  CKeyPairGeneration(CSlot& slot, CP11Session& session, CCallStages& stages, CK_OBJECT_HANDLE* phPublic,
                     CK_OBJECT_HANDLE* phPrivate)
      : m_Slot(slot),
        m_Session(session),
        m_Stages(stages),
        m_hSession(session.GetHandle()),
        m_phPublic(phPublic),
        m_phPrivate(phPrivate) {}
  CKeyPairGeneration(const CKeyPairGeneration&) = delete;
  CKeyPairGeneration& operator=(const CKeyPairGeneration&) = delete;

  // The pair of the mechanism; on any failure (an exception included) the
  // objects registered so far are destroyed again and their handles are 0,
  // except after a write that may have landed (IsCommitUnknown): the public
  // half may then be on the token, and its private half stays with it.
  CK_RV Run(CK_MECHANISM_TYPE type, const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
            const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount) {
    CK_RV rv;
    try {
      rv = Generate(type, pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      Undo();
      throw;
    }
    if (rv != CKR_OK && !IsCommitUnknown(rv)) Undo();
    return rv;
  }

 private:
  CK_RV Generate(CK_MECHANISM_TYPE type, const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                 const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount) {
    CK_RV rv;
    switch (type) {
      case CKM_RSA_PKCS_KEY_PAIR_GEN:
        rv = Build<CRSAKeyObj>("RSA", pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount);
        return rv == CKR_OK ? GenerateRsa() : rv;
      case CKM_DSA_KEY_PAIR_GEN:
        rv = Build<CDSAKeyObj>("DSA", pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount);
        if (rv == CKR_OK) rv = GenerateDsa();
        return rv == CKR_OK ? Register() : rv;
      case CKM_DH_PKCS_KEY_PAIR_GEN:
        rv = Build<CDHObject>("DH", pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount);
        if (rv == CKR_OK) rv = GenerateDh();
        return rv == CKR_OK ? Register() : rv;
      default:
        MsgLogError(kTagOut, "Unsupported key-pair mechanism 0x%lX.", static_cast<unsigned long>(type));
        return CKR_MECHANISM_INVALID;
    }
  }

  // Every object registered is destroyed through the slot, its handle 0.
  void Undo() {
    for (CK_OBJECT_HANDLE* phObject : {m_phPrivate, m_phPublic}) {
      if (*phObject == CK_INVALID_HANDLE) continue;
      if (m_Slot.DestroyObject(m_hSession, *phObject) != CKR_OK)
        MsgLogError(kTagIn, "A key of a failed key-pair generation could not be destroyed.");
      *phObject = CK_INVALID_HANDLE;
    }
  }

  // Both objects of the class (the private one first) from their templates;
  // then what their registration will demand. The public half of an RSA
  // pair always becomes a token object.
  template <typename Key>
  CK_RV Build(const std::string& name, const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
              const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount) {
    if (m_Slot.GetObjectStorage() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    m_pPrivate = std::make_unique<Key>(true);
    m_pPublic = std::make_unique<Key>(false);
    const std::string privateName = name + " PriKey";
    const std::string publicName = name + " PubKey";
    CK_RV rv = PrepareObject(*m_pPublic, publicName.c_str(), m_Slot, m_hSession, pPublicTemplate, ulPublicCount);
    if (rv == CKR_OK)
      rv = PrepareObject(*m_pPrivate, privateName.c_str(), m_Slot, m_hSession, pPrivateTemplate, ulPrivateCount);
    if (rv != CKR_OK) return rv;
    const bool bRsa = std::is_same<Key, CRSAKeyObj>::value;
    return CheckRegistration(m_Slot, m_Session, bRsa || m_pPublic->IsTokenObj() || m_pPrivate->IsTokenObj(),
                             m_pPublic->IsPrivateObj() || m_pPrivate->IsPrivateObj());
  }

  // The generation registers both halves itself, writing their handles.
  CK_RV GenerateRsa() {
    std::unique_ptr<CRSAKeyObj> pPublic(static_cast<CRSAKeyObj*>(m_pPublic.release()));
    std::unique_ptr<CRSAKeyObj> pPrivate(static_cast<CRSAKeyObj*>(m_pPrivate.release()));
    CSlot* pSlot = &m_Slot;
    const CK_SESSION_HANDLE hSession = m_hSession;
    const NewObjectAdder addNewObject = [pSlot, hSession](std::unique_ptr<CObjectBase> pObject,
                                                          CK_OBJECT_HANDLE* phObject) {
      return pSlot->AddNewObjToList(hSession, std::move(pObject), phObject);
    };
    return GenerateRSAKeyPair(m_Stages, m_Slot.GetTokenPtr(), std::move(pPublic), std::move(pPrivate), addNewObject,
                              m_phPublic, m_phPrivate);
  }

  // The domain parameters come from the public template and go to both
  // halves; x to the private half, y to the public one. A subprime the
  // module's signatures cannot hold is refused.
  CK_RV GenerateDsa() {
    CObjAttr* pPrime = NonEmpty(*m_pPublic, CKA_PRIME);
    CObjAttr* pSubprime = NonEmpty(*m_pPublic, CKA_SUBPRIME);
    CObjAttr* pBase = NonEmpty(*m_pPublic, CKA_BASE);
    CDSAKeyObj generator(false);
    if (pPrime == nullptr || pSubprime == nullptr || pBase == nullptr || !generator.SetPrime(pPrime) ||
        !generator.SetSubprime(pSubprime) || !generator.SetBase(pBase)) {
      MsgLogError(kTagOut, "DSA domain parameters missing from the public key template.");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (!generator.HasSignableSubprime()) {
      MsgLogError(kTagOut, "DSA subprime longer than %d bits.", CDSAKeyObj::MAX_SUBPRIME_BITS);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!generator.GenerateKey()) {
      MsgLogError(kTagOut, "DSA key generation failed!");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    WipedBuffer x, y;
    if (!generator.GetPrivateValue(x) || !generator.GetPublicValue(y)) return CKR_HOST_MEMORY;
    const bool bStored = SetBytes(*m_pPrivate, CKA_PRIME, pPrime->GetValuePtr(), pPrime->GetValueLen()) &&
                         SetBytes(*m_pPrivate, CKA_SUBPRIME, pSubprime->GetValuePtr(), pSubprime->GetValueLen()) &&
                         SetBytes(*m_pPrivate, CKA_BASE, pBase->GetValuePtr(), pBase->GetValueLen()) &&
                         SetBytes(*m_pPrivate, CKA_VALUE, x) && SetBytes(*m_pPublic, CKA_VALUE, y);
    return bStored ? MarkGenerated(CKR_TEMPLATE_INCOMPLETE) : CKR_TEMPLATE_INCOMPLETE;
  }

  // Prime and base from the public template, the private value's size from
  // the private one; the generated prime, base and values go to both halves
  // as Diffie-Hellman keys hold them.
  CK_RV GenerateDh() {
    CObjAttr* pPrime = NonEmpty(*m_pPublic, CKA_PRIME);
    CObjAttr* pBase = NonEmpty(*m_pPublic, CKA_BASE);
    CObjAttr* pValueBits = NonEmpty(*m_pPrivate, CKA_VALUE_BITS);
    if (pPrime == nullptr || pBase == nullptr || pValueBits == nullptr) {
      MsgLogError(kTagOut, "Diffie-Hellman key templates lack the prime, the base or the value bits.");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (!CKeyObject::Tq_IsKeylengthRange(CKM_DH_PKCS_KEY_PAIR_GEN, pValueBits->GetULongValue())) {
      MsgLogError(kTagOut, "Diffie-Hellman value bits out of range.");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    CDHObject generator(false);
    if (!generator.GenerateKey(pBase->GetValuePtr(), pBase->GetValueLen(), pPrime->GetValuePtr(),
                               pPrime->GetValueLen())) {
      MsgLogError(kTagOut, "Diffie-Hellman key generation failed!");
      return CKR_GENERAL_ERROR;
    }
    WipedBuffer prime, base, x, y;
    if (!generator.GetPrime(prime) || !generator.GetBase(base) || !generator.GetPrivateValue(x) ||
        !generator.GetPublicValue(y))
      return CKR_HOST_MEMORY;
    const bool bStored = SetBytes(*m_pPublic, CKA_PRIME, prime) && SetBytes(*m_pPublic, CKA_BASE, base) &&
                         SetBytes(*m_pPrivate, CKA_PRIME, prime) && SetBytes(*m_pPrivate, CKA_BASE, base) &&
                         SetBytes(*m_pPublic, CKA_VALUE, y) && SetBytes(*m_pPrivate, CKA_VALUE, x);
    return bStored ? MarkGenerated(CKR_GENERAL_ERROR) : CKR_GENERAL_ERROR;
  }

  CK_RV MarkGenerated(CK_RV failure) {
    const bool bMarked = m_pPublic->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated) &&
                         m_pPrivate->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated);
    return bMarked ? CKR_OK : failure;
  }

  // The private half, then the public one, into the slot's table (and onto
  // the token when they are token objects): an interruption may leave the
  // private key alone, never the public one.
  CK_RV Register() {
    CK_RV rv = m_Stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized);
    if (rv != CKR_OK) {
      MsgLogError(kTagIn, "pToken->BoundsPKIEnviroment failed");
      return rv;
    }
    if ((rv = m_Slot.AddNewObjToList(m_hSession, std::move(m_pPrivate), m_phPrivate)) != CKR_OK) return rv;
    return m_Slot.AddNewObjToList(m_hSession, std::move(m_pPublic), m_phPublic);
  }

  CSlot& m_Slot;
  CP11Session& m_Session;
  CCallStages& m_Stages;
  CK_SESSION_HANDLE m_hSession;
  CK_OBJECT_HANDLE* m_phPublic;
  CK_OBJECT_HANDLE* m_phPrivate;
  std::unique_ptr<CKeyObject> m_pPublic;
  std::unique_ptr<CKeyObject> m_pPrivate;
};

}  // namespace

CK_RV GenerateSecretKey(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE type,
                        const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  *phKey = CK_INVALID_HANDLE;
  const CCardChange change(slot.GetTokenPtr());
  return NewSecretKey(slot, session, stages, type, pTemplate, ulCount, phKey);
}

CK_RV GenerateKeyPair(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE type,
                      const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount, const CK_ATTRIBUTE* pPrivateTemplate,
                      CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
  *phPublic = CK_INVALID_HANDLE;
  *phPrivate = CK_INVALID_HANDLE;
  const CCardChange change(slot.GetTokenPtr());
  CKeyPairGeneration generation(slot, session, stages, phPublic, phPrivate);
  return generation.Run(type, pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount);
}
