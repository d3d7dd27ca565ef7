/*
 * Generates an RSA key pair into two caller-built key objects and registers both, private first,
 * through the given adder. GenerateRSAKeyPair checks the arguments, zeroes both handles and hands
 * the objects to a CRSAKeyPairGeneration; its Run checks the templates and then takes one of two
 * paths. When the token lists the mechanism, the pair is made in a key slot free on both volumes
 * and the slot's public half is read back into both objects. Otherwise the module generates the
 * numbers and copies them into the objects. Either path then names the container, and Register
 * moves each object into the adder, which owns it from then on.
 */
#include "p11/objects/rsa_key_pair_generation.h"

#include <utility>

#include "p11/client/token_owner.h"
#include "p11/objects/attribute_bytes.h"
#include "p11/objects/call_stages.h"
#include "p11/objects/container_name.h"
#include "p11/objects/evp_keys.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/unnamed_private_halves.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/key_slot_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTagIn = "P11_IN";
const char* const kTagOut = "P11_OUT";
// The exponent used when the public template has no CKA_PUBLIC_EXPONENT or an empty one.
constexpr uint8_t kDefaultExponent[] = {0x01, 0x00, 0x01};

// One number of a generated key and the attribute that holds it.
struct KeyNumber {
  CK_ATTRIBUTE_TYPE type;
  // Getter on the generator that fills a WipedBuffer; false means it could not give the number,
  // which CopyNumbers turns into CKR_HOST_MEMORY.
  bool (CRSAKeyObj::*get)(WipedBuffer&) const;
};
// The public object takes only the modulus and the public exponent.
constexpr KeyNumber kPublicNumbers[] = {{CKA_MODULUS, &CRSAKeyObj::GetModulus},
                                        {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::GetPublicExponent}};
// The private object takes all eight numbers, the modulus and public exponent among them, so it
// alone carries the whole key.
constexpr KeyNumber kPrivateNumbers[] = {
    {CKA_MODULUS, &CRSAKeyObj::GetModulus},         {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::GetPublicExponent},
    {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::GetPrivateExponent}, {CKA_PRIME_1, &CRSAKeyObj::GetPrime1},
    {CKA_PRIME_2, &CRSAKeyObj::GetPrime2},          {CKA_EXPONENT_1, &CRSAKeyObj::GetExponent1},
    {CKA_EXPONENT_2, &CRSAKeyObj::GetExponent2},    {CKA_COEFFICIENT, &CRSAKeyObj::GetCoefficient}};

// Holds both objects until Register moves them into the adder, so each instance serves one Run
// only.
class CRSAKeyPairGeneration {
 public:
  // Stages and the adder are kept by reference and must outlive the instance.
  CRSAKeyPairGeneration(CCallStages& stages, CCryptToken* pToken, std::unique_ptr<CRSAKeyObj> pPublic,
                        std::unique_ptr<CRSAKeyObj> pPrivate, const NewObjectAdder& addNewObject)
      : m_Stages(stages),
        m_pToken(pToken),
        m_pPublic(std::move(pPublic)),
        m_pPrivate(std::move(pPrivate)),
        m_AddNewObject(addNewObject) {}

  CK_RV Run(CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    uint32_t ulModulusBits = 0;
    const CK_RV rv = CheckTemplates(&ulModulusBits);
    if (rv != CKR_OK) return rv;
    // The token path is chosen whenever the token's mechanism table lists the mechanism with any
    // flag; the size check differs between the two paths.
    if (m_pToken->IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG))
      return OnToken(ulModulusBits, phPublic, phPrivate);
    return InSoftware(ulModulusBits, phPublic, phPrivate);
  }

 private:
  // The public key is made a public token object; the private key must be
  // a private token object; the public template gives the size.
  CK_RV CheckTemplates(uint32_t* pulModulusBits) {
    CObjAttr* pAttr = nullptr;
    // CKA_TOKEN is rewritten only when present and false; an absent attribute stays absent.
    if (m_pPublic->GetObjAttrByType(CKA_TOKEN, &pAttr) && !pAttr->GetBoolValue() &&
        !m_pPublic->SetBoolAttribute(CKA_TOKEN, CK_TRUE))
      return CKR_GENERAL_ERROR;
    // CKA_PRIVATE is set to false whenever present, even if it already was.
    if (m_pPublic->GetObjAttrByType(CKA_PRIVATE, &pAttr) && !m_pPublic->SetBoolAttribute(CKA_PRIVATE, CK_FALSE))
      return CKR_GENERAL_ERROR;
    if (m_pPrivate->GetObjAttrByType(CKA_TOKEN, &pAttr) && !pAttr->GetBoolValue()) {
      MsgLogError(kTagOut, "To Generate Private Key without CKA_TOKEN = FALSE!");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (m_pPrivate->GetObjAttrByType(CKA_PRIVATE, &pAttr) && !pAttr->GetBoolValue()) {
      MsgLogError(kTagOut, "To Generate Private Key with CKA_PRIVATE = FALSE");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // A present but empty CKA_MODULUS_BITS counts as missing.
    if (!m_pPublic->GetObjAttrByType(CKA_MODULUS_BITS, &pAttr) || pAttr->GetValueLen() == 0) {
      MsgLogError(kTagOut, "To Generate public Key without CKA_MODULUS_BITS attribute!");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    *pulModulusBits = pAttr->GetULongValue();
    return CKR_OK;
  }

  // A null slot pointer counts as not logged in.
  bool UserLoggedIn() const {
    const CTokenOwner* pSlot = m_pToken->GetSlotPtr();
    if (pSlot != nullptr && pSlot->IsUserLoggedIn()) return true;
    MsgLogError(kTagOut, "User not login.");
    return false;
  }

  CK_RV ReVerifyUserPin() {
    const CK_RV rv = m_pToken->ReVerifyUPin();
    if (rv != CKR_OK) MsgLogError(kTagOut, "ReVerifyUPin()() failed!");
    return rv;
  }

  CK_RV OnToken(uint32_t ulModulusBits, CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    // The size is checked before the lock, so a bad size never touches the token.
    if (!m_pPublic->IsModulusBitsInRange(ulModulusBits)) {
      MsgLogError(kTagOut, "To Generate public Key with key length out of range");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    CInnerTokenLock lock(m_Stages);
    CK_RV rv = lock.Take();
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "LockToken Failed!");
      return rv;
    }
    rv = m_pToken->BoundsPKIEnviroment();
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "BoundsPKIEnviroment failed!");
      return rv;
    }
    if (!UserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    rv = ReVerifyUserPin();
    if (rv != CKR_OK) return rv;

    uint8_t ucKID = 0;
    // The search runs from slot 0 upward and gives the lowest slot free in both indexes, or
    // CKR_DEVICE_MEMORY when none is.
    rv = CRSAKeyObj::FindKeySlotFreeOnBothVolumes(m_pToken, m_pPublic->GetToken(), &ucKID);
    if (rv != CKR_OK) return rv;
    // Whatever fails once the token may have made the key leaves no private
    // key that no object names (unnamed_private_halves.h).
    CPendingPrivateHalf pending(m_pPrivate->GetToken(), ucKID);
    // The mark must be in place before the generation command, which may leave a key even when it
    // fails; a failed mark returns before anything is sent.
    if ((rv = pending.Mark()) != CKR_OK) return rv;
    rv = m_pToken->cmd_GenKeyPair(ucKID, static_cast<uint16_t>(ulModulusBits));
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "cmd_GenKeyPair() failed!");
      return pending.Abandon(rv);
    }
    // Both objects name the same slot, which their records and index entries refer to later.
    m_pPublic->SetKID(ucKID);
    m_pPrivate->SetKID(ucKID);
    rv = TakePublicHalf(ucKID);
    // NameContainer runs only after TakePublicHalf, because it derives the name from the
    // CKA_MODULUS written there.
    if (rv == CKR_OK) rv = NameContainer();
    if (rv != CKR_OK) return pending.Abandon(rv);
    // The pending half goes along so that a failed private registration abandons the slot and a
    // successful one releases the mark.
    return Register(phPublic, phPrivate, &pending);
  }

  // Both objects take the slot's public half, the exponent without its
  // leading zero bytes as a key read back from the slot has it.
  CK_RV TakePublicHalf(uint8_t ucKID) {
    uint8_t modulus[KEY_SLOT_MODULUS_MAX];
    uint8_t exponent[KEY_SLOT_EXPONENT_MAX];
    // Both lengths go in as buffer capacities and come back as the lengths read.
    CK_ULONG ulModulusLen = sizeof modulus, ulExponentLen = sizeof exponent;
    const CK_RV rv = m_pToken->cmd_ReadPubKey(ucKID, modulus, &ulModulusLen, exponent, &ulExponentLen);
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "cmd_ReadPubKey() failed!");
      return rv;
    }
    // For example, a 4-byte exponent with one leading zero byte gives 3 digits, copied from
    // exponent + 1.
    const size_t exponentDigits = SignificantBytes(exponent, ulExponentLen);
    // An empty modulus or an all-zero exponent means the slot holds no key.
    if (ulModulusLen == 0 || exponentDigits == 0) {
      MsgLogError(kTagOut, "key slot %u holds no public key", ucKID);
      return CKR_DEVICE_ERROR;
    }
    for (CRSAKeyObj* pKey : {m_pPrivate.get(), m_pPublic.get()}) {
      if (!SetBytes(*pKey, CKA_MODULUS, modulus, ulModulusLen) ||
          !SetBytes(*pKey, CKA_PUBLIC_EXPONENT, exponent + (ulExponentLen - exponentDigits), exponentDigits) ||
          !pKey->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated))
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
  }

  CK_RV InSoftware(uint32_t ulModulusBits, CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    // Here the size comes from the mechanism table, not from IsModulusBitsInRange as on the token
    // path.
    if (!CKeyObject::Tq_IsKeylengthRange(CKM_RSA_PKCS_KEY_PAIR_GEN, ulModulusBits)) {
      MsgLogError(kTagOut, "To Generate public Key with key length out of range");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    // The private half is registered only with a user logged in: no key is
    // made for a pair whose public half would be left alone.
    if (!UserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

    CObjAttr* pExponent = nullptr;
    const bool bExponent = m_pPublic->GetObjAttrByType(CKA_PUBLIC_EXPONENT, &pExponent) &&
                           pExponent->GetValueLen() != 0;
    // A temporary generator on the public object's storage; only its numbers are used, and it is
    // freed when the call returns.
    CRSAKeyObj generator(true);
    generator.SetToken(m_pPublic->GetToken());
    CK_RV rv = bExponent ? generator.GenerateKey(ulModulusBits, pExponent->GetValuePtr(), pExponent->GetValueLen())
                         : generator.GenerateKey(ulModulusBits, kDefaultExponent, sizeof kDefaultExponent);
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "GenerateKey() failed!");
      return rv;
    }
    // A failure here returns before anything is registered, and both objects are freed with the
    // instance.
    rv = CopyNumbers(generator, *m_pPrivate, kPrivateNumbers);
    if (rv == CKR_OK) rv = CopyNumbers(generator, *m_pPublic, kPublicNumbers);
    if (rv != CKR_OK) return rv;
    if (!m_pPrivate->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated) ||
        !m_pPublic->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated))
      return CKR_GENERAL_ERROR;

    // The token lock is taken only after the host generation, so the generation runs without it.
    CInnerTokenLock lock(m_Stages);
    rv = lock.Take();
    if (rv != CKR_OK) {
      MsgLogError(kTagIn, "pToken->LockToken failed");
      return rv;
    }
    rv = m_pToken->BoundsPKIEnviroment();
    if (rv != CKR_OK) {
      MsgLogError(kTagIn, "pToken->BoundsPKIEnviroment failed");
      // CKR_DEVICE_ERROR passes through; any other failure is reported as
      // CKR_TOKEN_NOT_RECOGNIZED.
      return rv == CKR_DEVICE_ERROR ? rv : CKR_TOKEN_NOT_RECOGNIZED;
    }
    rv = ReVerifyUserPin();
    if (rv != CKR_OK) return rv;
    rv = NameContainer();
    if (rv != CKR_OK) return rv;
    // No pending half: nothing was written to a key slot.
    return Register(phPublic, phPrivate);
  }

  // CKR_HOST_MEMORY when the generator cannot give a number,
  // CKR_FUNCTION_FAILED when the key cannot hold it.
  template <size_t N>
  static CK_RV CopyNumbers(const CRSAKeyObj& generator, CRSAKeyObj& key, const KeyNumber (&numbers)[N]) {
    for (const KeyNumber& number : numbers) {
      // A fresh WipedBuffer for each number, so none outlives its iteration.
      WipedBuffer value;
      if (!(generator.*number.get)(value)) return CKR_HOST_MEMORY;
      if (!SetBytes(key, number.type, value.Data(), value.Size())) return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
  }

  // When either object names no container, both take the name derived from
  // the public modulus.
  CK_RV NameContainer() {
    CObjAttr* pPublicName = nullptr;
    CObjAttr* pPrivateName = nullptr;
    // Both objects must carry the attribute, even if it is empty.
    if (!m_pPublic->GetObjAttrByType(CKA_CONTAINER_NAME, &pPublicName) ||
        !m_pPrivate->GetObjAttrByType(CKA_CONTAINER_NAME, &pPrivateName)) {
      MsgLogError(kTagOut, "a generated key has no CKA_CONTAINER_NAME attribute!");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // Names are kept only when both are non-empty; otherwise both are replaced, including one that
    // was already set.
    if (!ContainerNameText(*pPublicName).empty() && !ContainerNameText(*pPrivateName).empty()) return CKR_OK;
    CObjAttr* pModulus = nullptr;
    if (!m_pPublic->GetObjAttrByType(CKA_MODULUS, &pModulus) || pModulus->GetValueLen() == 0) {
      MsgLogError(kTagOut, "the generated public key has no CKA_MODULUS!");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    char name[CONTAINER_NAME_DERIVED_LEN];
    if (!ContainerNameOfModulus(pModulus->GetValuePtr(), pModulus->GetValueLen(), name)) return CKR_GENERAL_ERROR;
    const auto* pName = reinterpret_cast<const uint8_t*>(name);
    // The whole buffer is stored, so the value is CONTAINER_NAME_DERIVED_LEN bytes long whatever
    // the text length.
    if (!SetBytes(*m_pPublic, CKA_CONTAINER_NAME, pName, sizeof name) ||
        !SetBytes(*m_pPrivate, CKA_CONTAINER_NAME, pName, sizeof name))
      return CKR_GENERAL_ERROR;
    return CKR_OK;
  }

  // The private object, then the public one: an interruption may leave the
  // private key alone (it carries the modulus and exponent), never a public
  // half without it. Each handle is written once its object is in the table.
  // pPending: the key slot the token made the pair in, for a private object
  // whose registration fails.
  CK_RV Register(CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate, CPendingPrivateHalf* pPending = nullptr) {
    CK_OBJECT_HANDLE hObject = 0;
    CK_RV rv = m_AddNewObject(std::move(m_pPrivate), &hObject);
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "AddNewObjToList() failed!");
      // On the token path, a private object that never reached the table leaves its slot to be
      // overwritten.
      return pPending != nullptr ? pPending->Abandon(rv) : rv;
    }
    // Once the private object is registered it names the slot, so the mark is released.
    if (pPending != nullptr) pPending->Named();
    *phPrivate = hObject;
    hObject = 0;
    rv = m_AddNewObject(std::move(m_pPublic), &hObject);
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "AddNewObjToList() failed!");
      // The private object stays registered and *phPrivate keeps its handle.
      return rv;
    }
    *phPublic = hObject;
    return CKR_OK;
  }

  CCallStages& m_Stages;
  CCryptToken* m_pToken;
  std::unique_ptr<CRSAKeyObj> m_pPublic;
  std::unique_ptr<CRSAKeyObj> m_pPrivate;
  // A reference to the caller's function object.
  const NewObjectAdder& m_AddNewObject;
};

}  // namespace

CK_RV GenerateRSAKeyPair(CCallStages& stages, CCryptToken* pToken, std::unique_ptr<CRSAKeyObj> pPublic,
                         std::unique_ptr<CRSAKeyObj> pPrivate, const NewObjectAdder& addNewObject,
                         CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
  // The handles are checked first so that both can be zeroed before any other check returns.
  if (phPublic == nullptr || phPrivate == nullptr) return CKR_ARGUMENTS_BAD;
  *phPublic = 0;
  *phPrivate = 0;
  const CCardChange change(pToken);
  if (pToken == nullptr || pPublic == nullptr || pPrivate == nullptr || !addNewObject) return CKR_ARGUMENTS_BAD;
  CObjectStorage* pStorage = pPublic->GetToken();
  // Both objects must share one storage that belongs to pToken, and they must be one public key
  // and one private key.
  if (pStorage == nullptr || pStorage->GetCryptToken() != pToken || pPrivate->GetToken() != pStorage ||
      pPublic->IsPrivateKey() || !pPrivate->IsPrivateKey())
    return CKR_ARGUMENTS_BAD;
  CRSAKeyPairGeneration generation(stages, pToken, std::move(pPublic), std::move(pPrivate), addNewObject);
  return generation.Run(phPublic, phPrivate);
}
