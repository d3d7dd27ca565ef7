// Signing and verification through the module's functions with keys that
// compute on the host (a token that does not sign with RSA itself), over the
// daemon played by the test, with OpenSSL as the judge: every mechanism in
// one part and hashed in several, recovery, the codes and the rules of when
// an operation ends, and operations whose key leaves the slot.
#include <gtest/gtest.h>


#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/api/tests/signature_oracle.h"
#include "p11/api/tests/signing_calls.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using sigtest::Bytes;
using Answer = ScriptedTokenDaemon::Answer;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";
// kTrue and kFalse have static storage because Flag hands out pointers to them, and those pointers
// must still be valid when ModifyObject reads the attribute.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
// Every RSA mechanism the first test runs in one part. With the 1024-bit test key, each signature
// is 128 bytes.
const CK_MECHANISM_TYPE kRsaMechanisms[] = {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS,
                                            CKM_SHA1_RSA_PKCS};
// The subset that hashes its input, and so also accepts the data in several parts.
const CK_MECHANISM_TYPE kHashMechanisms[] = {CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS};

// Casts away const because the PKCS#11 calls take non-const byte pointers. The string must outlive
// every use of the pointer.
CK_BYTE_PTR P(const std::string& text) { return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(text.data())); }
using sigtest::P;
// The attribute points into the caller's bytes rather than holding a copy, so the bytes must live
// until ModifyObject has consumed the entry.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return {type, P(value), value.size()}; }
// Builds a one-byte boolean attribute whose value is either kTrue or kFalse.
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}

class SigningOnTheHost : public qvtest::IsolatedTest {
 protected:
  // Every test starts with the daemon running under the temporary root, the module initialised,
  // and one session with the user logged in. ForModule can return null, and the assertion stops
  // the test before C_Initialize runs against no daemon.
  void SetUp() override {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, "87654321");
    ASSERT_NE(daemon_, nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    hSession_ = Open();
    ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  }
  void TearDown() override {
    // Storage is released after C_Finalize, and the daemon last, since the storage was made from
    // the slot's token.
    C_Finalize(nullptr);  // the objects go before their storage
    storage_.reset();
    daemon_.reset();
  }

  // On failure this records a non-fatal error and returns CK_INVALID_HANDLE, so a test goes on and
  // fails at its next call.
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_OK);
    return hSession;
  }

  // A session key of the class, made from the entries and placed in the
  // slot's table as the slot places the objects a session creates.
  template <typename Key>
  CK_OBJECT_HANDLE AddKey(bool bPrivate, std::vector<CK_ATTRIBUTE> entries, CK_SESSION_HANDLE hOwner) {
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot);
    // The helper lives until return, so building the key and adding it to the table both happen
    // under it.
    CScopedLockSlotHelper transaction(slot);
    // One storage is created on first use from the slot's token. Every key the test adds shares
    // it, and TearDown releases it.
    if (storage_ == nullptr) storage_ = std::make_unique<CTokenObjectStorage>(slot->GetTokenPtr());
    auto key = std::make_unique<Key>(bPrivate);
    // The key is given its storage before InitObject runs.
    key->SetToken(storage_.get());
    EXPECT_TRUE(key->InitObject());
    // CKA_PRIVATE is appended after the caller's entries and always mirrors bPrivate.
    entries.push_back(Flag(CKA_PRIVATE, bPrivate));
    EXPECT_EQ(key->ModifyObject(entries.data(), entries.size()), CKR_OK);
    // The owning session decides the key's lifetime. The last test relies on closing this session
    // removing the key from the table.
    key->SetSessionHandle(hOwner);
    // The returned handle is whatever the slot's table assigns.
    return slot->Objects().Add(std::move(key));
  }
  // The caller's extra entries come first, then the key material. A public key gets only the
  // modulus and public exponent, while a private key also gets the CRT values. An hOwner of 0
  // means the fixture's logged-in session.
  CK_OBJECT_HANDLE AddRsa(bool bPrivate, std::vector<CK_ATTRIBUTE> more = {}, CK_SESSION_HANDLE hOwner = 0) {
    const sigtest::RsaKey& key = keytest::Rsa1024();
    more.insert(more.end(), {Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e)});
    if (bPrivate)
      more.insert(more.end(), {Entry(CKA_PRIVATE_EXPONENT, key.d), Entry(CKA_PRIME_1, key.p),
                               Entry(CKA_PRIME_2, key.q), Entry(CKA_EXPONENT_1, key.dmp1),
                               Entry(CKA_EXPONENT_2, key.dmq1), Entry(CKA_COEFFICIENT, key.iqmp)});
    return AddKey<CRSAKeyObj>(bPrivate, more, hOwner != 0 ? hOwner : hSession_);
  }
  // Both halves share one domain. The private key stores x in CKA_VALUE and the public key stores
  // y.
  CK_OBJECT_HANDLE AddDsa(bool bPrivate) {
    const sigtest::DsaKey& key = sigtest::Dsa();
    return AddKey<CDSAKeyObj>(bPrivate,
                              {Entry(CKA_PRIME, keytest::DsaP()), Entry(CKA_SUBPRIME, keytest::DsaQ()),
                               Entry(CKA_BASE, keytest::DsaG()), Entry(CKA_VALUE, bPrivate ? key.x : key.y)},
                              hSession_);
  }

  // When bRecover is true, the data is signed through the recovery functions instead of the plain
  // sign functions.
  Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Bytes& data, bool bRecover = false) {
    return sigtest::SignOnce(hSession_, type, hKey, data, bRecover);
  }
  Bytes SignInParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Bytes& data, const std::vector<size_t>& cuts) {
    return sigtest::SignInParts(hSession_, type, hKey, data, cuts);
  }
  CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Bytes& data, const Bytes& signature) {
    return sigtest::VerifyOnce(hSession_, type, hKey, data, signature);
  }
  CK_RV VerifyInParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, const Bytes& data,
                      const std::vector<size_t>& cuts, const Bytes& signature) {
    return sigtest::VerifyInParts(hSession_, type, hKey, data, cuts, signature);
  }
  // Reads the log file the isolated test writes, so a test can check what the module logged.
  std::string Log() { return qvtest::ReadFile(isolation_.LogFile()); }

  // The temporary directory under which the daemon keeps its state for this test only.
  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  // Null until the first AddKey call creates it.
  std::unique_ptr<CTokenObjectStorage> storage_;
  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
};

// Copies only the characters, with no terminating zero, so the message length equals the text
// length.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(SigningOnTheHost, RsaSignaturesAgreeWithOpenSSLInOnePartAndHashedInSeveral) {
  const sigtest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hPrivate = AddRsa(true), hPublic = AddRsa(false);
  const Bytes data = Text("the quick brown fox jumps over the lazy dog");
  for (CK_MECHANISM_TYPE mechanism : kRsaMechanisms) {
    SCOPED_TRACE("mechanism 0x" + std::to_string(mechanism));
    const Bytes signature = Sign(mechanism, hPrivate, data);
    // A 1024-bit modulus makes every RSA signature 128 bytes, whichever mechanism padded or hashed
    // the input.
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_TRUE(sigtest::OracleRsaVerifies(oracle, mechanism, data, signature)) << "OpenSSL verifies ours";
    const Bytes theirs = sigtest::OracleRsaSign(oracle, mechanism, data);
    EXPECT_EQ(Verify(mechanism, hPublic, data, theirs), CKR_OK) << "we verify OpenSSL's";
    Bytes altered = theirs;
    // Flipping one bit in the middle of an otherwise valid signature must turn verification into
    // CKR_SIGNATURE_INVALID.
    altered[60] ^= 0x10;
    EXPECT_EQ(Verify(mechanism, hPublic, data, altered), CKR_SIGNATURE_INVALID);
  }
  // The hash mechanisms in parts, empty ones among them, give the one-part
  // signature and verify, with an empty message too.
  for (CK_MECHANISM_TYPE mechanism : kHashMechanisms) {
    SCOPED_TRACE("mechanism 0x" + std::to_string(mechanism));
    const Bytes whole = Sign(mechanism, hPrivate, data);
    // The parted signature must match the one-part signature byte for byte. That holds because
    // these paddings are deterministic.
    EXPECT_EQ(SignInParts(mechanism, hPrivate, data, {0, 5, 5, 40}), whole);
    EXPECT_EQ(VerifyInParts(mechanism, hPublic, data, {1, 20}, whole), CKR_OK);
    // A valid signature over different data must be refused even when the data arrives in parts.
    EXPECT_EQ(VerifyInParts(mechanism, hPublic, Text("other data"), {3}, whole), CKR_SIGNATURE_INVALID);
    // No data and no cuts at all still has to give a signature that OpenSSL accepts over the empty
    // message.
    const Bytes empty = SignInParts(mechanism, hPrivate, {}, {});
    EXPECT_TRUE(sigtest::OracleRsaVerifies(oracle, mechanism, {}, empty));
  }
}

TEST_F(SigningOnTheHost, DsaSignaturesAgreeWithOpenSSLInTheModulesForm) {
  const sigtest::DsaKey& oracle = sigtest::Dsa();
  const CK_OBJECT_HANDLE hPrivate = AddDsa(true), hPublic = AddDsa(false);
  // Twenty bytes is a SHA-1 length. With CKM_DSA the caller supplies the hash itself.
  const Bytes hash = Bytes(20, 0x3C);
  const Bytes signature = Sign(CKM_DSA, hPrivate, hash);
  // The module's form is r followed by s, 20 bytes each for a 160-bit subprime, which gives 40
  // bytes.
  ASSERT_EQ(signature.size(), 40u);
  EXPECT_TRUE(sigtest::OracleDsaVerifies(oracle, hash, signature));
  const Bytes theirs = sigtest::OracleDsaSign(oracle, hash);
  EXPECT_EQ(Verify(CKM_DSA, hPublic, hash, theirs), CKR_OK);
  // The same signature over a hash differing in every byte must be refused.
  EXPECT_EQ(Verify(CKM_DSA, hPublic, Bytes(20, 0x3D), theirs), CKR_SIGNATURE_INVALID);
}

// A DSA key kept from before the module refused subprimes of more than 160
// bits: its signatures cannot fit the module's 40 bytes, so signing and
// verification with it are refused as they start.
TEST_F(SigningOnTheHost, ADsaKeyWhoseSubprimeTheSignatureCannotHoldIsRefusedAtInit) {
  // With a 224-bit subprime, r and s take 28 bytes each, so 56 bytes would not fit the module's
  // 40.
  const keytest::DsaDomain& domain = keytest::DsaWith224BitSubprime();
  const Bytes x(27, 0x6B);  // below q
  // y is computed as g^x mod p, so the public half really matches the private one.
  const Bytes y = keytest::ModExp(domain.g, x, domain.p);
  const auto add = [&](bool bPrivate) {
    return AddKey<CDSAKeyObj>(bPrivate,
                              {Entry(CKA_PRIME, domain.p), Entry(CKA_SUBPRIME, domain.q), Entry(CKA_BASE, domain.g),
                               Entry(CKA_VALUE, bPrivate ? x : y)},
                              hSession_);
  };
  const CK_OBJECT_HANDLE hPrivate = add(true), hPublic = add(false);
  CK_MECHANISM dsa = {CKM_DSA, nullptr, 0};
  const Bytes hash(20, 0x3C);
  Bytes signature(40);
  CK_ULONG length = signature.size();
  EXPECT_EQ(C_SignInit(hSession_, &dsa, hPrivate), CKR_KEY_SIZE_RANGE);
  // A refused Init leaves no operation behind, so the next step finds nothing to run.
  EXPECT_EQ(C_Sign(hSession_, P(hash), hash.size(), signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_VerifyInit(hSession_, &dsa, hPublic), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(C_Verify(hSession_, P(hash), hash.size(), signature.data(), signature.size()),
            CKR_OPERATION_NOT_INITIALIZED);
}

// Recovery: the default public key may not recover, one made so may.
TEST_F(SigningOnTheHost, SignaturesWithRecoveryAgreeWithOpenSSL) {
  const sigtest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hPrivate = AddRsa(true);
  // Only this public key sets CKA_VERIFY_RECOVER explicitly. hDefault below relies on the default.
  const CK_OBJECT_HANDLE hPublic = AddRsa(false, {Flag(CKA_VERIFY_RECOVER, true)});
  const CK_OBJECT_HANDLE hDefault = AddRsa(false);
  CK_MECHANISM recover = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_VerifyRecoverInit(hSession_, &recover, hDefault), CKR_KEY_FUNCTION_NOT_PERMITTED);

  const Bytes data = Text("recover me");
  for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
    SCOPED_TRACE("mechanism 0x" + std::to_string(mechanism));
    // Signs through the recovery functions, and OpenSSL must accept the result as an ordinary
    // signature.
    const Bytes signature = Sign(mechanism, hPrivate, data, true);
    EXPECT_TRUE(sigtest::OracleRsaVerifies(oracle, mechanism, data, signature));
    CK_MECHANISM chosen = {mechanism, nullptr, 0};
    const Bytes theirs = sigtest::OracleRsaSign(oracle, mechanism, data);
    ASSERT_EQ(C_VerifyRecoverInit(hSession_, &chosen, hPublic), CKR_OK);
    CK_ULONG length = 0;
    // A null output buffer asks only for the length of the recovered data.
    ASSERT_EQ(C_VerifyRecover(hSession_, P(theirs), theirs.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, data.size()) << "a length query keeps the operation";
    // One byte too few: the call reports CKR_BUFFER_TOO_SMALL, writes the needed size into length,
    // and keeps the operation, so the resize below uses that size.
    Bytes recovered(length - 1);
    length = recovered.size();
    EXPECT_EQ(C_VerifyRecover(hSession_, P(theirs), theirs.size(), recovered.data(), &length), CKR_BUFFER_TOO_SMALL);
    recovered.resize(length);
    ASSERT_EQ(C_VerifyRecover(hSession_, P(theirs), theirs.size(), recovered.data(), &length), CKR_OK);
    EXPECT_EQ(recovered, data);
    // A successful recovery ends the operation, so repeating it finds nothing initialised.
    EXPECT_EQ(C_VerifyRecover(hSession_, P(theirs), theirs.size(), recovered.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
  }
}

// Each row sets an operation up in a session of its own (or none), makes
// one call and looks whether the operation still runs: a second Init of its
// kind is refused while it does. A length query and CKR_BUFFER_TOO_SMALL keep
// it; every other result ends it, and a failed Init starts none.
TEST_F(SigningOnTheHost, ResultCodesAndWhichOfThemKeepTheOperation) {
  const CK_OBJECT_HANDLE hPrivate = AddRsa(true), hPublic = AddRsa(false);
  const CK_OBJECT_HANDLE hNoSign = AddRsa(true, {Flag(CKA_SIGN, false)});
  const CK_OBJECT_HANDLE hDsaPrivate = AddDsa(true), hDsaPublic = AddDsa(false);
  const Bytes data = Text("data"), hash(20, 7), block(128, 0x11);
  // 256 bytes exceeds any output a row asks for: 128 for RSA, 40 for DSA.
  Bytes buffer(256);
  CK_ULONG length = 0;
  enum Kind { kSign, kVerify };
  struct Row {
    const char* what;
    Kind kind;
    // The rows' init values are used only by the loop, through init, with the row's own key.
    CK_MECHANISM_TYPE mechanism;  // the Init before the call; 0 for none
    CK_OBJECT_HANDLE hKey;
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
    CK_RV expected;
    // Whether a second Init of the same kind must answer CKR_OPERATION_ACTIVE after the call.
    bool bRunsAfter;
  };
  // A room of 0 passes a null buffer, which is a length query. The closure copies in and room
  // because the rows pass temporaries such as Bytes(117, 1) that would be gone before the loop
  // calls it. length and buffer are shared and taken by reference.
  auto sign = [&](const Bytes& in, CK_ULONG room) {
    return [&, in, room](CK_SESSION_HANDLE h) {
      length = room;
      return C_Sign(h, P(in), in.size(), room != 0 ? buffer.data() : nullptr, &length);
    };
  };
  // Both byte strings are copied into the closure for the same reason as in sign.
  auto verify = [&](const Bytes& in, const Bytes& signature) {
    return [in, signature](CK_SESSION_HANDLE h) { return C_Verify(h, P(in), in.size(), P(signature), signature.size()); };
  };
  // A parameter, when given, is passed with a length of 1. A sign Init with CKM_RSA_X_509 and a
  // parameter goes through C_SignRecoverInit; every other sign Init goes through C_SignInit.
  auto init = [&](Kind kind, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hKey, CK_VOID_PTR pParameter = nullptr) {
    return [=](CK_SESSION_HANDLE h) {
      CK_MECHANISM mechanism = {type, pParameter, pParameter != nullptr ? 1u : 0u};
      return kind == kSign ? (type == CKM_RSA_X_509 && pParameter != nullptr
                                  ? C_SignRecoverInit(h, &mechanism, hKey)
                                  : C_SignInit(h, &mechanism, hKey))
                           : C_VerifyInit(h, &mechanism, hKey);
    };
  };
  // One byte given as a mechanism parameter, where the row expects it to be refused.
  CK_BYTE parameter = 1;
  // For the 128-byte key, PKCS#1 v1.5 padding needs 11 bytes, so 117 bytes of data is the most
  // that can be signed and 118 is refused. Raw X.509 takes at most 128. DSA takes exactly 20.
  const Row rows[] = {
      {"length query", kSign, CKM_RSA_PKCS, hPrivate, sign(data, 0), CKR_OK, true},
      {"buffer one byte short", kSign, CKM_RSA_PKCS, hPrivate, sign(data, 127), CKR_BUFFER_TOO_SMALL, true},
      {"signed", kSign, CKM_RSA_PKCS, hPrivate, sign(data, 128), CKR_OK, false},
      {"k - 11 bytes sign", kSign, CKM_RSA_PKCS, hPrivate, sign(Bytes(117, 1), 128), CKR_OK, false},
      {"k - 10 bytes", kSign, CKM_RSA_PKCS, hPrivate, sign(Bytes(118, 1), 128), CKR_DATA_LEN_RANGE, false},
      {"raw input over k", kSign, CKM_RSA_X_509, hPrivate, sign(Bytes(129, 1), 128), CKR_DATA_LEN_RANGE, false},
      {"DSA hash of 19", kSign, CKM_DSA, hDsaPrivate, sign(Bytes(19, 1), 40), CKR_DATA_LEN_RANGE, false},
      {"DSA hash of 21", kSign, CKM_DSA, hDsaPrivate, sign(Bytes(21, 1), 40), CKR_DATA_LEN_RANGE, false},
      {"DSA length query", kSign, CKM_DSA, hDsaPrivate, sign(hash, 0), CKR_OK, true},
      {"no length pointer", kSign, CKM_RSA_PKCS, hPrivate,
       [&](CK_SESSION_HANDLE h) { return C_Sign(h, P(data), data.size(), buffer.data(), nullptr); },
       CKR_ARGUMENTS_BAD, false},
      {"update of a one-part mechanism", kSign, CKM_RSA_PKCS, hPrivate,
       [&](CK_SESSION_HANDLE h) { return C_SignUpdate(h, P(data), data.size()); }, CKR_FUNCTION_NOT_SUPPORTED,
       false},
      {"final without an update: the signature of no data", kSign, CKM_SHA1_RSA_PKCS, hPrivate,
       [&](CK_SESSION_HANDLE h) {
         // The output is checked by verifying it over no data in the same session, after the final
         // has ended the signing.
         length = 128;
         const CK_RV rv = C_SignFinal(h, buffer.data(), &length);
         CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(C_VerifyInit(h, &mechanism, hPublic), CKR_OK);
         EXPECT_EQ(C_Verify(h, nullptr, 0, buffer.data(), length), CKR_OK) << "the signature of no data";
         return rv;
       },
       CKR_OK, false},
      {"recovery with a hash mechanism", kSign, CKM_SHA1_RSA_PKCS, hPrivate,
       [&](CK_SESSION_HANDLE h) {
         length = 128;
         // The session holds a signing started by C_SignInit. SignRecover must not find an
         // operation of its own, and the row expects the signing to be gone afterwards as well.
         return C_SignRecover(h, P(data), data.size(), buffer.data(), &length);
       },
       CKR_OPERATION_NOT_INITIALIZED, false},
      {"sign without an Init", kSign, 0, 0, sign(data, 128), CKR_OPERATION_NOT_INITIALIZED, false},
      {"signature of 127 bytes", kVerify, CKM_RSA_PKCS, hPublic, verify(data, Bytes(127, 1)),
       CKR_SIGNATURE_LEN_RANGE, false},
      {"DSA signature of 39 bytes", kVerify, CKM_DSA, hDsaPublic, verify(hash, Bytes(39, 1)),
       CKR_SIGNATURE_LEN_RANGE, false},
      {"data longer than a signature holds", kVerify, CKM_RSA_PKCS, hPublic, verify(Bytes(118, 1), block),
       CKR_DATA_LEN_RANGE, false},
      {"recovery without a length pointer", kVerify, CKM_RSA_PKCS, hPublic,
       [&](CK_SESSION_HANDLE h) { return C_VerifyRecover(h, P(block), block.size(), buffer.data(), nullptr); },
       CKR_ARGUMENTS_BAD, false},
      {"final of a one-part mechanism", kVerify, CKM_DSA, hDsaPublic,
       [&](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, P(block), 40); }, CKR_FUNCTION_NOT_SUPPORTED, false},
      {"verify without an Init", kVerify, 0, 0, verify(data, block), CKR_OPERATION_NOT_INITIALIZED, false},
      // Inits that fail start nothing.
      {"unknown key", kSign, 0, 0, init(kSign, CKM_RSA_PKCS, hPrivate + 1000), CKR_KEY_HANDLE_INVALID, false},
      {"public key to sign", kSign, 0, 0, init(kSign, CKM_RSA_PKCS, hPublic), CKR_KEY_TYPE_INCONSISTENT, false},
      {"private key to verify", kVerify, 0, 0, init(kVerify, CKM_RSA_PKCS, hPrivate), CKR_KEY_TYPE_INCONSISTENT,
       false},
      {"DSA key for RSA", kSign, 0, 0, init(kSign, CKM_RSA_PKCS, hDsaPrivate), CKR_KEY_TYPE_INCONSISTENT, false},
      {"RSA key for DSA", kVerify, 0, 0, init(kVerify, CKM_DSA, hPublic), CKR_KEY_TYPE_INCONSISTENT, false},
      {"CKA_SIGN false", kSign, 0, 0, init(kSign, CKM_RSA_PKCS, hNoSign), CKR_KEY_FUNCTION_NOT_PERMITTED, false},
      {"a digest mechanism", kSign, 0, 0, init(kSign, CKM_SHA_1, hPrivate), CKR_MECHANISM_INVALID, false},
      {"a parameter to recover", kSign, 0, 0, init(kSign, CKM_RSA_X_509, hPrivate, &parameter),
       CKR_MECHANISM_PARAM_INVALID, false},
      {"beside a search", kVerify, 0, 0,
       [&](CK_SESSION_HANDLE h) {
         // A search left open in the session must block the VerifyInit. The loop closes the search
         // after the row.
         EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
         return init(kVerify, CKM_RSA_PKCS, hPublic)(h);
       },
       CKR_OPERATION_ACTIVE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a fresh session, so an operation one row leaves running cannot affect the
    // next.
    const CK_SESSION_HANDLE h = Open();
    if (row.mechanism != 0) {
      // A mechanism of 0 skips this Init, for rows that call without one or whose call is itself
      // an Init.
      ASSERT_EQ(init(row.kind, row.mechanism, row.hKey)(h), CKR_OK);
    }
    EXPECT_EQ(row.call(h), row.expected);
    // Ends a search if the row started one, so that the probe below is not refused because of the
    // search instead of a running operation. Its result is ignored.
    C_FindObjectsFinal(h);
    // The probe uses a known-good key of the same kind. CKR_OPERATION_ACTIVE means the row's
    // operation survived the call, and CKR_OK means it ended or never started.
    const CK_RV second = row.kind == kSign ? init(kSign, CKM_RSA_PKCS, hPrivate)(h) : init(kVerify, CKM_RSA_PKCS, hPublic)(h);
    EXPECT_EQ(second, row.bRunsAfter ? CKR_OPERATION_ACTIVE : CKR_OK) << "whether the operation still runs";
    EXPECT_EQ(C_CloseSession(h), CKR_OK);
  }
}

// A step the frame refuses ends the signing too; verification needs no
// login at all.
TEST_F(SigningOnTheHost, SigningDemandsTheUsersPinOnEachStepAndVerifyingNoLogin) {
  const CK_OBJECT_HANDLE hPrivate = AddRsa(true), hPublic = AddRsa(false);
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(hSession_, &mechanism, hPrivate), CKR_OK);
  // Clears the requests recorded so far, so the checks below count only requests made after the
  // Init.
  daemon_->ForgetRequests();
  // One byte of the PIN string is used here only as data to sign.
  ASSERT_EQ(C_SignUpdate(hSession_, P(kUserPin), 1), CKR_OK);
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_VERIFY_PIN).empty()) << "an update stays in the session";
  Bytes signature(128);
  CK_ULONG length = signature.size();
  // The re-proof fails without a verdict on the PIN: the login stands.
  daemon_->On(CMD_VERIFY_PIN, [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; });
  EXPECT_EQ(C_SignFinal(hSession_, signature.data(), &length), CKR_FUNCTION_FAILED);
  // Passing nullptr hands the command back to the daemon's default answer.
  daemon_->On(CMD_VERIFY_PIN, nullptr);
  // The failed final ended the signing, so the next step finds nothing initialised.
  EXPECT_EQ(C_SignFinal(hSession_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  const Bytes data = Text("signed");
  const Bytes signed_ = Sign(CKM_SHA1_RSA_PKCS, hPrivate, data);
  EXPECT_GE(daemon_->RequestsWithCode(CMD_VERIFY_PIN).size(), 2u) << "the PIN is proven at the Init and the signing";

  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  // The key is added after the logout, so the Init that follows is refused as the user is not
  // logged in.
  const CK_OBJECT_HANDLE hLoggedOut = AddRsa(true);
  EXPECT_EQ(C_SignInit(hSession_, &mechanism, hLoggedOut), CKR_USER_NOT_LOGGED_IN);
  // Verifying with a public key needs no login, and the signature made earlier still checks out.
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, hPublic, data, signed_), CKR_OK);
  const std::string log = Log();
  // The PIN was used for logins and sent with each proof, yet it must not appear in the log.
  EXPECT_EQ(log.find(kUserPin), std::string::npos) << "no PIN in the log";
}

// A key that leaves the slot's table ends every operation that holds it,
// in any session: here a session key whose session closes, and a private
// key that goes with the user's logout. The next step of each answers
// CKR_FUNCTION_FAILED, once; nothing runs after it.
TEST_F(SigningOnTheHost, AKeyLeavingTheSlotEndsTheOperationsThatHoldIt) {
  const CK_SESSION_HANDLE hOwner = Open();
  // The public key belongs to hOwner, yet hSession_ is the session that uses it.
  const CK_OBJECT_HANDLE hPublic = AddRsa(false, {}, hOwner);
  const CK_OBJECT_HANDLE hPrivate = AddRsa(true);
  const Bytes data = Text("held");
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_VerifyInit(hSession_, &mechanism, hPublic), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(hSession_, P(data), data.size()), CKR_OK);
  ASSERT_EQ(C_SignInit(hOwner, &mechanism, hPrivate), CKR_OK);
  ASSERT_EQ(C_SignUpdate(hOwner, P(data), data.size()), CKR_OK);

  // Closing hOwner removes its session key and ends hOwner's own signing, which was holding
  // hPrivate.
  ASSERT_EQ(C_CloseSession(hOwner), CKR_OK);
  const Bytes signature(128, 1);
  // The first step after the key is gone answers CKR_FUNCTION_FAILED. The next finds the operation
  // ended, and the handle itself is now invalid.
  EXPECT_EQ(C_VerifyFinal(hSession_, P(signature), signature.size()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_VerifyFinal(hSession_, P(signature), signature.size()), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_VerifyInit(hSession_, &mechanism, hPublic), CKR_KEY_HANDLE_INVALID);

  ASSERT_EQ(C_SignInit(hSession_, &mechanism, hPrivate), CKR_OK);
  ASSERT_EQ(C_SignUpdate(hSession_, P(data), data.size()), CKR_OK);
  // The logout takes the private key out of the table. Logging in again does not bring it back, so
  // the pending final fails.
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  Bytes out(128);
  CK_ULONG length = out.size();
  EXPECT_EQ(C_SignFinal(hSession_, out.data(), &length), CKR_FUNCTION_FAILED);
  // A new private key can start signing at once, which shows the failed final left no operation
  // running.
  EXPECT_EQ(C_SignInit(hSession_, &mechanism, AddRsa(true)), CKR_OK) << "nothing is left running";
}

}  // namespace
