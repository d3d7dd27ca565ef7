// The module's RSA key, public or private (CKO_PUBLIC_KEY or CKO_PRIVATE_KEY
// with CKK_RSA).
//
// Where it is kept. On a token that lists CKM_RSA_PKCS_KEY_PAIR_GEN (a
// key-slot token) the key material lives in one of the token's key slots
// 0 to 8 (the KID) and the object in one record file on its volume, named in
// that volume's key-slot index (key_slot_records.h); its public half is read
// back from the slot when first used. Everywhere else (and on storage without
// a token) the key is kept in part files like any object.
//
// Where it computes. A private-key operation of a key-slot object (one whose
// record is stored) runs on the token, addressed by its KID, when the token
// lists CKM_RSA_PKCS. Every other operation runs on the host with OpenSSL
// (the module's library context), with the numbers the caller loaded into
// the object (SetModulus ...): n and e for public-key work, and for
// private-key work also d and, when all five are there, the CRT values.
//
// Byte strings that carry numbers are unsigned big-endian. Private numbers
// and every buffer that held them are wiped when they go.
#pragma once

#include <cstdint>
#include <string>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_keys.h"
#include "p11/objects/key_object.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/wiped_buffer.h"

class CCryptToken;
class CKeySlotIndex;
class CPendingPrivateHalf;

class CRSAKeyObj : public CAsymKeyObj {
 public:
  explicit CRSAKeyObj(bool bPrivate);
  ~CRSAKeyObj() override;

  // The RSA template of the key's half for the token's file-system version
  // (the private template of 0x02030001 has no private components); false,
  // logged, for an unknown version.
  bool InitObject() override;
  // Rebuilds a key kept in part files from its index file, as certificates
  // are rebuilt; parts 3 and 4 (usage flags, key material) are read at once
  // unless the token is a key-slot token. CKR_GENERAL_ERROR on any failure.
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);

  // Whether the object's token keeps RSA keys in key slots.
  bool IsKeySlotToken() const;

  // ------------------------------------------------------ key material
  // Load one number from the attribute's bytes. An empty value leaves the
  // number absent. False for a null attribute, and for a public exponent
  // that is even or 1 (no RSA key has one).
  bool SetModulus(const CObjAttr* pAttr);
  bool SetPublicExponent(const CObjAttr* pAttr);
  bool SetPrivateExponent(const CObjAttr* pAttr);
  bool SetPrime1(const CObjAttr* pAttr);
  bool SetPrime2(const CObjAttr* pAttr);
  bool SetExponent1(const CObjAttr* pAttr);
  bool SetExponent2(const CObjAttr* pAttr);
  bool SetCoefficient(const CObjAttr* pAttr);
  // One number as bytes(x) bytes. False when it is absent, and for the six
  // private numbers on a key-slot token (they never leave the slot).
  bool GetModulus(WipedBuffer& out) const;
  bool GetPublicExponent(WipedBuffer& out) const;
  bool GetPrivateExponent(WipedBuffer& out) const;
  bool GetPrime1(WipedBuffer& out) const;
  bool GetPrime2(WipedBuffer& out) const;
  bool GetExponent1(WipedBuffer& out) const;
  bool GetExponent2(WipedBuffer& out) const;
  bool GetCoefficient(WipedBuffer& out) const;
  // The modulus length in bytes. When no modulus is loaded, CKA_MODULUS and
  // CKA_PUBLIC_EXPONENT are read (their part from the token when needed) and
  // loaded first; 0 when either cannot be.
  uint32_t GetModulusLen();
  // A public key's CKA_MODULUS_BITS, set from its modulus (an application
  // that creates the key gives the modulus alone); false when no modulus can
  // be loaded.
  bool SetModulusBitsFromModulus();

  // Generates a new key on the host, replacing every number the object held:
  // ulModulusBits with the given public exponent (any length). Codes:
  //   - CKR_GENERAL_ERROR on a key-slot token (the token generates there);
  //   - CKR_TEMPLATE_INCONSISTENT on a 0x02030001 token, whose private keys
  //     cannot keep private numbers, and for an exponent that is empty, even
  //     or 1;
  //   - CKR_FUNCTION_FAILED when OpenSSL generates nothing (no number held).
  // The caller checks the size (IsModulusBitsInRange) and takes the numbers
  // with the getters.
  CK_RV GenerateKey(uint32_t ulModulusBits, const uint8_t* pExponent, uint32_t ulExponentLen);
  // The modulus sizes the module takes for a key: those of the
  // CKM_RSA_PKCS_KEY_PAIR_GEN row of the software mechanism table, capped at
  // 1024 bits on a token whose model begins with "Okyra7700" and whose
  // hardware version is 1.5 or older.
  bool IsModulusBitsInRange(uint32_t ulBits) const;

  // -------------------------------------------------------- operations
  // Each takes the input and writes the output, *pulOutLen being the room on
  // entry (at least the modulus length) and the bytes written on success.
  // False, with a null length pointer, too little room, or when OpenSSL or
  // the token fails (a token reply longer than the room among it).
  // Encryption, host only: PKCS#1 v1.5 type 2 padding; raw, the input (at
  // most the modulus length) read as a number, leading zero bytes added.
  bool Encrypt_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  bool Encrypt_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  // Decryption, on the token for a key-slot object (see above), else the
  // host: PKCS#1 v1.5 type 2 padding removed; raw, the whole block.
  bool Decrypt_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  bool Decrypt_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  // Signing, as decryption chooses: PKCS#1 v1.5 type 1 padding of the input
  // (at most the modulus length less 11); raw, the input right-aligned in a
  // zero block of the modulus length (the token aligns it itself).
  bool Sign_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  bool Sign_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  // What a caller answers for the last decryption that failed:
  // CKR_DEVICE_ERROR when the card failed the token's operation (its
  // exchange failed, it answered no verdict of its own, or no reply came),
  // else otherwise (a verdict on the data, a failure on the host).
  CK_RV DeviceErrorOr(CK_RV otherwise) const { return m_bDeviceError ? CK_RV{CKR_DEVICE_ERROR} : otherwise; }
  // What a caller answers for a signing that failed. The block was checked
  // or built by the module, so whatever the card answered is no verdict on
  // the caller's data: CKR_DEVICE_ERROR when the card ran the operation,
  // CKR_FUNCTION_FAILED when the host did.
  CK_RV SigningFailure() const { return ComputesOnToken() ? CKR_DEVICE_ERROR : CKR_FUNCTION_FAILED; }
  // Whether the input, read as a number, is below the modulus: the blocks a
  // raw private-key operation takes. False when no modulus can be loaded.
  bool IsBelowModulus(const uint8_t* pIn, CK_ULONG ulInLen);
  // Verification on the host, as C_Verify reports it: CKR_OK;
  // CKR_SIGNATURE_INVALID for a signature that does not decrypt or does not
  // hold the data; CKR_DATA_LEN_RANGE for data longer than any signature
  // could hold (the modulus length less 11, or the modulus length when raw).
  // Raw verification compares numbers: leading zero bytes do not count.
  CK_RV Verify_Pad_PKCS(const uint8_t* pSignature, CK_ULONG ulSignatureLen, const uint8_t* pData,
                        CK_ULONG ulDataLen);
  CK_RV Verify_Pad_X509(const uint8_t* pSignature, CK_ULONG ulSignatureLen, const uint8_t* pData,
                        CK_ULONG ulDataLen);
  // The data a signature holds, as C_VerifyRecover gives it: a null output
  // learns the length; too little room gives CKR_BUFFER_TOO_SMALL with the
  // length needed; a signature that does not decrypt CKR_SIGNATURE_INVALID.
  // Raw recovery drops the leading zero bytes.
  CK_RV VerifyRecover_Pad_PKCS(const uint8_t* pSignature, CK_ULONG ulSignatureLen, uint8_t* pOut,
                               CK_ULONG* pulOutLen);
  CK_RV VerifyRecover_Pad_X509(const uint8_t* pSignature, CK_ULONG ulSignatureLen, uint8_t* pOut,
                               CK_ULONG* pulOutLen);

  // ---------------------------------------------------------- key slots
  // Everything below acts only on a key-slot token; elsewhere the overrides
  // are those of CObjectBase. The caller holds the token lock and, unless
  // said otherwise, has mounted the key's own volume (the private volume for
  // a private key).
  uint8_t GetKID() const { return m_ucKID; }
  void SetKID(uint8_t ucKID) { m_ucKID = ucKID; }
  // The key's record file; 0 while it has none.
  uint8_t GetObjFileID() const { return m_ucObjFileId; }

  // Sets flags[k] to 1 for every slot free on the current volume, leaving
  // the other flags; true when some slot is free.
  bool GetFreeKID(uint8_t (&flags)[KEY_SLOT_COUNT]);
  // Gives the key to be imported (its CKA_MODULUS and CKA_PUBLIC_EXPONENT
  // set) the lowest key slot it may take: one free on the key's own volume
  // whose entry on the other volume is free too, or names a key whose public
  // half in the slot is this key's modulus and exponent (the other half of
  // the same key). Switches volumes itself and leaves the one that was
  // current. CKR_DEVICE_MEMORY when no slot may take it.
  CK_RV ChooseImportKeySlot();
  // The lowest slot free on both volumes, for a pair the token generates;
  // switches volumes as ChooseImportKeySlot. CKR_DEVICE_MEMORY when none is.
  static CK_RV FindKeySlotFreeOnBothVolumes(CCryptToken* pToken, CObjectStorage* pStorage, uint8_t* pucKID);
  // Overwrites the private half of key slot ucKID with a random exponent,
  // so that the key it held does not stay on the token: a byte shorter than
  // the slot's modulus, given with it. Where the slot's public half does not
  // read, the slot is left as it is, or with bWithoutPublicHalf given an
  // exponent a byte shorter than the smallest modulus a slot takes, without
  // a modulus (CKR_OK too when the card refuses that as a key it does not
  // hold: a slot past its own holds nothing). A key write that failed where
  // the card may have taken it is made once more at once while the token is
  // there. *pbMayHaveLanded: a failed overwrite may have changed the private
  // half (the code is then CKR_DEVICE_REMOVED for a token gone, else
  // CKR_DEVICE_ERROR); false when it left the slot as it was. Nothing else
  // is read or written.
  static CK_RV OverwritePrivateHalf(CCryptToken* pToken, uint8_t ucKID, bool bWithoutPublicHalf,
                                    bool* pbMayHaveLanded);
  // Imports the key's material into key slot KID, before the object is
  // registered: the public half (n and e, without leading zero bytes), then
  // for a private key the private half (n, d and the CRT values when the
  // template keeps all five). Switches volumes as ChooseImportKeySlot. Codes:
  // 0 and nothing written on a token without key slots;
  // CKR_TEMPLATE_INCONSISTENT for a missing or empty modulus or exponent, an
  // exponent that is even, 1 or longer than 4 significant bytes;
  // CKR_TEMPLATE_INCOMPLETE for a private key without a private exponent;
  // CKR_KEY_SIZE_RANGE for a modulus outside IsModulusBitsInRange;
  // CKR_GENERAL_ERROR when the slot may not take this key (see
  // ChooseImportKeySlot); otherwise the token's code. After the private half
  // is written the private exponent and CRT values are wiped from memory.
  // pPending, for a private key: marked (CPendingPrivateHalf::Mark) right
  // before the private half is written, its failure's code ending the
  // import there.
  CK_RV SaveRSAKey(CPendingPrivateHalf* pPending = nullptr);
  // Rebuilds a key from its record file on the current volume; the caller
  // has made the object with the volume's privacy, set its KID, token and
  // name, called InitObject and marked it a token object. The key material is
  // read from the slot on first use. CKR_GENERAL_ERROR or CKR_HOST_MEMORY; a
  // record file that does not read leaves a key read before stored as it
  // was, its values untouched.
  CK_RV LoadObjFile(uint8_t ucFileId);
  // Reads the key's record again (inside a card change: from the card) into
  // parts 0 to 3; the key material stays as held. False when the key has no
  // record or it does not read.
  bool ReadRecordAgain() { return m_ucObjFileId != 0 && ReadRecord(m_ucObjFileId); }

  // A creation template: CKA_PRIVATE_EXPONENT is kept outside the attribute
  // map (never shown, never stored), and on 0x02030001 the CRT values are
  // taken and dropped; otherwise as CObjectBase::ModifyObject.
  CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
  // Writes the whole record. A new record takes the lowest free file id and
  // the slot's entry in the index, which must be free; when anything of a
  // first save fails, the record, its index entry and the container link are
  // undone. When the save of an existing record fails, the parts it was to
  // write are read again from the record at their next use.
  // CKR_GENERAL_ERROR, CKR_HOST_MEMORY or the storage's code
  // (CKR_DEVICE_MEMORY when the volume has no room for the record).
  CK_RV SaveObject(bool bNew) override;
  // Deletes the key. When the index names this record for the KID, the
  // entry is cleared first, then a private key's half in the slot is
  // overwritten (OverwritePrivateHalf: its material does not stay on the
  // token), then the record is deleted; an entry naming another record is
  // left alone and the record goes alone. The entry's write, or the
  // overwrite, decides: its code when it fails, CKR_OK once it succeeded, a
  // record left behind only logged. An entry's write whose answer was lost
  // is read back while the token is there, and the deletion goes on when
  // the entry is free. An overwrite that failed before its key write went
  // out, or that the card refused with nothing written, writes the entry
  // back and the key stays whole; one that may have landed (tried twice
  // while the token is there) leaves the key unlisted and its record
  // behind, and answers CKR_DEVICE_REMOVED (token gone) or CKR_DEVICE_ERROR:
  // the record unlisted has the next login overwrite the slot (CSlot's
  // collection of key slots).
  CK_RV DeleteObjectFiles(bool* pbLeftWhole = nullptr) override;
  // Part 4 (modulus, public exponent, and a public key's modulus bits) from
  // the slot's public half; parts 0 to 3 from the record file.
  bool i_LoadWithCache(uint8_t ucPart) override;

 private:
  // The parts of the RSA templates: in the key-slot form the record holds
  // the rows of parts 0 to 3 and the container name of part 4; the rest of
  // part 4, the key material, comes from the slot.
  static constexpr uint8_t kRecordParts = 5;
  static constexpr uint8_t kKeyMaterialPart = 4;

  enum Number { kN, kE, kD, kP, kQ, kDmp1, kDmq1, kIqmp, kNumberCount };

  bool SetNumber(Number number, const CObjAttr* pAttr);
  bool GetNumber(Number number, WipedBuffer& out) const;
  // The EVP keys of the numbers held, made on first use; null when they
  // cannot be.
  EVP_PKEY* PublicKey();
  EVP_PKEY* PrivateKey();
  void ForgetKeys();
  // A private-key operation goes to the token (key-slot objects only).
  bool ComputesOnToken() const;
  CCryptToken* Token() const;
  // The modulus length, when the output has room for it; 0 otherwise.
  CK_ULONG RoomForModulus(const uint8_t* pOut, const CK_ULONG* pulOutLen);
  // A host operation writing one block: the input as given, or (bRightAlign)
  // right-aligned in a zero block of the modulus length.
  bool HostBlock(EVP_PKEY* pKey, int operation, int padding, bool bRightAlign, const uint8_t* pIn, CK_ULONG ulInLen,
                 uint8_t* pOut, CK_ULONG* pulOutLen);
  // The data a signature holds (the whole block when raw); false when it
  // does not decrypt.
  bool Recover(int padding, const uint8_t* pSignature, CK_ULONG ulSignatureLen, WipedBuffer& data);

  // The key-slot form (rsa_key_slots.cpp, rsa_key_slot_record.cpp).
  // For each slot, whether this key may be imported into it.
  CK_RV UsableKeySlots(bool (&usable)[KEY_SLOT_COUNT]);
  CK_RV SaveRecord(bool bNew);
  // Undoes a failed first save: the record file, and the container link.
  void UndoFirstSave(bool bContainerCreated, bool bContainerReferenced, const std::string& container);
  // The key's modulus and public exponent from its slot, as the token
  // object holds them while no command may have changed the slot
  // (CCryptToken::ReadKeySlotPublicHalf).
  bool LoadFromSlot();
  bool ReadRecord(uint8_t ucFileId);
  uint32_t i_CalcRecordSize() const;
  bool i_SaveRecordToBuf(uint8_t* pBuffer);
  bool i_LoadRecordFromBuf(const uint8_t* pBuffer, uint32_t ulLength);

  // Whether the token operation succeeded; a device error is kept for
  // DeviceErrorOr.
  bool TokenDone(CK_RV rv, const char* szWhat);

  uint8_t m_ucKID = 0;
  uint8_t m_ucObjFileId = 0;
  bool m_bDeviceError = false;
  // CKA_PRIVATE_EXPONENT of a key-slot private key until it is imported.
  WipedBuffer m_PrivateExponent;
  BignumPtr m_Numbers[kNumberCount];
  PkeyPtr m_pPublicKey;
  PkeyPtr m_pPrivateKey;
};
