// CRSAKeyObj: set-up, loading in part files, the key's numbers, host key
// generation and the key-size rule. The operations are in
// rsa_key_operations.cpp, the key-slot form in rsa_key_slots.cpp and
// rsa_key_slot_record.cpp.
#include "p11/objects/rsa_key_object.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

#include "p11/objects/attribute_templates.h"
#include "p11/objects/object_storage.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "p11/token/software_mech_table.h"
#include "p11/token_records/fat8_records.h"

namespace {

// The names OpenSSL gives the numbers, in the order of CRSAKeyObj::Number.
const char* const kNumberNames[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// An RSA public exponent: odd and above 1.
bool IsUsableExponent(const BIGNUM* pExponent) { return BN_is_odd(pExponent) && !BN_is_one(pExponent); }

}  // namespace

CRSAKeyObj::CRSAKeyObj(bool bPrivate) : CAsymKeyObj(bPrivate) {}

CRSAKeyObj::~CRSAKeyObj() = default;

bool CRSAKeyObj::InitObject() { return InitAttributes(RsaKeyTemplate(IsPrivateKey(), GetFSType())); }

CK_RV CRSAKeyObj::LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  // Bits 3 and 4 (0x18) choose the parts read at once. A key-slot token passes 0, so no part is
  // read eagerly there.
  const uint32_t ulEager = IsKeySlotToken() ? 0 : (1u << 3 | 1u << 4);
  return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kAsymKeySteps, ulEager);
}

// Null when the object has no token, or when GetCryptToken gives none. ComputesOnToken
// dereferences this only after IsKeySlotToken has seen it non-null.
CCryptToken* CRSAKeyObj::Token() const { return GetToken() != nullptr ? GetToken()->GetCryptToken() : nullptr; }

bool CRSAKeyObj::IsKeySlotToken() const {
  const CCryptToken* pToken = Token();
  // With no token the answer is false, so a key on storage without a token is always handled as a
  // host key.
  return pToken != nullptr && pToken->IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG);
}

// ------------------------------------------------------------ the numbers

bool CRSAKeyObj::SetNumber(Number number, const CObjAttr* pAttr) {
  if (pAttr == nullptr) return false;
  // The cached EVP keys are dropped before any change, so they never outlive the numbers they were
  // built from. They are dropped even when the new value is then rejected.
  ForgetKeys();
  // An empty attribute clears the number rather than failing. The number is then absent to
  // PublicKey, PrivateKey and the getters.
  if (pAttr->GetValueLen() == 0) {
    m_Numbers[number].reset();
    return true;
  }
  BignumPtr value = BignumOf(pAttr->GetValuePtr(), pAttr->GetValueLen());
  // A rejected value leaves the previous number in place. Only the cached keys are gone.
  if (value == nullptr || (number == kE && !IsUsableExponent(value.get()))) return false;
  m_Numbers[number] = std::move(value);
  return true;
}

bool CRSAKeyObj::SetModulus(const CObjAttr* pAttr) { return SetNumber(kN, pAttr); }
bool CRSAKeyObj::SetPublicExponent(const CObjAttr* pAttr) { return SetNumber(kE, pAttr); }
bool CRSAKeyObj::SetPrivateExponent(const CObjAttr* pAttr) { return SetNumber(kD, pAttr); }
bool CRSAKeyObj::SetPrime1(const CObjAttr* pAttr) { return SetNumber(kP, pAttr); }
bool CRSAKeyObj::SetPrime2(const CObjAttr* pAttr) { return SetNumber(kQ, pAttr); }
bool CRSAKeyObj::SetExponent1(const CObjAttr* pAttr) { return SetNumber(kDmp1, pAttr); }
bool CRSAKeyObj::SetExponent2(const CObjAttr* pAttr) { return SetNumber(kDmq1, pAttr); }
bool CRSAKeyObj::SetCoefficient(const CObjAttr* pAttr) { return SetNumber(kIqmp, pAttr); }

bool CRSAKeyObj::GetNumber(Number number, WipedBuffer& out) const {
  // The enum order places the six private numbers at kD and after. Reordering Number would change
  // which numbers a key-slot token keeps back.
  if (number >= kD && IsKeySlotToken()) return false;
  return m_Numbers[number] != nullptr && BytesOf(m_Numbers[number].get(), out);
}

bool CRSAKeyObj::GetModulus(WipedBuffer& out) const { return GetNumber(kN, out); }
bool CRSAKeyObj::GetPublicExponent(WipedBuffer& out) const { return GetNumber(kE, out); }
bool CRSAKeyObj::GetPrivateExponent(WipedBuffer& out) const { return GetNumber(kD, out); }
bool CRSAKeyObj::GetPrime1(WipedBuffer& out) const { return GetNumber(kP, out); }
bool CRSAKeyObj::GetPrime2(WipedBuffer& out) const { return GetNumber(kQ, out); }
bool CRSAKeyObj::GetExponent1(WipedBuffer& out) const { return GetNumber(kDmp1, out); }
bool CRSAKeyObj::GetExponent2(WipedBuffer& out) const { return GetNumber(kDmq1, out); }
bool CRSAKeyObj::GetCoefficient(WipedBuffer& out) const { return GetNumber(kIqmp, out); }

uint32_t CRSAKeyObj::GetModulusLen() {
  if (m_Numbers[kN] == nullptr) {
    CObjAttr* pModulus = nullptr;
    CObjAttr* pExponent = nullptr;
    // Loads the public exponent along with the modulus, so PublicKey can be built straight after a
    // call that returned non-zero.
    if (!GetObjAttrByType(CKA_MODULUS, &pModulus) || !SetModulus(pModulus) ||
        !GetObjAttrByType(CKA_PUBLIC_EXPONENT, &pExponent) || !SetPublicExponent(pExponent))
      return 0;
    // SetModulus succeeds on an empty attribute without loading anything, so the modulus is tested
    // once more here.
    if (m_Numbers[kN] == nullptr) return 0;
  }
  // BN_num_bytes counts only significant bytes. A 2048-bit modulus gives 256, and leading zero
  // bytes in CKA_MODULUS are not counted.
  return static_cast<uint32_t>(BN_num_bytes(m_Numbers[kN].get()));
}

bool CRSAKeyObj::SetModulusBitsFromModulus() {
  if (GetModulusLen() == 0) return false;
  // A non-zero GetModulusLen means m_Numbers[kN] is loaded. The bit count is stored as a 4-byte
  // value, e.g. 2048 for a 256-byte modulus whose top bit is set.
  const uint32_t ulBits = static_cast<uint32_t>(BN_num_bits(m_Numbers[kN].get()));
  CObjAttr* pBits = FindAttr(CKA_MODULUS_BITS);
  return pBits != nullptr && pBits->SetAttrVal(&ulBits, sizeof ulBits) == CKR_OK;
}

bool CRSAKeyObj::IsBelowModulus(const uint8_t* pIn, CK_ULONG ulInLen) {
  if (GetModulusLen() == 0) return false;
  // An empty input is the number zero, which is below any loaded modulus.
  if (ulInLen == 0) return true;
  const BignumPtr block = BignumOf(pIn, ulInLen);
  return block != nullptr && BN_cmp(block.get(), m_Numbers[kN].get()) < 0;
}

void CRSAKeyObj::ForgetKeys() {
  m_pPublicKey.reset();
  m_pPrivateKey.reset();
}

EVP_PKEY* CRSAKeyObj::PublicKey() {
  // Built once and cached until ForgetKeys. Without n and e it stays null and is tried again on
  // the next call.
  if (m_pPublicKey == nullptr && m_Numbers[kN] != nullptr && m_Numbers[kE] != nullptr)
    m_pPublicKey = PkeyOf("RSA", EVP_PKEY_PUBLIC_KEY,
                          {{kNumberNames[kN], m_Numbers[kN].get()}, {kNumberNames[kE], m_Numbers[kE].get()}});
  return m_pPublicKey.get();
}

EVP_PKEY* CRSAKeyObj::PrivateKey() {
  if (m_pPrivateKey != nullptr) return m_pPrivateKey.get();
  if (m_Numbers[kN] == nullptr || m_Numbers[kE] == nullptr || m_Numbers[kD] == nullptr) return nullptr;
  // The CRT values are used only when all five are there.
  bool bCrt = true;
  for (Number number : {kP, kQ, kDmp1, kDmq1, kIqmp}) bCrt = bCrt && m_Numbers[number] != nullptr;
  // kN, kE and kD come first in Number, so n <= kD always passes those three. The five CRT entries
  // are given null unless all five are loaded; e.g. with only p and q loaded, p and q go in as
  // null too.
  auto number = [&](Number n) { return KeyComponent{kNumberNames[n], bCrt || n <= kD ? m_Numbers[n].get() : nullptr}; };
  m_pPrivateKey = PkeyOf("RSA", EVP_PKEY_KEYPAIR,
                         {number(kN), number(kE), number(kD), number(kP), number(kQ), number(kDmp1), number(kDmq1),
                          number(kIqmp)});
  return m_pPrivateKey.get();
}

// ------------------------------------------------------ generation and size

CK_RV CRSAKeyObj::GenerateKey(uint32_t ulModulusBits, const uint8_t* pExponent, uint32_t ulExponentLen) {
  // Every check runs before any number is cleared, so a refused call leaves the object's numbers
  // untouched.
  if (IsKeySlotToken()) return CKR_GENERAL_ERROR;
  if (GetFSType() == FAT8_VERSION_3_1) return CKR_TEMPLATE_INCONSISTENT;
  // An empty or all-zero exponent has no significant bytes and is refused before it is parsed.
  if (pExponent == nullptr || SignificantBytes(pExponent, ulExponentLen) == 0) return CKR_TEMPLATE_INCONSISTENT;
  BignumPtr exponent = BignumOf(pExponent, ulExponentLen);
  if (exponent == nullptr) return CKR_HOST_MEMORY;
  if (!IsUsableExponent(exponent.get())) return CKR_TEMPLATE_INCONSISTENT;

  ForgetKeys();
  // From here the old numbers are gone, even when generation then fails.
  for (BignumPtr& number : m_Numbers) number.reset();
  PkeyCtxPtr context = ContextOf("RSA");
  EVP_PKEY* pKey = nullptr;
  if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(ulModulusBits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &pKey) != 1)
    return CKR_FUNCTION_FAILED;
  // Owns the generated key, so it is freed on every return below.
  const PkeyPtr key(pKey);
  // Copies all eight numbers out of the generated key. If any one is missing, all are cleared, so
  // the object never holds part of a key.
  for (int n = kN; n < kNumberCount; ++n) {
    m_Numbers[n] = ComponentOf(key.get(), kNumberNames[n]);
    if (m_Numbers[n] == nullptr) {
      for (BignumPtr& number : m_Numbers) number.reset();
      return CKR_FUNCTION_FAILED;
    }
  }
  return CKR_OK;
}

bool CRSAKeyObj::IsModulusBitsInRange(uint32_t ulBits) const {
  const TOKEN_MECH_INFO* pRow = nullptr;
  for (const TOKEN_MECH_INFO& row : g_SoftwareMechTable)
    if (row.ulMechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) pRow = &row;
  if (pRow == nullptr) return false;
  uint32_t ulMax = pRow->ulMaxKeySize;
  if (const CCryptToken* pToken = Token()) {
    const CK_TOKEN_INFO* pInfo = pToken->GetTokenInfo();
    // The version packs as major*256+minor. Version 1.5 gives 0x105, so versions up to and
    // including 1.5 on the matching model get the 1024-bit cap.
    const uint32_t ulHardware = pInfo->hardwareVersion.major * 256u + pInfo->hardwareVersion.minor;
    if (std::memcmp(pInfo->model, "Okyra7700", 9) == 0 && ulHardware <= 0x105) ulMax = 1024;
  }
  // Both limits are inclusive. The cap lowers only the maximum, never the minimum.
  return pRow->ulMinKeySize <= ulBits && ulBits <= ulMax;
}
