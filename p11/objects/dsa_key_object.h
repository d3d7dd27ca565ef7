// The module's DSA key, public or private (CKK_DSA). All its arithmetic runs
// on the host with OpenSSL (the module's library context).
//
// Its signatures have the module's own form, which stored data and peers
// rely on: 40 bytes, r then s, each a 20-byte little-endian number (least
// significant byte first). That is the reverse of each half of a PKCS#11
// CKM_DSA signature. Both halves are below the subprime q, so the form holds
// the signatures of a q of at most 160 bits only; the module neither makes
// nor uses a key with a longer one.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_keys.h"
#include "p11/objects/key_object.h"

class WipedBuffer;

class CDSAKeyObj : public CAsymKeyObj {
 public:
  // The hash length signing and verification take, and the signature length.
  static constexpr uint32_t DATA_LEN = 20;
  static constexpr uint32_t SIGN_LEN = 40;
  // The longest subprime q whose signatures fit SIGN_LEN.
  static constexpr int MAX_SUBPRIME_BITS = 160;

  explicit CDSAKeyObj(bool bPrivate) : CAsymKeyObj(bPrivate) {}

  // The DSA template of the key's half; the same on every file-system version.
  bool InitObject() override;
  // Rebuilds the key from its index file (whose part 0 holds the token flags
  // on every version): the part-2 file must be readable, part 1 is read now,
  // the others on first use. CKR_GENERAL_ERROR on any failure.
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);

  // Load the domain parameters p, q, g, the private value x or the public
  // value y from the attribute's bytes (an empty value leaves it absent);
  // false for a null attribute or a value that cannot be held.
  bool SetPrime(const CObjAttr* pAttr);
  bool SetSubprime(const CObjAttr* pAttr);
  bool SetBase(const CObjAttr* pAttr);
  bool SetPrivateValue(const CObjAttr* pAttr);
  bool SetPublicValue(const CObjAttr* pAttr);
  // One number as bytes(x) bytes; false when it is absent.
  bool GetPrime(WipedBuffer& out) const;
  bool GetSubprime(WipedBuffer& out) const;
  bool GetBase(WipedBuffer& out) const;
  bool GetPrivateValue(WipedBuffer& out) const;
  bool GetPublicValue(WipedBuffer& out) const;

  // A subprime is loaded and has at most MAX_SUBPRIME_BITS bits.
  bool HasSignableSubprime() const;

  // A new x and y for the loaded p, q and g; false when OpenSSL makes none
  // (the old values stay).
  bool GenerateKey();
  // Signs a hash (the session gives DATA_LEN bytes) with p, q, g and x into
  // SIGN_LEN bytes of the module's form. A null output learns the length.
  // *pulOutLen is the room on entry; false when it is below SIGN_LEN, when
  // OpenSSL fails, or r or s does not fit 20 bytes.
  bool Sign(const uint8_t* pHash, CK_ULONG ulHashLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  // Whether the signature, in the module's form, is valid for the hash
  // under p, q, g and y. False for an empty hash or one longer than
  // DATA_LEN, a signature of another length than SIGN_LEN, or an error.
  bool Verify(const uint8_t* pHash, CK_ULONG ulHashLen, const uint8_t* pSignature, CK_ULONG ulSignatureLen);
  uint32_t GetDataLen() const { return DATA_LEN; }
  uint32_t GetSignLen() const { return SIGN_LEN; }

 private:
  enum Number { kP, kQ, kG, kX, kY, kNumberCount };
  bool SetNumber(Number number, const CObjAttr* pAttr);
  bool GetNumber(Number number, WipedBuffer& out) const;
  // The EVP key of the domain parameters with x (and y when held) for
  // signing, with y for verifying; null when a number is missing.
  PkeyPtr Key(bool bPrivate) const;

  BignumPtr m_Numbers[kNumberCount];
};
