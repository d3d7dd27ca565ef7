// One encryption or one decryption running in a session, from its Init to
// its end. It holds everything the operation needs between calls, apart
// from the key object, which stays the slot's: the mechanism, the IV and
// CBC chain, the software cipher's own context (key schedule, RC4 stream),
// and the bytes of a multi-part operation that wait for a whole block (a
// padded decryption also holds back its last block). Nothing is shared with
// the other direction or with other sessions using the same key.
//
// Mechanisms: CKM_RSA_PKCS and CKM_RSA_X_509 (RSA keys of at most 2048
// bits, in one part only), RC2 ECB, CBC and CBC_PAD, RC4, DES and triple
// DES ECB, CBC and CBC_PAD (the module's software ciphers), and the token's
// SSF33 and SCB2 in ECB, CBC and CBC_PAD.
//
// Every step follows the PKCS#11 length convention: a null output asks for
// the length (written, CKR_OK, nothing consumed); one too short gets the
// length and CKR_BUFFER_TOO_SMALL, nothing consumed. Whether a result ends
// the operation is the session's decision (p11_session.h). The caller holds
// the slot transaction, and the token lock where the key computes on the
// token.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_cipher.h"

class CCryptToken;
class CObjectBase;
class CRSAKeyObj;
class CTokenCipherKeyObj;

class CCipherOperation {
 public:
  enum class Direction { kEncrypt, kDecrypt };
  // The largest RSA modulus, in bytes, an operation takes.
  static constexpr CK_ULONG MAX_MODULUS_LEN = 256;

  explicit CCipherOperation(Direction direction) : m_Direction(direction) {}
  // Wipes the IV and the bytes held.
  ~CCipherOperation();
  CCipherOperation(const CCipherOperation&) = delete;
  CCipherOperation& operator=(const CCipherOperation&) = delete;

  // Sets the operation up for the mechanism with the key object, whose
  // volume the caller has mounted. Codes:
  //   - CKR_MECHANISM_INVALID: a mechanism not listed above, an SSF33 or
  //     SCB2 mechanism the token does not list (CBC_PAD counts as CBC), or
  //     raw RSA decryption on a token that lists it without CKF_DECRYPT;
  //   - CKR_MECHANISM_PARAM_INVALID: a parameter other than the mechanism's
  //     (none; the 8- or 16-byte IV; CK_RC2_PARAMS; CK_RC2_CBC_PARAMS);
  //   - CKR_KEY_TYPE_INCONSISTENT: a key object not of the mechanism's class
  //     (an RSA public key to encrypt, an RSA private key to decrypt);
  //   - CKR_KEY_SIZE_RANGE: an RSA modulus over MAX_MODULUS_LEN bytes;
  //   - CKR_FUNCTION_FAILED: a private key that the token computes with
  //     that does not live on the private volume;
  //   - CKR_GENERAL_ERROR: CKA_VALUE or an RSA component missing or refused
  //     by the key object, or the cipher not to be had.
  CK_RV Start(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey);

  // The key object the operation uses.
  const CObjectBase* Key() const { return m_pKey; }

  // One part, the whole data. RSA PKCS#1 encryption cuts input longer than
  // the modulus length less 11 into chunks of that length, one block each;
  // decryption takes whole blocks and gives each block's plaintext in turn.
  // CKR_ARGUMENTS_BAD for a null length pointer or null input with a length;
  // CKR_DATA_LEN_RANGE for plaintext that is not whole blocks (unpadded) or
  // longer than a raw RSA block; CKR_ENCRYPTED_DATA_LEN_RANGE for ciphertext
  // that is not whole blocks (at least one when padded) and for padding that
  // is not 1 to block-length bytes of its own length; CKR_DATA_INVALID for
  // empty input to SSF33 or SCB2 in ECB or CBC; CKR_ENCRYPTED_DATA_INVALID
  // for a raw RSA block the key cannot decrypt; CKR_DEVICE_ERROR when the
  // card failed the token's RSA decryption; CKR_GENERAL_ERROR when the
  // cipher fails; the key object's code for SSF33 and SCB2.
  CK_RV Single(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
  // The next part: every whole block is processed, the rest waits for the
  // next part (a padded decryption also keeps its last block back for
  // Final). The output buffer may be the input buffer.
  // CKR_FUNCTION_NOT_SUPPORTED for RSA, which runs in one part only
  // (IsOnePartOnly); otherwise as Single.
  CK_RV Update(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
  // The end of a multi-part operation: a padded encryption pads and
  // encrypts the bytes waiting; a padded decryption decrypts the block held
  // back and removes the padding (a length query gives the block length).
  // CKR_DATA_LEN_RANGE or CKR_ENCRYPTED_DATA_LEN_RANGE when the input was
  // not whole blocks; CKR_FUNCTION_NOT_SUPPORTED for RSA; otherwise as
  // Single.
  CK_RV Final(CK_BYTE* pOut, CK_ULONG* pulOutLen);
  // RSA encrypts and decrypts one block in one part (Single): its steps of
  // several parts are not supported, and leave the operation to Single.
  bool IsOnePartOnly() const { return m_Family == Family::kRsaPkcs || m_Family == Family::kRsaRaw; }

 private:
  enum class Family { kRsaPkcs, kRsaRaw, kStream, kSoftBlock, kTokenBlock };

  bool Encrypting() const { return m_Direction == Direction::kEncrypt; }
  // The mechanism's family, block, mode and parameter checks; the key's
  // class and value.
  CK_RV StartSoftware(const CK_MECHANISM& mechanism, CObjectBase* pKey);
  CK_RV StartToken(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey);
  CK_RV StartRsa(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey);
  // Runs the cipher over ulLength bytes (whole blocks for a block cipher),
  // continuing the chain; pIn and pOut may be the same buffer.
  CK_RV Blocks(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV SingleRsa(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
  CK_RV SinglePadded(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen);
  // The plaintext length of decrypted padded blocks (ulLength at least one
  // block) into *pulPlain; false when the padding is not valid. Only the
  // last byte is looked at.
  bool Unpad(const uint8_t* pPlain, CK_ULONG ulLength, CK_ULONG* pulPlain) const;

  Direction m_Direction;
  Family m_Family = Family::kSoftBlock;
  CK_MECHANISM_TYPE m_Mechanism = 0;
  bool m_bPadded = false;
  bool m_bCbc = false;
  CK_ULONG m_ulBlock = 1;
  CObjectBase* m_pKey = nullptr;
  CRSAKeyObj* m_pRsaKey = nullptr;
  CTokenCipherKeyObj* m_pTokenKey = nullptr;
  CK_ULONG m_ulModulus = 0;
  CipherCtxPtr m_pCipher;  // software ciphers
  uint8_t m_IV[16] = {};   // token ciphers in CBC
  // Input not yet processed: less than one block, or for a padded
  // decryption up to one block more (the block held back).
  uint8_t m_Waiting[32] = {};
  CK_ULONG m_ulWaiting = 0;
};
