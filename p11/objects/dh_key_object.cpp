/*
 * Diffie-Hellman keys keep p, g, x and y in m_Numbers, and only GenerateKey fills them: it builds
 * an OpenSSL parameter key from the given prime and base and generates a pair from it. DeriveKey
 * is static and reads the base key's attributes, not m_Numbers. It checks the key and the peer
 * value, then builds its own key and a peer key, and OpenSSL computes the secret from the two.
 * ModifyObject puts a token-object check in front of the base class's.
 */
#include "p11/objects/dh_key_object.h"

#include <openssl/core_names.h>

#include "p11/objects/attribute_templates.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";
// Indexed by the Number enum (kP, kG, kX, kY), so its order must match that enum's.
const char* const kNumberNames[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PRIV_KEY,
                                    OSSL_PKEY_PARAM_PUB_KEY};

// An attribute of the key as a number; null when it is missing or empty.
BignumPtr NumberOf(CObjectBase* pKey, CK_ATTRIBUTE_TYPE type) {
  CObjAttr* pAttr = nullptr;
  // An empty attribute counts as missing rather than as the number 0.
  if (!pKey->GetObjAttrByType(type, &pAttr) || pAttr->GetValueLen() == 0) return nullptr;
  return BignumOf(pAttr->GetValuePtr(), pAttr->GetValueLen());
}

// Whether the key is a Diffie-Hellman private key as its attributes say.
bool IsDhPrivateKey(CObjectBase* pKey) {
  CK_OBJECT_CLASS objectClass = 0;
  CObjAttr* pKeyType = nullptr;
  // Goes by the object's class and CKA_KEY_TYPE attributes, not by its C++ type.
  return pKey->GetObjClass(&objectClass) && objectClass == CKO_PRIVATE_KEY &&
         pKey->GetObjAttrByType(CKA_KEY_TYPE, &pKeyType) && pKeyType->GetULongValue() == CKK_DH;
}

}  // namespace

bool CDHObject::InitObject() { return InitAttributes(DhKeyTemplate(IsPrivateKey())); }

CK_RV CDHObject::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  // The check comes before the base class, so the base class never sees such a template.
  if (AsksForTokenObject(pTemplate, ulCount)) {
    MsgLogError(kTag, "a Diffie-Hellman key cannot be a token object");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CObjectBase::ModifyObject(pTemplate, ulCount);
}

bool CDHObject::GenerateKey(const uint8_t* pBase, CK_ULONG ulBaseLen, const uint8_t* pPrime, CK_ULONG ulPrimeLen) {
  // Clearing first means that every failing return below leaves no number held.
  for (BignumPtr& number : m_Numbers) number.reset();
  if (pBase == nullptr || pPrime == nullptr) return false;
  BignumPtr prime = BignumOf(pPrime, ulPrimeLen);
  BignumPtr base = BignumOf(pBase, ulBaseLen);
  if (prime == nullptr || base == nullptr) return false;
  // Only p and g go in, with no subgroup order, so OpenSSL picks the private value's length.
  const PkeyPtr parameters = PkeyOf("DH", EVP_PKEY_KEY_PARAMETERS,
                                    {{kNumberNames[kP], prime.get()}, {kNumberNames[kG], base.get()}});
  const PkeyPtr key = GenerateFromParameters(parameters.get());
  if (key == nullptr) return false;
  BignumPtr x = ComponentOf(key.get(), kNumberNames[kX]);
  BignumPtr y = ComponentOf(key.get(), kNumberNames[kY]);
  if (x == nullptr || y == nullptr) return false;
  // The members are replaced only after all four numbers have been obtained.
  m_Numbers[kP] = std::move(prime);
  m_Numbers[kG] = std::move(base);
  m_Numbers[kX] = std::move(x);
  m_Numbers[kY] = std::move(y);
  return true;
}

bool CDHObject::GetPrime(WipedBuffer& out) const { return m_Numbers[kP] && BytesOf(m_Numbers[kP].get(), out); }
bool CDHObject::GetBase(WipedBuffer& out) const { return m_Numbers[kG] && BytesOf(m_Numbers[kG].get(), out); }
bool CDHObject::GetPublicValue(WipedBuffer& out) const { return m_Numbers[kY] && BytesOf(m_Numbers[kY].get(), out); }
bool CDHObject::GetPrivateValue(WipedBuffer& out) const { return m_Numbers[kX] && BytesOf(m_Numbers[kX].get(), out); }

CK_RV CDHObject::DeriveKey(CObjectBase* pBaseKey, bool bUserLoggedIn, const uint8_t* pPeer, CK_ULONG ulPeerLen,
                           WipedBuffer& secret) {
  // Any object of another C++ class fails here with CKR_KEY_TYPE_INCONSISTENT, just as a CDHObject
  // whose attributes say otherwise does.
  auto* pBase = dynamic_cast<CDHObject*>(pBaseKey);
  if (pBase == nullptr || !pBase->IsPrivateKey() || !IsDhPrivateKey(pBase)) return CKR_KEY_TYPE_INCONSISTENT;
  CObjAttr* pDerive = nullptr;
  if (!pBase->GetObjAttrByType(CKA_DERIVE, &pDerive) || !pDerive->GetBoolValue()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (pBase->IsPrivateObj() && !bUserLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  if (pPeer == nullptr || ulPeerLen == 0) return CKR_MECHANISM_PARAM_INVALID;

  const BignumPtr prime = NumberOf(pBase, CKA_PRIME);
  const BignumPtr base = NumberOf(pBase, CKA_BASE);
  const BignumPtr value = NumberOf(pBase, CKA_VALUE);
  if (prime == nullptr || base == nullptr || value == nullptr) return CKR_FUNCTION_FAILED;
  // The size check runs before any arithmetic, so an oversized prime costs nothing.
  if (BN_num_bits(prime.get()) > MAX_PRIME_BITS) return CKR_KEY_SIZE_RANGE;
  // The other party's value must lie in 1 < y < p - 1.
  const BignumPtr peer = BignumOf(pPeer, ulPeerLen);
  // top becomes p - 1; BN_sub_word returns 1 on success. For p = 23, only peer values 2 to 21
  // pass, because 1 and 22 raised to any x give a secret of only 1 or ±1.
  const BignumPtr top(BN_dup(prime.get()));
  if (peer == nullptr || top == nullptr || BN_sub_word(top.get(), 1) != 1) return CKR_FUNCTION_FAILED;
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), top.get()) >= 0) return CKR_MECHANISM_PARAM_INVALID;

  // The own key carries p, g and x, and the peer key carries p, g and y. If either cannot be
  // built, the null check on it or on the context below returns CKR_FUNCTION_FAILED.
  const PkeyPtr own = PkeyOf("DH", EVP_PKEY_KEYPAIR,
                             {{kNumberNames[kP], prime.get()}, {kNumberNames[kG], base.get()},
                              {kNumberNames[kX], value.get()}});
  const PkeyPtr other = PkeyOf("DH", EVP_PKEY_PUBLIC_KEY,
                               {{kNumberNames[kP], prime.get()}, {kNumberNames[kG], base.get()},
                                {kNumberNames[kY], peer.get()}});
  const PkeyCtxPtr context = ContextOf(own.get());
  size_t length = 0;
  // The last argument of set_peer_ex asks OpenSSL to validate the peer key. The first derive call
  // only sizes the output. The second may write fewer bytes, and Resize trims the buffer to them.
  if (other == nullptr || context == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), other.get(), 1) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) != 1 || !secret.Allocate(length) ||
      EVP_PKEY_derive(context.get(), secret.Data(), &length) != 1 || !secret.Resize(length)) {
    // Nothing partial is left in the caller's buffer on failure.
    secret.Reset();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}
