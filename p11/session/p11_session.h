#pragma once

#include <cstdint>
#include <memory>

#include <p11-kit/pkcs11.h>

#include "p11/objects/search_template.h"

class CCipherOperation;
class CCryptToken;
class CDigestObj;
class CObjectBase;
class CSlot;

// One session an application opened on a slot of this process: its handle,
// its read-write flag and the operations running in it. Its slot owns it,
// keyed by its handle. Every call on it runs inside that slot's transaction
// (the digests inside its in-process part alone, which keeps the other
// threads of this process out just the same); the session has no lock of its
// own.
//
// Operations. While an operation of a kind runs, its bit is in the active
// set. An Init asks Admits first (refused: CKR_OPERATION_ACTIVE, nothing
// changed), sets its operation up and marks it active (SetActive). Every way
// an operation ends goes through EndOperation, which frees what that kind
// holds; an Init that fails after its admission ends its own kind, so no
// failed Init leaves a bit behind.
//
// Results follow the PKCS#11 conventions: an output buffer that is null asks
// for the length (written, CKR_OK, the operation goes on); one that is too
// short gets the length and CKR_BUFFER_TOO_SMALL (the operation goes on).
// Any other error of a digest, encryption or decryption step ends that
// operation.
class CP11Session {
 public:
  // The kinds of operation, as bits of the active set.
  enum Operation : uint32_t {
    OP_FIND = 0x01,
    OP_DIGEST = 0x02,
    OP_ENCRYPT = 0x04,
    OP_DECRYPT = 0x08,
    OP_SIGN = 0x10,  // signing, and signing with recovery
    OP_VERIFY = 0x20,  // verifying, and verifying with recovery
    OP_RANDOM = 0x40,  // random generation, for the length of the call
  };

  CP11Session(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, bool bReadWrite);
  ~CP11Session();
  CP11Session(const CP11Session&) = delete;
  CP11Session& operator=(const CP11Session&) = delete;

  CK_SESSION_HANDLE GetHandle() const { return m_hSession; }
  CK_SLOT_ID GetSlotID() const { return m_SlotID; }
  bool IsReadWrite() const { return m_bReadWrite; }

  // ------------------------------------------------------- operation state
  uint32_t ActiveOperations() const { return m_ulActiveOps; }
  bool IsActive(Operation op) const { return (m_ulActiveOps & op) != 0; }
  // Whether an Init of op may start now. With nothing active every Init may;
  // otherwise one of the operations listed for it must be active (whatever
  // else is):
  //   find     random
  //   digest   encrypt, decrypt, random
  //   encrypt  sign, digest
  //   decrypt  digest, verify, random
  //   sign     encrypt
  //   verify   decrypt, random
  // Random generation (and seeding) may start unless a decryption or a
  // signing runs. So an operation already running alone refuses a second
  // Init of its kind.
  bool Admits(Operation op) const;
  // Marks an operation set up by its Init as running.
  void SetActive(Operation op) {
    m_ulActiveOps |= op;
    m_ulKeyLostOps &= ~uint32_t{op};
  }
  // Ends an operation of that kind, running or not, and frees what it holds.
  void EndOperation(Operation op);
  // Ends every operation of this session that holds the object (its key,
  // its parameter, its bit), before the object leaves the slot's table.
  void EndOperationsOn(const CObjectBase* pObject);
  // What a step of an operation that does not run answers:
  // CKR_FUNCTION_FAILED, once, when it ended because its key left the table
  // (EndOperationsOn: destroyed, here or by another process), else
  // CKR_OPERATION_NOT_INITIALIZED.
  CK_RV NotRunning(Operation op);

  // --------------------------------------------------------- object search
  // Starts a search; a search already running is ended first, even when
  // this one is then refused. Admitted beside random generation only
  // (CKR_OPERATION_ACTIVE). CKR_ARGUMENTS_BAD for a null template with
  // entries; the template's own codes (CSearchTemplate::Init). An object
  // matches when every entry of the template holds for it: a type named
  // twice with one value matches as once, with two values nothing. An empty
  // template matches every object the search may see.
  CK_RV FindObjectsInit(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // Continues the search through the slot's object table (the slot is the
  // session's own; the caller holds the token lock), in ascending handle
  // order from behind the last object passed, writing up to ulMaxObjectCount
  // matching handles. Private objects are seen only while the user is
  // logged in. Objects leaving the table meanwhile are neither repeated nor
  // skipped over; new ones come in their place by handle. An object with a
  // part not loaded gets its volume mounted first, once per call for the
  // objects of one visibility that follow each other; when that fails, the
  // mount's code is returned (logged) with the handles found so far counted,
  // and the next call tries that object again; so too CKR_DEVICE_ERROR when
  // the card failed a read of a part the match needs (an object it fails to
  // give neither matches nor is passed). CKR_DEVICE_ERROR, nothing found,
  // when the token lock could not bring the objects of a volume the search
  // covers up to date with another process's change (the card failed it):
  // the table is no listing of the token then. CKR_OPERATION_NOT_INITIALIZED
  // (count 0) without a search; CKR_ARGUMENTS_BAD for null pointers.
  CK_RV FindObjects(CSlot& slot, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount);
  // Ends the search; CKR_OK also when none runs.
  CK_RV FindObjectsFinal();

  // --------------------------------------------------------------- digests
  // MD2, MD5 and SHA-1 (the parameter is ignored). Admitted beside an
  // encryption, a decryption or random generation. A digest already running
  // beside one of them is replaced. CKR_ARGUMENTS_BAD for a null mechanism,
  // CKR_MECHANISM_INVALID for any other mechanism (no digest left running).
  CK_RV DigestInit(const CK_MECHANISM* pMechanism);
  // The digest of one part, ending the digest.
  CK_RV Digest(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  CK_RV DigestUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV DigestFinal(CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  // Each of the three: CKR_OPERATION_NOT_INITIALIZED without a digest;
  // CKR_ARGUMENTS_BAD for a null length pointer or null data with a length;
  // CKR_FUNCTION_FAILED when the digest library fails.

  // ---------------------------------------------------------- random numbers
  // The token's generator takes no seed: the seed is checked and forgotten.
  // Both are refused beside a decryption or a signing (CKR_OPERATION_ACTIVE);
  // CKR_ARGUMENTS_BAD for a null buffer with a length.
  CK_RV SeedRandom(const CK_BYTE* pSeed, CK_ULONG ulSeedLen);
  // ulLength bytes from the token's generator (the caller holds the token
  // lock); a length of 0 asks the token nothing. CKR_GENERAL_ERROR without a
  // token object; otherwise the token's code, the buffer undefined on failure.
  CK_RV GenerateRandom(CCryptToken* pToken, CK_BYTE* pRandomData, CK_ULONG ulLength);

  // ----------------------------------------------- signing and verification
  // Mechanisms: CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD2_RSA_PKCS,
  // CKM_MD5_RSA_PKCS and CKM_SHA1_RSA_PKCS with an RSA key, CKM_DSA with a
  // DSA key (its 40-byte signature in the module's form, dsa_key_object.h);
  // with recovery only the first two. The hash mechanisms also run in
  // several parts; each operation hashes into a digest object of its own.
  // A signing needs the private half of a key, a verification the public
  // half. A private RSA key in a key slot of a token that signs with RSA
  // computes there (it must be a token object); every other key computes on
  // the host with the numbers the Init reads from its attributes.
  //
  // The Inits take the key from the slot's object table (the slot is the
  // session's own; the caller holds the token lock for a signing) and check,
  // in this order:
  //   - the usage attribute (CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY,
  //     CKA_VERIFY_RECOVER) as CheckKeyUsage (key_usage.h) checks it;
  //   - CKR_ARGUMENTS_BAD for a null mechanism;
  //   - CKR_KEY_HANDLE_INVALID for a handle the table does not hold;
  //   - CKR_GENERAL_ERROR for a slot without a token object;
  //   - SignRecoverInit: CKR_MECHANISM_PARAM_INVALID for a parameter;
  //   - CKR_OPERATION_ACTIVE when Admits refuses (nothing changed);
  //   - VerifyRecoverInit: CKR_MECHANISM_PARAM_INVALID for a parameter;
  //   - CKR_MECHANISM_INVALID for another mechanism, and for CKM_RSA_X_509
  //     signing on a token that lists it without CKF_SIGN;
  //   - CKR_KEY_TYPE_INCONSISTENT for a key of another type or the wrong half;
  //   - CKR_TEMPLATE_INCONSISTENT for a session key where the token signs;
  //   - the mount's code when the key's volume cannot be mounted, and
  //     CKR_GENERAL_ERROR when a number of the key cannot be read
  //     (CKR_DEVICE_ERROR when the card failed the read);
  //   - CKR_KEY_SIZE_RANGE for an RSA modulus of 0 or over 2048 bits, and
  //     for a DSA subprime of more than 160 bits (CDSAKeyObj).
  // From the admission on, a failed Init leaves no operation of its kind.
  // The other mechanisms' parameters are not used.
  CK_RV SignInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV SignRecoverInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV VerifyInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV VerifyRecoverInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  // The steps. Each answers CKR_OPERATION_NOT_INITIALIZED when no operation
  // of its kind runs, and CKR_ARGUMENTS_BAD for a null length pointer or
  // signature pointer, or null data with a length. Every result but a
  // length query and CKR_BUFFER_TOO_SMALL ends the operation; a signing
  // also ends when it signed. A signing that hashes in parts started by
  // SignInit ends with SignFinal.
  //
  // The signature is the modulus length (40 for DSA). Lengths: data over
  // the modulus length less 11 for CKM_RSA_PKCS, over the modulus length for
  // CKM_RSA_X_509, other than 20 for CKM_DSA give CKR_DATA_LEN_RANGE; a raw
  // RSA block not below the modulus CKR_DATA_INVALID, before the card sees
  // it. A signing that then fails answers CKR_DEVICE_ERROR when the card ran
  // it, whatever the card said (the block is the module's), and
  // CKR_FUNCTION_FAILED when the host did.
  CK_RV Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  // Sign for the two recovering mechanisms; CKR_OPERATION_NOT_INITIALIZED
  // for a signing SignInit began with another one.
  CK_RV SignRecover(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  // Hashes a part. A mechanism that does not hash signs in one part only:
  // CKR_FUNCTION_NOT_SUPPORTED, which clients (pkcs11-tool) take as that,
  // and the operation ends.
  CK_RV SignUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
  // CKR_FUNCTION_NOT_SUPPORTED for a mechanism that does not hash; when no
  // part came, the signature of no data.
  CK_RV SignFinal(CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  // CKR_OK for a valid signature; CKR_SIGNATURE_INVALID for another one;
  // CKR_SIGNATURE_LEN_RANGE for one of the wrong length; the data lengths
  // as Sign.
  CK_RV Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  CK_RV VerifyUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
  // As SignFinal, with Verify's results.
  CK_RV VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  // The data the signature holds, by the length convention;
  // CKR_OPERATION_NOT_INITIALIZED for a verification VerifyInit began with
  // a mechanism that does not recover,
  // CKR_SIGNATURE_LEN_RANGE and CKR_SIGNATURE_INVALID as Verify.
  CK_RV VerifyRecover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData, CK_ULONG* pulDataLen);

  // ---------------------------------------------- encryption and decryption
  // The mechanisms and their codes are those of CCipherOperation.
  //
  // Starts an encryption (admitted beside a signing or a digest) or a
  // decryption (beside a digest, a verification or random generation) with
  // the key of that handle in the slot's table; any operation of the kind
  // left from before is ended first, and a failed Init leaves none. The
  // caller holds the slot transaction; a decryption's caller also holds the
  // token lock with the PKI application selected. Codes, in order:
  //   CKR_ARGUMENTS_BAD (null mechanism), CKR_KEY_HANDLE_INVALID (no such
  //   object), CKR_GENERAL_ERROR (no token), CKR_OPERATION_ACTIVE;
  //   for a private key, CKR_USER_NOT_LOGGED_IN without a user login or
  //   when the token refuses the cached PIN again; the mount's code when
  //   the key's volume cannot be mounted; the mechanism's codes
  //   (CCipherOperation::Start); CKR_KEY_FUNCTION_NOT_PERMITTED when the
  //   key's usage attribute (CKA_ENCRYPT or CKA_DECRYPT as the caller names
  //   it) is not true; CKR_DEVICE_ERROR in place of a failure to read a
  //   part of the key when the card failed the read.
  CK_RV EncryptInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage);
  CK_RV DecryptInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage);
  // The steps: CKR_OPERATION_NOT_INITIALIZED without an operation of their
  // direction. The one-part steps and the final steps end the operation
  // unless they answered a length query or CKR_BUFFER_TOO_SMALL; an update
  // ends it only on an error other than CKR_BUFFER_TOO_SMALL.
  CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncryptedData, CK_ULONG* pulEncryptedDataLen);
  CK_RV EncryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart, CK_ULONG* pulEncryptedPartLen);
  CK_RV EncryptFinal(CK_BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen);
  CK_RV Decrypt(const CK_BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE* pData, CK_ULONG* pulDataLen);
  CK_RV DecryptUpdate(const CK_BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart, CK_ULONG* pulPartLen);
  CK_RV DecryptFinal(CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen);

 private:
  // A signing or a verification (with recovery or not) as its Init set it up.
  struct SignatureContext {
    CK_MECHANISM_TYPE mechanism = 0;
    CObjectBase* pKey = nullptr;  // an entry of the slot's object table, not owned
    CK_ULONG ulSignatureLen = 0;  // the modulus length, or 40 for DSA
    std::unique_ptr<CDigestObj> pDigest;  // the hash of the parts, from the first one
  };

  // What the four Inits share; bRecover restricts the mechanisms.
  CK_RV SignatureInit(Operation op, CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                      bool bRecover);
  // The Init's checks after the admission, filling the context.
  CK_RV SetUpSignature(Operation op, CSlot& slot, CK_MECHANISM_TYPE mechanism, CObjectBase* pObject, bool bRecover);
  // The work of Sign and SignRecover, and of Update for either kind.
  CK_RV SignData(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV VerifyData(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  CK_RV HashPart(Operation op, const CK_BYTE* pPart, CK_ULONG ulPartLen);
  // The hash of the parts, started (as that of no data) when none came yet;
  // null when it cannot be started.
  static CDigestObj* PartsDigest(SignatureContext& context);
  SignatureContext& ContextOf(Operation op) { return op == OP_SIGN ? m_Sign : m_Verify; }
  // Ends the operation unless the result keeps it (a length query answered,
  // or CKR_BUFFER_TOO_SMALL); returns the result.
  CK_RV EndUnlessKept(Operation op, CK_RV rv, bool bLengthQuery);


  // The end of Digest and DigestFinal: the length convention, then the
  // digest written and the operation ended.
  CK_RV FinishDigest(CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  // The common part of EncryptInit and DecryptInit.
  CK_RV CipherInit(Operation op, CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                   CK_ATTRIBUTE_TYPE usage);
  // The operation of that direction; null when none runs.
  std::unique_ptr<CCipherOperation>& Cipher(Operation op) { return op == OP_ENCRYPT ? m_pEncrypt : m_pDecrypt; }
  // One step of an encryption or decryption, then its end where the result
  // calls for it (bLastStep: a one-part or final step).
  template <typename Step>
  CK_RV CipherStep(Operation op, bool bLastStep, const CK_BYTE* pOut, Step step);

  CK_SLOT_ID m_SlotID;
  CK_SESSION_HANDLE m_hSession;
  bool m_bReadWrite;
  uint32_t m_ulActiveOps = 0;
  uint32_t m_ulKeyLostOps = 0;  // ended by EndOperationsOn, not yet answered
  CSearchTemplate m_FindTemplate;
  CK_OBJECT_HANDLE m_hFindAfter = CK_INVALID_HANDLE;  // the last object the search passed
  std::unique_ptr<CDigestObj> m_pDigest;              // the digest operation's own
  SignatureContext m_Sign;
  SignatureContext m_Verify;
  std::unique_ptr<CCipherOperation> m_pEncrypt;
  std::unique_ptr<CCipherOperation> m_pDecrypt;
};
