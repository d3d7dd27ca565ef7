// The module's Diffie-Hellman key, public or private (CKK_DH): key-pair
// generation for CKM_DH_PKCS_KEY_PAIR_GEN and the shared secret of
// CKM_DH_PKCS_DERIVE, on the host with OpenSSL (the module's library
// context). Diffie-Hellman keys are never read back from a token, so they
// are session objects only.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_keys.h"
#include "p11/objects/key_object.h"

class WipedBuffer;

class CDHObject : public CAsymKeyObj {
 public:
  // The longest prime a derivation takes.
  static constexpr int MAX_PRIME_BITS = 2048;

  explicit CDHObject(bool bPrivate) : CAsymKeyObj(bPrivate) {}

  // The Diffie-Hellman template of the key's half, on every version.
  bool InitObject() override;
  // As CObjectBase::ModifyObject, but a template that asks for CKA_TOKEN
  // true gives CKR_TEMPLATE_INCONSISTENT: a token object of this class would
  // never be loaded again.
  CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;

  // A new key pair for that prime and base (OpenSSL's private value length
  // for the prime), replacing the numbers held. False, holding none, when a
  // number or the generation fails.
  bool GenerateKey(const uint8_t* pBase, CK_ULONG ulBaseLen, const uint8_t* pPrime, CK_ULONG ulPrimeLen);
  // One number of the generated pair as bytes(x) bytes; false when absent.
  bool GetPrime(WipedBuffer& out) const;
  bool GetBase(WipedBuffer& out) const;
  bool GetPublicValue(WipedBuffer& out) const;
  bool GetPrivateValue(WipedBuffer& out) const;

  // The shared secret of CKM_DH_PKCS_DERIVE: g^(xy) mod p from the base key's
  // CKA_PRIME, CKA_BASE and CKA_VALUE and the other party's public value, as
  // a big-endian byte string without leading zero bytes. The base key may be
  // any object of the slot; it must be a Diffie-Hellman private key:
  //   - not one (class, key type): CKR_KEY_TYPE_INCONSISTENT;
  //   - CKA_DERIVE false: CKR_KEY_FUNCTION_NOT_PERMITTED;
  //   - a private object while no user is logged in: CKR_USER_NOT_LOGGED_IN;
  //   - a prime above MAX_PRIME_BITS: CKR_KEY_SIZE_RANGE, before computing;
  //   - no public value, or one outside 1 < y < p - 1: CKR_MECHANISM_PARAM_INVALID;
  //   - numbers missing, or OpenSSL failing: CKR_FUNCTION_FAILED.
  static CK_RV DeriveKey(CObjectBase* pBaseKey, bool bUserLoggedIn, const uint8_t* pPeer, CK_ULONG ulPeerLen,
                         WipedBuffer& secret);

 private:
  enum Number { kP, kG, kX, kY, kNumberCount };
  BignumPtr m_Numbers[kNumberCount];
};
