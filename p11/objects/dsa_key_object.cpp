/*
 * DSA keys hold p, q, g, x and y as big numbers. The Set and Get methods move them between
 * attribute bytes and big-endian strings, and Key builds an OpenSSL key from them whenever Sign or
 * Verify runs. GenerateKey needs p, q and g loaded first and then replaces x and y. Sign turns
 * OpenSSL's DER signature into the module's 40-byte little-endian form, and Verify turns that form
 * back into DER before checking it.
 */
#include "p11/objects/dsa_key_object.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include <algorithm>

#include "p11/objects/attribute_templates.h"
#include "runtime/wiped_buffer.h"

namespace {

// Indexed by the Number enum (kP, kQ, kG, kX, kY); the two orders must match.
const char* const kNumberNames[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                    OSSL_PKEY_PARAM_PRIV_KEY, OSSL_PKEY_PARAM_PUB_KEY};
// Each half of a signature in the module's form.
constexpr size_t kHalf = 20;

// Lets a unique_ptr release OpenSSL's DSA_SIG on every return path.
struct DsaSigFree {
  void operator()(DSA_SIG* p) const { DSA_SIG_free(p); }
};
using DsaSigPtr = std::unique_ptr<DSA_SIG, DsaSigFree>;

}  // namespace

bool CDSAKeyObj::InitObject() { return InitAttributes(DsaKeyTemplate(IsPrivateKey())); }

CK_RV CDSAKeyObj::LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kAsymKeySteps);
}

bool CDSAKeyObj::SetNumber(Number number, const CObjAttr* pAttr) {
  if (pAttr == nullptr) return false;
  // An empty value clears the number instead of storing 0.
  if (pAttr->GetValueLen() == 0) {
    m_Numbers[number].reset();
    return true;
  }
  BignumPtr value = BignumOf(pAttr->GetValuePtr(), pAttr->GetValueLen());
  // A failed conversion leaves the old value in place.
  if (value == nullptr) return false;
  m_Numbers[number] = std::move(value);
  return true;
}

bool CDSAKeyObj::SetPrime(const CObjAttr* pAttr) { return SetNumber(kP, pAttr); }
bool CDSAKeyObj::SetSubprime(const CObjAttr* pAttr) { return SetNumber(kQ, pAttr); }
bool CDSAKeyObj::SetBase(const CObjAttr* pAttr) { return SetNumber(kG, pAttr); }
bool CDSAKeyObj::SetPrivateValue(const CObjAttr* pAttr) { return SetNumber(kX, pAttr); }
bool CDSAKeyObj::SetPublicValue(const CObjAttr* pAttr) { return SetNumber(kY, pAttr); }

bool CDSAKeyObj::GetNumber(Number number, WipedBuffer& out) const {
  return m_Numbers[number] != nullptr && BytesOf(m_Numbers[number].get(), out);
}

bool CDSAKeyObj::GetPrime(WipedBuffer& out) const { return GetNumber(kP, out); }
bool CDSAKeyObj::GetSubprime(WipedBuffer& out) const { return GetNumber(kQ, out); }
bool CDSAKeyObj::GetBase(WipedBuffer& out) const { return GetNumber(kG, out); }
bool CDSAKeyObj::GetPrivateValue(WipedBuffer& out) const { return GetNumber(kX, out); }
bool CDSAKeyObj::GetPublicValue(WipedBuffer& out) const { return GetNumber(kY, out); }

PkeyPtr CDSAKeyObj::Key(bool bPrivate) const {
  if (m_Numbers[kP] == nullptr || m_Numbers[kQ] == nullptr || m_Numbers[kG] == nullptr) return nullptr;
  // Key(true) also passes y, which may be null; PkeyOf skips null components, so a pair can be
  // built from x alone.
  const auto named = [this](Number n) { return KeyComponent{kNumberNames[n], m_Numbers[n].get()}; };
  if (!bPrivate) {
    if (m_Numbers[kY] == nullptr) return nullptr;
    return PkeyOf("DSA", EVP_PKEY_PUBLIC_KEY, {named(kP), named(kQ), named(kG), named(kY)});
  }
  if (m_Numbers[kX] == nullptr) return nullptr;
  return PkeyOf("DSA", EVP_PKEY_KEYPAIR, {named(kP), named(kQ), named(kG), named(kX), named(kY)});
}

bool CDSAKeyObj::HasSignableSubprime() const {
  // For example, a 160-bit q keeps r and s within 20 bytes each, while a 224-bit q fails here.
  return m_Numbers[kQ] != nullptr && BN_num_bits(m_Numbers[kQ].get()) <= MAX_SUBPRIME_BITS;
}

bool CDSAKeyObj::GenerateKey() {
  // A missing parameter gives null parameters; ContextOf then returns null and
  // GenerateFromParameters fails, so nothing changes.
  const PkeyPtr parameters =
      m_Numbers[kP] == nullptr || m_Numbers[kQ] == nullptr || m_Numbers[kG] == nullptr
          ? nullptr
          : PkeyOf("DSA", EVP_PKEY_KEY_PARAMETERS,
                   {{kNumberNames[kP], m_Numbers[kP].get()}, {kNumberNames[kQ], m_Numbers[kQ].get()},
                    {kNumberNames[kG], m_Numbers[kG].get()}});
  const PkeyPtr key = GenerateFromParameters(parameters.get());
  if (key == nullptr) return false;
  BignumPtr x = ComponentOf(key.get(), kNumberNames[kX]);
  BignumPtr y = ComponentOf(key.get(), kNumberNames[kY]);
  if (x == nullptr || y == nullptr) return false;
  // x and y are replaced together, only after both have been read from the new key.
  m_Numbers[kX] = std::move(x);
  m_Numbers[kY] = std::move(y);
  return true;
}

bool CDSAKeyObj::Sign(const uint8_t* pHash, CK_ULONG ulHashLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return false;
  // Length query: nothing is signed and no key is needed.
  if (pOut == nullptr) {
    *pulOutLen = SIGN_LEN;
    return true;
  }
  if (*pulOutLen < SIGN_LEN || pHash == nullptr || ulHashLen == 0) return false;
  // A missing number makes Key null, so ContextOf returns null and the method returns false.
  const PkeyPtr key = Key(true);
  const PkeyCtxPtr context = ContextOf(key.get());
  size_t derLength = 0;
  // The first call only sizes the DER signature; the second writes it into a buffer that is wiped
  // when it goes.
  if (context == nullptr || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &derLength, pHash, ulHashLen) != 1)
    return false;
  WipedBuffer der;
  if (!der.Allocate(derLength) || EVP_PKEY_sign(context.get(), der.Data(), &derLength, pHash, ulHashLen) != 1)
    return false;
  // d2i_DSA_SIG advances the pointer it is given, so it gets a copy and der keeps its own.
  const unsigned char* p = der.Data();
  const DsaSigPtr signature(d2i_DSA_SIG(nullptr, &p, static_cast<long>(derLength)));
  if (signature == nullptr) return false;
  const BIGNUM* pR = nullptr;
  const BIGNUM* pS = nullptr;
  DSA_SIG_get0(signature.get(), &pR, &pS);
  // r fills the first 20 bytes and s the next 20, least significant byte first. A half longer than
  // 20 bytes fails here.
  if (!LittleEndianBytesOf(pR, kHalf, pOut) || !LittleEndianBytesOf(pS, kHalf, pOut + kHalf)) return false;
  *pulOutLen = SIGN_LEN;
  return true;
}

bool CDSAKeyObj::Verify(const uint8_t* pHash, CK_ULONG ulHashLen, const uint8_t* pSignature,
                        CK_ULONG ulSignatureLen) {
  if (pHash == nullptr || ulHashLen == 0 || ulHashLen > DATA_LEN || pSignature == nullptr ||
      ulSignatureLen != SIGN_LEN)
    return false;
  // Each 20-byte half is read least significant byte first, the inverse of Sign.
  BignumPtr r(BN_lebin2bn(pSignature, kHalf, nullptr));
  BignumPtr s(BN_lebin2bn(pSignature + kHalf, kHalf, nullptr));
  DsaSigPtr signature(DSA_SIG_new());
  // DSA_SIG_set0 takes ownership only when it succeeds, so r and s are released only after that
  // check; on failure their unique_ptrs still free them.
  if (r == nullptr || s == nullptr || signature == nullptr || DSA_SIG_set0(signature.get(), r.get(), s.get()) != 1)
    return false;
  r.release();  // the signature owns them now
  s.release();
  unsigned char* pDer = nullptr;
  // With a null *pDer, i2d_DSA_SIG allocates the DER buffer, which OPENSSL_free releases below.
  const int derLength = i2d_DSA_SIG(signature.get(), &pDer);
  if (derLength <= 0) return false;
  const PkeyPtr key = Key(false);
  const PkeyCtxPtr context = ContextOf(key.get());
  // EVP_PKEY_verify gives 1 for a valid signature, 0 for an invalid one and a negative value on
  // error; anything but 1 counts as invalid.
  const bool bValid = context != nullptr && EVP_PKEY_verify_init(context.get()) == 1 &&
                      EVP_PKEY_verify(context.get(), pDer, static_cast<size_t>(derLength), pHash, ulHashLen) == 1;
  OPENSSL_free(pDer);
  return bValid;
}
