// Key generation through the module's functions against the real daemon,
// driver and a virtual token: every key type as a session and as a token
// object, each new key then put to work by its own class and checked with
// OpenSSL, and the refusals that leave nothing behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"

namespace {

using keytest::Bytes;

const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
// Non-const because CK_ATTRIBUTE's pValue is a non-const pointer; Flag points templates at these
// two globals, so a template built from them stays valid for the whole program.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
// Sixteen bytes, exactly two 8-byte blocks, which is what the ECB calls here need with padding
// turned off.
const Bytes kPlain = {'t', 'w', 'o', ' ', 'b', 'l', 'o', 'c', 'k', 's', ' ', 'o', 'f', ' ', '8', '!'};

// Casts away const only because PKCS#11 takes a non-const UTF-8 pointer; the string must outlive
// the call that reads it.
CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }

// A one-byte CK_BBOOL entry pointing at kTrue or kFalse, so nothing it refers to dies when it
// returns.
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) { return {type, bValue ? &kTrue : &kFalse, 1}; }
// Points into the caller's vector without copying it, so that vector must live until the template
// has been used.
CK_ATTRIBUTE Of(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
// Points at the caller's variable, which is why the tests pass named constants such as bits or
// len129: a literal would bind a temporary that dies at the end of the full expression.
CK_ATTRIBUTE Of(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value) {
  return {type, const_cast<CK_ULONG*>(&value), sizeof value};
}

// A plain copy of the buffer, so secrets can be compared with ==.
Bytes BytesOf(const WipedBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// OpenSSL's ECB encryption of whole blocks with the default library context.
Bytes EvpEcb(const char* szCipher, const Bytes& key, const Bytes& in) {
  // The unique_ptrs free the cipher and context on every return path, the early failure return
  // included.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, szCipher, nullptr),
                                                                 EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // With padding off and whole blocks, ECB output is as long as its input, and EncryptUpdate alone
  // writes all of it.
  Bytes out(in.size());
  int written = 0;
  // Any failure gives an empty vector, which never equals a 16-byte result, so the caller's
  // comparison fails instead of passing.
  if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1)
    return {};
  return out;
}

class KeyGeneration : public ModuleTest {
 protected:
  void SetUp() override {
    // The daemon's output is printed only when the token cannot be started, to show why.
    ASSERT_TRUE(StartWithInitialisedToken("key generation")) << stack_.Daemon().Output();
    Initialize();
    // hSession_ is the read-write, logged-in session that every helper uses unless it is given
    // another.
    hSession_ = OpenLoggedIn();
  }

  CK_SESSION_HANDLE OpenLoggedIn() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_OK);
    const CK_RV rv = C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size());
    // Login state is shared by the application's sessions, so a second session opened after a
    // login gets CKR_USER_ALREADY_LOGGED_IN, which counts as success here.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return hSession;
  }

  static CSlot* Slot() { return CSlotMgr::GetInstance()->GetSlot(kSlot0); }

  // Work on the slot's objects as a call of the module does it: in the slot
  // transaction, with the token locked, its PKI application selected and
  // the user's PIN presented again.
  template <typename Work>
  static auto OnToken(Work work) {
    CSlot* slot = Slot();
    // The slot transaction is held for the whole function, so work runs with no other access to
    // the slot in between.
    CScopedLockSlotHelper transaction(slot);
    CCryptToken* token = slot->GetTokenPtr();
    EXPECT_EQ(token->LockToken(), CKR_OK);
    EXPECT_EQ(token->BoundsPKIEnviroment(), CKR_OK);
    // After a logout the PIN is not presented again, so work then sees the objects as a logged-out
    // caller would.
    if (slot->IsUserLoggedIn()) {
      EXPECT_EQ(token->ReVerifyUPin(), CKR_OK);
    }
    // The result is taken out of work before the token is unlocked, and returned by value.
    auto result = work(*slot);
    token->UnlockToken();
    return result;
  }

  // An attribute of an object as the module holds it (secrets included);
  // kAbsent for one the object lacks.
  const Bytes kAbsent = {0xEE};
  // The usual two-call pattern: the first call, with no buffer, reports the length; the second
  // fills a buffer of that size.
  Bytes Value(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    return OnToken([&](CSlot& slot) {
      CK_ATTRIBUTE entry = {type, nullptr, 0};
      // Either failure gives kAbsent, the single byte 0xEE, which is neither 0 nor 1, so Bool
      // reads it as false.
      if (slot.GetAttributeValue(hSession_, hObject, &entry, 1, false) != CKR_OK) return kAbsent;
      Bytes value(entry.ulValueLen);
      entry.pValue = value.data();
      if (slot.GetAttributeValue(hSession_, hObject, &entry, 1, false) != CKR_OK) return kAbsent;
      // The second call may report fewer bytes than the first promised, so the vector is trimmed
      // to what was written.
      value.resize(entry.ulValueLen);
      return value;
    });
  }
  CK_ULONG ULong(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    const Bytes value = Value(hObject, type);
    CK_ULONG result = 0;
    // Copies no more than the attribute holds, so a short value cannot overrun result.
    std::memcpy(&result, value.data(), std::min(value.size(), sizeof result));
    // Any size other than sizeof(CK_ULONG) gives all ones. For example kAbsent, one byte, yields
    // ~0, which the tests' EXPECT_EQs compare against a class, key type or length, so they fail.
    return value.size() == sizeof result ? result : ~CK_ULONG{0};
  }
  // True only for the exact byte 1; a zero byte and kAbsent both read as false.
  bool Bool(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) { return Value(hObject, type) == Bytes{1}; }

  // The object of the handle, for its class's own operations.
  template <typename Key>
  static Key* As(CSlot& slot, CK_OBJECT_HANDLE hObject) {
    // Null when the handle's object is not of class Key, and also when FindObject returns null,
    // since dynamic_cast of a null pointer is null.
    return dynamic_cast<Key*>(slot.FindObject(hObject));
  }

  size_t ObjectCount() {
    CSlot* slot = Slot();
    CScopedLockSlotHelper transaction(slot);
    // The slot's object count, read under the transaction; the refusal tests compare it before and
    // after to show that nothing was added.
    return slot->Objects().Size();
  }

  // The handles of the objects a search with this template finds.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE hSession, std::vector<CK_ATTRIBUTE> entries) {
    // entries is taken by value, so its data stays valid through FindObjectsInit.
    EXPECT_EQ(C_FindObjectsInit(hSession, entries.data(), entries.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE handle;
    CK_ULONG count = 0;
    while (C_FindObjects(hSession, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
    EXPECT_EQ(C_FindObjectsFinal(hSession), CKR_OK);
    return found;
  }

  CK_RV GenerateKey(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> entries, CK_OBJECT_HANDLE* phKey,
                    CK_SESSION_HANDLE hSession = 0) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    // A session of 0 (CK_INVALID_HANDLE) selects the fixture's own session; the mechanism carries
    // no parameter.
    return C_GenerateKey(hSession != 0 ? hSession : hSession_, &mechanism, entries.data(), entries.size(), phKey);
  }
  CK_RV GeneratePair(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> publicEntries,
                     std::vector<CK_ATTRIBUTE> privateEntries, CK_OBJECT_HANDLE* phPublic,
                     CK_OBJECT_HANDLE* phPrivate, CK_SESSION_HANDLE hSession = 0) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    // As in GenerateKey, a session of 0 means hSession_, and the by-value vectors keep both
    // templates alive for the call.
    return C_GenerateKeyPair(hSession != 0 ? hSession : hSession_, &mechanism, publicEntries.data(),
                             publicEntries.size(), privateEntries.data(), privateEntries.size(), phPublic,
                             phPrivate);
  }

  // Generated keys are marked as generated, with PKCS#11's provenance flags
  // where their class has them.
  void ExpectGenerated(CK_OBJECT_HANDLE hKey) {
    // Fails for a key the module did not mark CKA_LOCAL.
    EXPECT_TRUE(Bool(hKey, CKA_LOCAL));
    // For a key made fresh, always-sensitive must equal its current sensitivity, and
    // never-extractable must be the opposite of extractable. Each pair is checked only where the
    // key's class reports the flag.
    if (Value(hKey, CKA_ALWAYS_SENSITIVE) != kAbsent) {
      EXPECT_EQ(Bool(hKey, CKA_ALWAYS_SENSITIVE), Bool(hKey, CKA_SENSITIVE));
    }
    if (Value(hKey, CKA_NEVER_EXTRACTABLE) != kAbsent) {
      EXPECT_EQ(Bool(hKey, CKA_NEVER_EXTRACTABLE), !Bool(hKey, CKA_EXTRACTABLE));
    }
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
};

// ---------------------------------------------------------------- secret keys

// How a test puts a secret key of each type to work.
enum class Check { kDesLike, kRc2, kRc4 };

struct SecretKeyCase {
  // Shown in the scoped traces and failure messages.
  const char* szName;
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  CK_ULONG ulValueLen;  // CKA_VALUE_LEN given (0: none)
  // The CKA_VALUE length the key must end up with: the type's default when ulValueLen is 0,
  // otherwise the length asked for.
  size_t expectedLen;
  Check check;
  const char* szEvpCipher;  // the DES-like keys: OpenSSL's cipher and how its key is spelt
  // How many times the value is repeated to form OpenSSL's key. DES's 8 bytes taken three times
  // make a 24-byte DES-EDE3 key, while 2DES (16 bytes) and 3DES (24 bytes) are used once.
  int desKeyCopies;
};

// The RC2 and RC4 entries take the longest lengths the module accepts, 128 and 256 bytes; the
// refusal test shows that 129 and 257 are turned down.
const SecretKeyCase kSecretKeyCases[] = {
    {"DES", CKM_DES_KEY_GEN, CKK_DES, 0, 8, Check::kDesLike, "DES-EDE3-ECB", 3},  // K1 = K2 = K3 is single DES
    {"2DES", CKM_DES2_KEY_GEN, CKK_DES2, 0, 16, Check::kDesLike, "DES-EDE-ECB", 1},
    {"3DES", CKM_DES3_KEY_GEN, CKK_DES3, 0, 24, Check::kDesLike, "DES-EDE3-ECB", 1},
    {"RC2 default", CKM_RC2_KEY_GEN, CKK_RC2, 0, 8, Check::kRc2, nullptr, 0},
    {"RC2 longest", CKM_RC2_KEY_GEN, CKK_RC2, 128, 128, Check::kRc2, nullptr, 0},
    {"RC4 longest", CKM_RC4_KEY_GEN, CKK_RC4, 256, 256, Check::kRc4, nullptr, 0},
};

// The key encrypts as OpenSSL does with its value (DES and triple DES), or
// decrypts what it encrypted (RC2, RC4), through its own class.
testing::AssertionResult WorksAsItsCipher(CObjectBase* pObject, const SecretKeyCase& c, const Bytes& value) {
  // back is used only by the round-trip checks of RC2 and RC4.
  Bytes out(kPlain.size()), back(kPlain.size());
  bool bDone = false;
  if (c.check == Check::kDesLike) {
    auto* pKey = dynamic_cast<CBlockCipherKeyObj*>(pObject);
    // Stays false if the object is none of the three DES classes, so the check fails instead of
    // encrypting with no key.
    bool bKeyed = false;
    if (auto* p = dynamic_cast<CDESKeyObj*>(pObject)) bKeyed = p->SetKey(value.data(), value.size());
    if (auto* p = dynamic_cast<C2DESKeyObj*>(pObject)) bKeyed = p->SetKey(value.data(), value.size());
    if (auto* p = dynamic_cast<C3DESKeyObj*>(pObject)) bKeyed = p->SetKey(value.data(), value.size());
    // SetKey is reached through the concrete class, but encryption goes through the common
    // block-cipher base.
    if (pKey == nullptr || !bKeyed || !pKey->EncryptECB(kPlain.data(), out.data(), out.size()))
      return testing::AssertionFailure() << c.szName << ": the key does not encrypt";
    Bytes evpKey;
    // For DES, desKeyCopies is 3, so the 8-byte value becomes a 24-byte key with K1 = K2 = K3.
    for (int i = 0; i < c.desKeyCopies; ++i) evpKey.insert(evpKey.end(), value.begin(), value.end());
    if (out != EvpEcb(c.szEvpCipher, evpKey, kPlain))
      return testing::AssertionFailure() << c.szName << ": the encryption differs from OpenSSL's";
    return testing::AssertionSuccess();
  }
  if (c.check == Check::kRc2) {
    auto* pKey = dynamic_cast<CRC2KeyObj*>(pObject);
    // The effective key bits are set to the full key length. For example the default 8 bytes give
    // 64 bits, and 128 bytes give 1024.
    const uint32_t bits = static_cast<uint32_t>(value.size() * 8);
    bDone = pKey != nullptr && pKey->SetKey(value.data(), value.size(), bits) &&
            pKey->EncryptECB(kPlain.data(), out.data(), out.size()) &&
            pKey->DecryptECB(out.data(), back.data(), back.size());
  } else {
    auto* pKey = dynamic_cast<CRC4KeyObj*>(pObject);
    // RC4 is a stream cipher, so the key is set again to restart the keystream; Crypt applied to
    // the ciphertext then gives back the plaintext.
    bDone = pKey != nullptr && pKey->SetKey(value.data(), value.size()) &&
            pKey->Crypt(kPlain.data(), out.data(), out.size()) && pKey->SetKey(value.data(), value.size()) &&
            pKey->Crypt(out.data(), back.data(), back.size());
  }
  // out == kPlain rejects a key that left the text unchanged, which a round trip alone would not
  // catch.
  if (!bDone || out == kPlain || back != kPlain)
    return testing::AssertionFailure() << c.szName << ": no round trip through the key";
  return testing::AssertionSuccess();
}

TEST_F(KeyGeneration, SecretKeysOfEveryTypeAsSessionAndTokenObjectsWorkAsTheirCiphers) {
  // Each case runs first as a session object, then as a token object, so the token ends up holding
  // one key per table entry.
  for (const bool bToken : {false, true}) {
    for (const SecretKeyCase& c : kSecretKeyCases) {
      SCOPED_TRACE(std::string(c.szName) + (bToken ? " on the token" : " in the session"));
      const Bytes label = {'k'};
      std::vector<CK_ATTRIBUTE> entries = {Flag(CKA_TOKEN, bToken), Of(CKA_LABEL, label)};
      // CKA_VALUE_LEN is given only where the case names a length; the other cases get the type's
      // default.
      if (c.ulValueLen != 0) entries.push_back(Of(CKA_VALUE_LEN, c.ulValueLen));
      CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
      ASSERT_EQ(GenerateKey(c.mechanism, entries, &hKey), CKR_OK);
      ASSERT_NE(hKey, CK_INVALID_HANDLE);

      EXPECT_EQ(ULong(hKey, CKA_CLASS), CKO_SECRET_KEY);
      EXPECT_EQ(ULong(hKey, CKA_KEY_TYPE), c.keyType);
      EXPECT_EQ(Bool(hKey, CKA_TOKEN), bToken);
      // No CKA_PRIVATE was given, so this checks the default for a logged-in session.
      EXPECT_TRUE(Bool(hKey, CKA_PRIVATE));
      ExpectGenerated(hKey);
      for (const CK_ATTRIBUTE_TYPE off : {CKA_WRAP, CKA_UNWRAP, CKA_SIGN})
        EXPECT_FALSE(Bool(hKey, off)) << "secret keys neither wrap, unwrap nor sign unless asked";
      const Bytes value = Value(hKey, CKA_VALUE);
      ASSERT_EQ(value.size(), c.expectedLen);
      // A value that is all zero bytes fails here.
      EXPECT_NE(value, Bytes(value.size(), 0));
      if (c.check == Check::kDesLike) {
        // __builtin_parity is 1 when the byte has an odd number of set bits. For example 0x01
        // passes and 0x03 fails.
        for (const uint8_t byte : value) EXPECT_EQ(__builtin_parity(byte), 1) << "odd parity in every byte";
      } else {
        // Only the RC2 and RC4 keys are checked for CKA_VALUE_LEN; the DES-like ones are checked
        // by the size of CKA_VALUE alone.
        EXPECT_EQ(ULong(hKey, CKA_VALUE_LEN), c.expectedLen);
      }
      // Run through OnToken, so the key object is used in the slot transaction with the token
      // locked.
      EXPECT_TRUE(OnToken([&](CSlot& slot) { return WorksAsItsCipher(slot.FindObject(hKey), c, value); }));
    }
  }

  // The token keys are on the token: a module started afresh finds them,
  // values and all, and the session keys are gone.
  const CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
  std::vector<Bytes> values;
  const CK_ATTRIBUTE bySecretKey = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secretKey), sizeof secretKey};
  for (const CK_OBJECT_HANDLE hKey : Find(hSession_, {bySecretKey, Flag(CKA_TOKEN, true)}))
    values.push_back(Value(hKey, CKA_VALUE));
  // One token key per table entry is expected before the module is restarted.
  ASSERT_EQ(values.size(), std::size(kSecretKeyCases));
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // Finalising drops every session and its session objects; only token objects come back after the
  // restart.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  hSession_ = OpenLoggedIn();
  std::vector<Bytes> reloaded;
  // The template no longer asks for CKA_TOKEN, so session keys would be found too if any had
  // survived.
  for (const CK_OBJECT_HANDLE hKey : Find(hSession_, {bySecretKey}))
    reloaded.push_back(Value(hKey, CKA_VALUE));
  // Find gives no set order, so both lists are sorted before they are compared.
  std::sort(values.begin(), values.end());
  std::sort(reloaded.begin(), reloaded.end());
  EXPECT_EQ(reloaded, values);
}

TEST_F(KeyGeneration, SecretKeyRefusalsLeaveNothingBehind) {
  // Taken before any refusal, so the final check shows that no failed call left an object behind.
  const size_t objects = ObjectCount();
  // Named so that Of can point at them for the whole loop.
  const CK_ULONG len0 = 0, len129 = 129, len257 = 257;
  const CK_ULONG bits = 1024;
  CK_SESSION_HANDLE hReadOnly = CK_INVALID_HANDLE;
  // A read-only session, used by the case that must be refused CKR_SESSION_READ_ONLY.
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hReadOnly), CKR_OK);
  const struct {
    const char* szCase;
    CK_MECHANISM_TYPE mechanism;
    std::vector<CK_ATTRIBUTE> entries;
    CK_SESSION_HANDLE hSession;
    CK_RV expected;
  } cases[] = {
      {"RC2 of 0 bytes", CKM_RC2_KEY_GEN, {Of(CKA_VALUE_LEN, len0)}, 0, CKR_MECHANISM_PARAM_INVALID},
      {"RC2 of 129 bytes", CKM_RC2_KEY_GEN, {Of(CKA_VALUE_LEN, len129)}, 0, CKR_MECHANISM_PARAM_INVALID},
      {"RC4 of 257 bytes", CKM_RC4_KEY_GEN, {Of(CKA_VALUE_LEN, len257)}, 0, CKR_MECHANISM_PARAM_INVALID},
      {"SSF33, which the token does not list", CKM_SSF33_KEY_GEN, {}, 0, CKR_MECHANISM_INVALID},
      {"SCB2, which the token does not list", CKM_SCB2_KEY_GEN, {}, 0, CKR_MECHANISM_INVALID},
      {"a mechanism the module lacks", CKM_AES_KEY_GEN, {}, 0, CKR_MECHANISM_INVALID},
      {"a key-pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, 0, CKR_MECHANISM_INVALID},
      {"an attribute secret keys lack", CKM_DES3_KEY_GEN, {Of(CKA_MODULUS_BITS, bits)}, 0,
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"a token key from a read-only session", CKM_DES3_KEY_GEN, {Flag(CKA_TOKEN, true)}, hReadOnly,
       CKR_SESSION_READ_ONLY},
  };
  for (const auto& c : cases) {
    // Starts at a value that is not a valid handle, so the check below proves the refusal reset it
    // to CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE hKey = 77;
    EXPECT_EQ(GenerateKey(c.mechanism, c.entries, &hKey, c.hSession), c.expected) << c.szCase;
    EXPECT_EQ(hKey, CK_INVALID_HANDLE) << c.szCase;
  }
  CK_MECHANISM des3 = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  EXPECT_EQ(C_GenerateKey(hSession_, nullptr, nullptr, 0, &hKey), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKey(hSession_, &des3, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKey(hSession_, &des3, nullptr, 1, &hKey), CKR_ARGUMENTS_BAD) << "a null template with an entry";
  // A handle 1000 past the fixture's session, which the module must report as invalid.
  EXPECT_EQ(C_GenerateKey(hSession_ + 1000, &des3, nullptr, 0, &hKey), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(ObjectCount(), objects);

  // A session key from a read-only session is fine; without a login only a
  // public one is.
  EXPECT_EQ(C_GenerateKey(hReadOnly, &des3, nullptr, 0, &hKey), CKR_OK);
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  // With no CKA_PRIVATE given, the key is private by default, so the call needs a login.
  EXPECT_EQ(GenerateKey(CKM_DES3_KEY_GEN, {}, &hKey), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(GenerateKey(CKM_DES3_KEY_GEN, {Flag(CKA_PRIVATE, false)}, &hKey), CKR_OK);
  EXPECT_FALSE(Bool(hKey, CKA_PRIVATE));
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // The module is finalised here, and the fixture's flag is cleared to match.
  bInitialized_ = false;
  // Checked before the session handle, which is stale by now.
  EXPECT_EQ(C_GenerateKey(hSession_, &des3, nullptr, 0, &hKey), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ------------------------------------------------------------------- RSA

const Bytes kDigestInfo = [] {
  // A 15-byte header followed by 20 bytes of 0x5A, 35 bytes in all, which the private key pads and
  // signs as given.
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  info.resize(info.size() + 20, 0x5A);
  return info;
}();

// The token generates the pair in a key slot; its private half signs there
// what OpenSSL verifies with the public modulus and exponent.
TEST_F(KeyGeneration, AnRsaPairIsGeneratedOnTheTokenAndSignsForOpenSsl) {
  const CK_ULONG bits = 1024;
  const Bytes id = {0x01};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  // The public template asks for a session object, yet the token is expected to keep the public
  // half as a token object.
  ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                         {Of(CKA_MODULUS_BITS, bits), Flag(CKA_TOKEN, false), Of(CKA_ID, id)},
                         {Flag(CKA_TOKEN, true), Of(CKA_ID, id)}, &hPublic, &hPrivate),
            CKR_OK);
  EXPECT_EQ(ULong(hPublic, CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(ULong(hPrivate, CKA_CLASS), CKO_PRIVATE_KEY);
  EXPECT_TRUE(Bool(hPublic, CKA_TOKEN)) << "the public half is always a token object";
  EXPECT_FALSE(Bool(hPublic, CKA_PRIVATE));
  EXPECT_TRUE(Bool(hPrivate, CKA_TOKEN));
  EXPECT_TRUE(Bool(hPrivate, CKA_PRIVATE));
  ExpectGenerated(hPublic);
  ExpectGenerated(hPrivate);
  EXPECT_EQ(Value(hPrivate, CKA_ID), id);
  const Bytes n = Value(hPublic, CKA_MODULUS);
  const Bytes e = Value(hPublic, CKA_PUBLIC_EXPONENT);
  // 1024 bits of modulus make 128 bytes.
  ASSERT_EQ(n.size(), 128u);
  EXPECT_EQ(Value(hPrivate, CKA_MODULUS), n);

  const Bytes signature = OnToken([&](CSlot& slot) {
    Bytes out(n.size());
    // Goes in as the buffer's size and comes back as the signature's length.
    CK_ULONG length = out.size();
    auto* pKey = As<CRSAKeyObj>(slot, hPrivate);
    // A wrong class or a failed signature gives an empty signature, which the check below must
    // reject.
    if (pKey == nullptr || !pKey->Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), out.data(), &length))
      return Bytes();
    out.resize(length);
    return out;
  });
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(n, e, signature, kDigestInfo));
}

TEST_F(KeyGeneration, KeyPairRefusalsLeaveBothHandlesZeroAndNothingBehind) {
  const CK_ULONG bits1024 = 1024, bits4096 = 4096, valueBits64 = 64, valueBits256 = 256;
  CK_SESSION_HANDLE hReadOnly = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hReadOnly), CKR_OK);
  // A complete DSA domain; cases reuse its entries by index, with 0 for the prime and 2 for the
  // base.
  const std::vector<CK_ATTRIBUTE> dsaDomain = {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_SUBPRIME, keytest::DsaQ()),
                                               Of(CKA_BASE, keytest::DsaG())};
  const keytest::DsaDomain& longDsa = keytest::DsaWith224BitSubprime();
  // The DH group reuses the DSA prime and base.
  const std::vector<CK_ATTRIBUTE> dhGroup = {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_BASE, keytest::DsaG())};
  // Taken after the read-only session is opened and the vectors are built, just before the first
  // refusal.
  const size_t objects = ObjectCount();
  const struct {
    const char* szCase;
    CK_MECHANISM_TYPE mechanism;
    std::vector<CK_ATTRIBUTE> publicEntries, privateEntries;
    CK_SESSION_HANDLE hSession;
    CK_RV expected;
  } cases[] = {
      {"an RSA private key as a session object", CKM_RSA_PKCS_KEY_PAIR_GEN, {Of(CKA_MODULUS_BITS, bits1024)},
       {Flag(CKA_TOKEN, false)}, 0, CKR_TEMPLATE_INCONSISTENT},
      {"an RSA private key that is not private", CKM_RSA_PKCS_KEY_PAIR_GEN, {Of(CKA_MODULUS_BITS, bits1024)},
       {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, false)}, 0, CKR_TEMPLATE_INCONSISTENT},
      {"RSA without a size", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {Flag(CKA_TOKEN, true)}, 0, CKR_TEMPLATE_INCOMPLETE},
      {"RSA of 4096 bits", CKM_RSA_PKCS_KEY_PAIR_GEN, {Of(CKA_MODULUS_BITS, bits4096)}, {Flag(CKA_TOKEN, true)},
       0, CKR_MECHANISM_PARAM_INVALID},
      {"RSA from a read-only session", CKM_RSA_PKCS_KEY_PAIR_GEN, {Of(CKA_MODULUS_BITS, bits1024)},
       {Flag(CKA_TOKEN, true)}, hReadOnly, CKR_SESSION_READ_ONLY},
      {"DSA without a subprime", CKM_DSA_KEY_PAIR_GEN, {dsaDomain[0], dsaDomain[2]}, {}, 0,
       CKR_TEMPLATE_INCOMPLETE},
      {"DSA token keys from a read-only session", CKM_DSA_KEY_PAIR_GEN, dsaDomain, {Flag(CKA_TOKEN, true)},
       hReadOnly, CKR_SESSION_READ_ONLY},
      {"DSA with a subprime longer than its signatures hold", CKM_DSA_KEY_PAIR_GEN,
       {Of(CKA_PRIME, longDsa.p), Of(CKA_SUBPRIME, longDsa.q), Of(CKA_BASE, longDsa.g)}, {}, 0,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"DH with a 64-bit private value", CKM_DH_PKCS_KEY_PAIR_GEN, dhGroup, {Of(CKA_VALUE_BITS, valueBits64)}, 0,
       CKR_MECHANISM_PARAM_INVALID},
      {"DH without the value bits", CKM_DH_PKCS_KEY_PAIR_GEN, dhGroup, {}, 0, CKR_TEMPLATE_INCONSISTENT},
      {"DH as token objects", CKM_DH_PKCS_KEY_PAIR_GEN, dhGroup,
       {Of(CKA_VALUE_BITS, valueBits256), Flag(CKA_TOKEN, true)}, 0, CKR_TEMPLATE_INCONSISTENT},
      {"an EC pair", CKM_EC_KEY_PAIR_GEN, {}, {}, 0, CKR_MECHANISM_INVALID},
      {"a secret-key mechanism", CKM_DES3_KEY_GEN, {}, {}, 0, CKR_MECHANISM_INVALID},
  };
  for (const auto& c : cases) {
    // Two distinct values that are not valid handles, so each check proves that the refusal reset
    // both of them.
    CK_OBJECT_HANDLE hPublic = 77, hPrivate = 78;
    EXPECT_EQ(GeneratePair(c.mechanism, c.publicEntries, c.privateEntries, &hPublic, &hPrivate, c.hSession),
              c.expected)
        << c.szCase;
    EXPECT_EQ(hPublic, CK_INVALID_HANDLE) << c.szCase;
    EXPECT_EQ(hPrivate, CK_INVALID_HANDLE) << c.szCase;
  }
  EXPECT_EQ(ObjectCount(), objects);

  CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPublic, hPrivate;
  // A null mechanism with empty templates and valid output pointers.
  EXPECT_EQ(C_GenerateKeyPair(hSession_, nullptr, nullptr, 0, nullptr, 0, &hPublic, &hPrivate), CKR_ARGUMENTS_BAD);
  // A template count of 1 with a null public template, then the same for the private template.
  EXPECT_EQ(C_GenerateKeyPair(hSession_, &rsa, nullptr, 1, nullptr, 0, &hPublic, &hPrivate), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKeyPair(hSession_, &rsa, nullptr, 0, nullptr, 1, &hPublic, &hPrivate), CKR_ARGUMENTS_BAD);
  // A null pointer for the public handle.
  EXPECT_EQ(C_GenerateKeyPair(hSession_, &rsa, nullptr, 0, nullptr, 0, nullptr, &hPrivate), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateKeyPair(hSession_ + 1000, &rsa, nullptr, 0, nullptr, 0, &hPublic, &hPrivate),
            CKR_SESSION_HANDLE_INVALID);

  // Without a login no pair is made whose private half is private.
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  CK_OBJECT_HANDLE hPub = 77, hPriv = 78;
  EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, {Of(CKA_MODULUS_BITS, bits1024)}, {Flag(CKA_TOKEN, true)},
                         &hPub, &hPriv),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(GeneratePair(CKM_DSA_KEY_PAIR_GEN, dsaDomain, {}, &hPub, &hPriv), CKR_USER_NOT_LOGGED_IN);
  // hPub and hPriv are shared by both refused calls, so these show that the DSA refusal reset
  // them.
  EXPECT_EQ(hPub, CK_INVALID_HANDLE);
  EXPECT_EQ(hPriv, CK_INVALID_HANDLE);
  EXPECT_EQ(ObjectCount(), objects);
}

// -------------------------------------------------------------- DSA and DH

// The pair's numbers agree (y = g^x mod p, by OpenSSL) and the private half
// signs what the public half verifies; as session and as token objects.
TEST_F(KeyGeneration, DsaPairsSignWithNumbersOpenSslConfirms) {
  for (const bool bToken : {false, true}) {
    // Each pass makes a new pair, first as session objects, then as token objects.
    SCOPED_TRACE(bToken ? "on the token" : "in the session");
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    ASSERT_EQ(GeneratePair(CKM_DSA_KEY_PAIR_GEN,
                           {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_SUBPRIME, keytest::DsaQ()),
                            Of(CKA_BASE, keytest::DsaG()), Flag(CKA_TOKEN, bToken)},
                           {Flag(CKA_TOKEN, bToken)}, &hPublic, &hPrivate),
              CKR_OK);
    EXPECT_EQ(Bool(hPublic, CKA_TOKEN), bToken);
    EXPECT_EQ(Bool(hPrivate, CKA_TOKEN), bToken);
    ExpectGenerated(hPublic);
    ExpectGenerated(hPrivate);
    // The domain parameters were given only in the public template, yet the private half must
    // carry the same ones.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_PRIME, CKA_SUBPRIME, CKA_BASE})
      EXPECT_EQ(Value(hPrivate, type), Value(hPublic, type));
    const Bytes x = Value(hPrivate, CKA_VALUE), y = Value(hPublic, CKA_VALUE);
    // The public value must equal g raised to the private value, modulo p.
    EXPECT_EQ(y, keytest::ModExp(keytest::DsaG(), x, keytest::DsaP())) << "y = g^x mod p";

    // A hash of exactly DATA_LEN bytes.
    const Bytes hash(CDSAKeyObj::DATA_LEN, 0x42);
    EXPECT_TRUE(OnToken([&](CSlot& slot) {
      auto* pPrivate = As<CDSAKeyObj>(slot, hPrivate);
      auto* pPublic = As<CDSAKeyObj>(slot, hPublic);
      CObjAttr* pAttr = nullptr;
      for (CDSAKeyObj* pKey : {pPrivate, pPublic}) {
        // Each key's prime, subprime and base are loaded from its own attributes into the class
        // before it is used. The private half then takes x from CKA_VALUE, and the public half
        // takes y from its CKA_VALUE.
        if (pKey == nullptr || !pKey->GetObjAttrByType(CKA_PRIME, &pAttr) || !pKey->SetPrime(pAttr) ||
            !pKey->GetObjAttrByType(CKA_SUBPRIME, &pAttr) || !pKey->SetSubprime(pAttr) ||
            !pKey->GetObjAttrByType(CKA_BASE, &pAttr) || !pKey->SetBase(pAttr) ||
            !pKey->GetObjAttrByType(CKA_VALUE, &pAttr))
          return false;
        if (!(pKey == pPrivate ? pKey->SetPrivateValue(pAttr) : pKey->SetPublicValue(pAttr))) return false;
      }
      // length goes in as the buffer's size and comes back as the signature's length, which Verify
      // is then given.
      uint8_t signature[CDSAKeyObj::SIGN_LEN];
      CK_ULONG length = sizeof signature;
      // Both keys are non-null here, since a null one returned false in the loop above.
      return pPrivate->Sign(hash.data(), hash.size(), signature, &length) &&
             pPublic->Verify(hash.data(), hash.size(), signature, length);
    }));
  }
}

// Two generated pairs of one group derive the same secret from each other's
// public values, and it is OpenSSL's y_b^x_a mod p.
TEST_F(KeyGeneration, DiffieHellmanPairsAgreeOnTheSecretOpenSslComputes) {
  // The length of the private value asked for; the refusals show that 64 bits is turned down.
  const CK_ULONG valueBits = 512;
  const auto pair = [&](CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    // A session pair over the DSA prime and base, with the private half allowed to derive.
    return GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_BASE, keytest::DsaG())},
                        {Of(CKA_VALUE_BITS, valueBits), Flag(CKA_DERIVE, true)}, phPublic, phPrivate);
  };
  CK_OBJECT_HANDLE hPublicA, hPrivateA, hPublicB, hPrivateB;
  ASSERT_EQ(pair(&hPublicA, &hPrivateA), CKR_OK);
  ASSERT_EQ(pair(&hPublicB, &hPrivateB), CKR_OK);
  // Only pair A's attributes are checked; pair B is used for its numbers alone.
  for (const CK_OBJECT_HANDLE hKey : {hPublicA, hPrivateA}) {
    EXPECT_FALSE(Bool(hKey, CKA_TOKEN));
    EXPECT_EQ(ULong(hKey, CKA_KEY_TYPE), CKK_DH);
    EXPECT_EQ(Value(hKey, CKA_PRIME), keytest::DsaP());
    EXPECT_EQ(Value(hKey, CKA_BASE), keytest::DsaG());
    ExpectGenerated(hKey);
  }
  const Bytes xA = Value(hPrivateA, CKA_VALUE), yA = Value(hPublicA, CKA_VALUE);
  const Bytes xB = Value(hPrivateB, CKA_VALUE), yB = Value(hPublicB, CKA_VALUE);
  EXPECT_EQ(yA, keytest::ModExp(keytest::DsaG(), xA, keytest::DsaP()));
  // Two pairs with the same private value fail here.
  EXPECT_NE(xA, xB);

  const auto derive = [&](CK_OBJECT_HANDLE hPrivate, const Bytes& peer) {
    return OnToken([&](CSlot& slot) {
      WipedBuffer secret;
      // The private half's object and the peer's public value produce the shared secret in a
      // WipedBuffer.
      const CK_RV rv = CDHObject::DeriveKey(slot.FindObject(hPrivate), true, peer.data(), peer.size(), secret);
      // An empty result on failure fails the ASSERT below.
      return rv == CKR_OK ? BytesOf(secret) : Bytes();
    });
  };
  const Bytes secret = derive(hPrivateA, yB);
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(secret, derive(hPrivateB, yA));
  // Both derivations must give yB^xA = g^(xA·xB) = yA^xB mod p, and OpenSSL's value must match
  // them.
  EXPECT_EQ(secret, keytest::ModExp(yB, xA, keytest::DsaP()));
}

}  // namespace
