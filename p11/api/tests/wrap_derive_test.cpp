// Key wrapping, unwrapping and Diffie-Hellman derivation through the module's
// functions against the real daemon, driver and a virtual token, with OpenSSL
// as the oracle: it decrypts what the module wraps, makes the PKCS#8 key the
// module unwraps, and derives the secret the module must derive. The keys
// the calls start from are put into the slot's table as the slot places the
// objects it makes; the token's own RSA pair is generated in a key slot.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/rsa_key_pair_generation.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/tests/token_call_stages.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "runtime/wiped_buffer.h"

namespace {

using keytest::Bytes;

// This is the same user PIN SetUp logs in with, so token calls made through OnToken can re-verify
// it.
const std::string kPin = qvtest::TokenStack::kDefaultUserPin;
// The 24-byte triple-DES value serves as the key that gets wrapped, as the unwrap key for PKCS#8,
// and as the value every unwrap must restore.
const Bytes kDes3Value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
// These are non-const so that Flag can place their addresses in pValue without a cast. Every Flag
// entry points at one of these two objects.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// PKCS#11 takes non-const pointers. The string must outlive any call that receives the pointer.
CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }
// The attribute points into value, so the Bytes must outlive every call that reads the attribute.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) { return {type, bValue ? &kTrue : &kFalse, 1}; }
// A CK_ULONG-valued entry; the value lives as long as the test.
CK_ATTRIBUTE Number(CK_ATTRIBUTE_TYPE type, CK_ULONG ulValue) {
  // Each value gets its own heap cell in a function-static vector. Growing the vector moves only
  // the unique_ptrs, so earlier pointers stay valid until the program ends, beyond every test.
  static std::vector<std::unique_ptr<CK_ULONG>> values;
  values.push_back(std::make_unique<CK_ULONG>(ulValue));
  return {type, values.back().get(), sizeof(CK_ULONG)};
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A Diffie-Hellman key of OpenSSL's default context: generated for p and g,
// or the public value y of another party.
Pkey OracleDh(const Bytes& p, const Bytes& g, const Bytes* pPublic) {
  // The parameter set holds p and g, plus the public value when one is given. It is then turned
  // into a key in OpenSSL's default library context.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* bp = BN_bin2bn(p.data(), p.size(), nullptr);
  BIGNUM* bg = BN_bin2bn(g.data(), g.size(), nullptr);
  BIGNUM* by = pPublic != nullptr ? BN_bin2bn(pPublic->data(), pPublic->size(), nullptr) : nullptr;
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, bp);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, bg);
  if (by != nullptr) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, by);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  // With a public value the import selects EVP_PKEY_PUBLIC_KEY, making a peer key. Without one it
  // imports only the domain parameters.
  EVP_PKEY_fromdata(context, &key, by != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bp);
  BN_free(bg);
  BN_free(by);
  // A peer key, or a failed import, is returned as is. A parameters-only key goes on to key
  // generation.
  if (pPublic != nullptr || key == nullptr) return Pkey(key);
  EVP_PKEY* pair = nullptr;
  context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_keygen_init(context);
  EVP_PKEY_keygen(context, &pair);
  EVP_PKEY_CTX_free(context);
  // The parameters key is freed once the pair has been generated from it. If generation fails,
  // pair stays nullptr and the result is empty.
  EVP_PKEY_free(key);
  return Pkey(pair);
}

// BN_bn2bin writes the big-endian value without leading zeros, so the output can be shorter than
// p.
Bytes OraclePublicValue(EVP_PKEY* key) {
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y);
  Bytes out(BN_num_bytes(y));
  BN_bn2bin(y, out.data());
  BN_free(y);
  return out;
}

// EVP_PKEY_derive of the oracle's key with the other party's, unpadded.
Bytes OracleDerive(EVP_PKEY* own, EVP_PKEY* peer) {
  // A padding of 0 strips leading zero bytes from the secret. The first derive asks for the size
  // and the second fills the buffer, then the buffer is shrunk to the length reported. Any failing
  // step leaves the result empty.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  size_t length = 0;
  Bytes secret;
  if (EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_CTX_set_dh_pad(context, 0) == 1 &&
      EVP_PKEY_derive_set_peer(context, peer) == 1 && EVP_PKEY_derive(context, nullptr, &length) == 1) {
    secret.resize(length);
    if (EVP_PKEY_derive(context, secret.data(), &length) == 1) secret.resize(length);
  }
  EVP_PKEY_CTX_free(context);
  return secret;
}

class KeyWrapAndDerive : public ModuleTest {
 protected:
  // Two sessions are opened: a read-write one that logs in, and a read-only one for the refusals
  // that depend on it. The login applies to the application, not to one session.
  void SetUp() override {
    ASSERT_TRUE(StartWithInitialisedToken("wrap and derive")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hReadOnly_), CKR_OK);
    ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kPin), kPin.size()), CKR_OK);
    slot_ = CSlotMgr::GetInstance()->GetSlot(kSlot0);
  }

  // Runs work in the slot transaction with the token locked and its PKI
  // application selected, as the module's functions do.
  template <typename Work>
  auto OnToken(Work work) {
    // The slot transaction is taken before the token lock, and the token is unlocked before the
    // transaction ends. A failed lock or selection is only recorded with EXPECT, and work still
    // runs.
    CScopedLockSlotHelper transaction(slot_);
    CCryptToken* token = slot_->GetTokenPtr();
    EXPECT_EQ(token->LockToken(), CKR_OK);
    EXPECT_EQ(token->BoundsPKIEnviroment(), CKR_OK);
    auto result = work(token);
    token->UnlockToken();
    return result;
  }

  // A session key of the slot's table, as the slot places the keys it makes.
  template <typename Key>
  CK_OBJECT_HANDLE AddKey(std::unique_ptr<Key> key, std::vector<CK_ATTRIBUTE> entries) {
    // The key goes straight into the slot's table under the slot transaction, bypassing
    // C_CreateObject. It belongs to hSession_, and the table's handle is returned.
    CScopedLockSlotHelper transaction(slot_);
    key->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(key->ModifyObject(entries.data(), entries.size()), CKR_OK);
    key->SetSessionHandle(hSession_);
    return slot_->Objects().Add(std::move(key));
  }
  // CKA_VALUE is appended after any flags the caller passes.
  CK_OBJECT_HANDLE AddDes3(const Bytes& value, std::vector<CK_ATTRIBUTE> flags = {}) {
    flags.push_back(Entry(CKA_VALUE, value));
    return AddKey(std::make_unique<C3DESKeyObj>(), flags);
  }
  // This is a session public key made of the oracle's modulus and exponent, with CKA_WRAP set as
  // asked.
  CK_OBJECT_HANDLE AddRsaPublic(const keytest::RsaKey& key, bool bWrap) {
    return AddKey(std::make_unique<CRSAKeyObj>(false),
                  {Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e), Flag(CKA_WRAP, bWrap)});
  }

  // An RSA pair the token generates in a key slot, both halves token objects.
  void GenerateTokenPair(CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    // The public half gets only the modulus size and the private half only CKA_TOKEN. Each
    // ModifyObject call takes exactly one entry.
    const CK_ULONG ulBits = 1024;
    CK_ATTRIBUTE bits = {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&ulBits), sizeof ulBits};
    CK_ATTRIBUTE token = Flag(CKA_TOKEN, true);
    ASSERT_EQ(CKR_OK, OnToken([&](CCryptToken* pToken) {
                auto pair = [&](bool bPrivate, CK_ATTRIBUTE* pEntry) {
                  auto key = std::make_unique<CRSAKeyObj>(bPrivate);
                  key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
                  key->SetToken(slot_->GetObjectStorage());
                  key->SetSessionHandle(hSession_);
                  EXPECT_TRUE(key->InitObject());
                  EXPECT_EQ(key->ModifyObject(pEntry, 1), CKR_OK);
                  return key;
                };
                // The generator hands each finished object to the adder, which places it in the
                // slot's list under hSession_ and writes its handle out.
                const NewObjectAdder adder = [&](std::unique_ptr<CObjectBase> object, CK_OBJECT_HANDLE* phObject) {
                  return slot_->AddNewObjToList(hSession_, std::move(object), phObject);
                };
                CTokenCallStages stages(pToken);
                // The CK_RV from the generation is returned through OnToken and must be CKR_OK.
                return GenerateRSAKeyPair(stages, pToken, pair(false, &bits), pair(true, &token), adder, phPublic,
                                          phPrivate);
              }));
  }

  // An attribute as the module itself reads it; empty when it cannot.
  Bytes Value(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    // The first call learns the length and the second fills a buffer of that size. Either call
    // failing yields an empty value, which then fails the test's comparison.
    return OnToken([&](CCryptToken*) {
      CK_ATTRIBUTE entry = {type, nullptr, 0};
      if (slot_->GetAttributeValue(hSession_, hObject, &entry, 1, false) != CKR_OK) return Bytes();
      Bytes value(entry.ulValueLen);
      entry.pValue = value.data();
      return slot_->GetAttributeValue(hSession_, hObject, &entry, 1, false) == CKR_OK ? value : Bytes();
    });
  }
  // The bytes are in the host's order and CK_ULONG's width, the form in which CKA_VALUE_LEN comes
  // back. For example, 24 on a 64-bit little-endian host is 18 followed by seven zero bytes.
  static Bytes ULongBytes(CK_ULONG ulValue) {
    const auto* p = reinterpret_cast<const uint8_t*>(&ulValue);
    return Bytes(p, p + sizeof ulValue);
  }

  // The table's size is read under the slot transaction, so that failed calls can be shown to have
  // added nothing.
  size_t ObjectCount() {
    CScopedLockSlotHelper transaction(slot_);
    return slot_->Objects().Size();
  }

  Bytes Wrap(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey) {
    CK_MECHANISM wrap = {mechanism, nullptr, 0};
    CK_ULONG ulLength = 0;
    // The length query comes first and the second call fills a buffer of that size. The result is
    // shrunk to the length the call reports.
    EXPECT_EQ(C_WrapKey(hSession_, &wrap, hWrappingKey, hKey, nullptr, &ulLength), CKR_OK);
    Bytes wrapped(ulLength);
    EXPECT_EQ(C_WrapKey(hSession_, &wrap, hWrappingKey, hKey, wrapped.data(), &ulLength), CKR_OK);
    wrapped.resize(ulLength);
    return wrapped;
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE hReadOnly_ = CK_INVALID_HANDLE;
  CSlot* slot_ = nullptr;
};

// The wrapped key decrypts under OpenSSL's private key to the key's value,
// padded and raw, a sensitive key's too; a length query and a short buffer
// learn the modulus length and leave nothing behind in the session.
TEST_F(KeyWrapAndDerive, AWrappedSecretKeyIsItsValueEncryptedUnderTheWrappingKey) {
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hWrapping = AddRsaPublic(oracle, true);
  const CK_OBJECT_HANDLE hPlain = AddDes3(kDes3Value);
  const CK_OBJECT_HANDLE hSensitive = AddDes3(kDes3Value, {Flag(CKA_SENSITIVE, true)});

  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG ulLength = 0;
  // For the 1024-bit wrapping key, the length query reports the modulus length of 128 bytes.
  ASSERT_EQ(C_WrapKey(hSession_, &pkcs, hWrapping, hPlain, nullptr, &ulLength), CKR_OK);
  EXPECT_EQ(ulLength, 128u);
  // A buffer one byte short is refused and gets the needed length, 128, written back.
  Bytes wrapped(127);
  ulLength = wrapped.size();
  EXPECT_EQ(C_WrapKey(hSession_, &pkcs, hWrapping, hPlain, wrapped.data(), &ulLength), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulLength, 128u);

  for (const CK_OBJECT_HANDLE hKey : {hPlain, hSensitive}) {
    // PKCS#1 decryption of the wrapped key gives back exactly the 24-byte value, the sensitive
    // key's included.
    EXPECT_EQ(keytest::OracleDecryptPkcs1(oracle, Wrap(CKM_RSA_PKCS, hWrapping, hKey)), kDes3Value);
    // Raw wrapping puts the value in a 128-byte block: 104 zero bytes followed by the 24 value
    // bytes.
    const Bytes block = keytest::PrivateRaw(oracle, Wrap(CKM_RSA_X_509, hWrapping, hKey));
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(Bytes(block.end() - kDes3Value.size(), block.end()), kDes3Value);
    EXPECT_EQ(Bytes(block.begin(), block.end() - kDes3Value.size()), Bytes(128 - kDes3Value.size(), 0));
  }
}

TEST_F(KeyWrapAndDerive, WrappingRefusesKeysAndMechanismsItMayNotUse) {
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hWrapping = AddRsaPublic(oracle, true);
  const CK_OBJECT_HANDLE hNoWrap = AddRsaPublic(oracle, false);
  const CK_OBJECT_HANDLE hSecret = AddDes3(kDes3Value);
  const CK_OBJECT_HANDLE hUnextractable = AddDes3(kDes3Value, {Flag(CKA_EXTRACTABLE, false)});
  const struct {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE hWrappingKey, hKey;
    CK_RV expected;
  } cases[] = {
      {"a wrapping key without CKA_WRAP", CKM_RSA_PKCS, hNoWrap, hSecret, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a secret key to wrap with", CKM_RSA_PKCS, hSecret, hSecret, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
      {"no wrapping key", CKM_RSA_PKCS, 0xDEAD, hSecret, CKR_WRAPPING_KEY_HANDLE_INVALID},
      {"a public key to wrap", CKM_RSA_PKCS, hWrapping, hNoWrap, CKR_KEY_NOT_WRAPPABLE},
      {"an unextractable key", CKM_RSA_X_509, hWrapping, hUnextractable, CKR_KEY_UNEXTRACTABLE},
      {"no key to wrap", CKM_RSA_PKCS, hWrapping, 0xDEAD, CKR_KEY_HANDLE_INVALID},
      {"triple DES", CKM_DES3_CBC, hWrapping, hSecret, CKR_MECHANISM_INVALID},
  };
  // Each case only queries the length, with a null output buffer, so every refusal is reported
  // before any encryption.
  for (const auto& c : cases) {
    CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
    CK_ULONG ulLength = 0;
    EXPECT_EQ(C_WrapKey(hSession_, &mechanism, c.hWrappingKey, c.hKey, nullptr, &ulLength), c.expected) << c.what;
  }
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // A null length pointer is refused.
  EXPECT_EQ(C_WrapKey(hSession_, &pkcs, hWrapping, hSecret, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// The token's own pair wraps and unwraps (the private half decrypting in its
// key slot), into session and token keys alike.
TEST_F(KeyWrapAndDerive, ASecretKeyWrappedUnderTheTokensPairUnwrapsToTheSameValue) {
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(GenerateTokenPair(&hPublic, &hPrivate));
  const CK_OBJECT_HANDLE hKey = AddDes3(kDes3Value);
  // The Number entries point at static storage, so they stay valid through every iteration.
  const CK_ATTRIBUTE kClass = Number(CKA_CLASS, CKO_SECRET_KEY);
  const CK_ATTRIBUTE kType = Number(CKA_KEY_TYPE, CKK_DES3);
  // The four combinations each wrap under the generated public half and unwrap with the private
  // half in its key slot.
  for (const CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
    for (const bool bToken : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mechanism " << type << (bToken ? ", token key" : ", session key"));
      const Bytes wrapped = Wrap(type, hPublic, hKey);
      CK_MECHANISM mechanism = {type, nullptr, 0};
      std::vector<CK_ATTRIBUTE> entries = {kClass, kType, Flag(CKA_TOKEN, bToken), Flag(CKA_ENCRYPT, true)};
      CK_OBJECT_HANDLE hUnwrapped = 0;
      // The template gives only the class, key type, token flag and CKA_ENCRYPT. The value and its
      // length come from the decrypted bytes.
      ASSERT_EQ(C_UnwrapKey(hSession_, &mechanism, hPrivate, const_cast<uint8_t*>(wrapped.data()), wrapped.size(),
                            entries.data(), entries.size(), &hUnwrapped),
                CKR_OK);
      EXPECT_EQ(Value(hUnwrapped, CKA_VALUE), kDes3Value);
      // CKA_VALUE_LEN is derived from the recovered value: 24 bytes.
      EXPECT_EQ(Value(hUnwrapped, CKA_VALUE_LEN), ULongBytes(kDes3Value.size()));
      EXPECT_EQ(Value(hUnwrapped, CKA_TOKEN), Bytes{static_cast<uint8_t>(bToken)});
      // CKA_LOCAL is false, since the key was unwrapped rather than generated on the token.
      EXPECT_EQ(Value(hUnwrapped, CKA_LOCAL), Bytes{0});
    }
  }
}

// Every refusal, before the decryption or after it, leaves the slot's
// objects as they were.
TEST_F(KeyWrapAndDerive, AnUnwrapThatFailsLeavesNoObject) {
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(GenerateTokenPair(&hPublic, &hPrivate));
  // The first 16 bytes, wrapped as a two-key DES key, give a value too short for the 24-byte
  // triple-DES type requested later.
  const Bytes des2Value(kDes3Value.begin(), kDes3Value.begin() + 16);
  const Bytes wrapped = Wrap(CKM_RSA_PKCS, hPublic, AddDes3(kDes3Value));
  const Bytes wrappedShort =
      Wrap(CKM_RSA_PKCS, hPublic, AddKey(std::make_unique<C2DESKeyObj>(), {Entry(CKA_VALUE, des2Value)}));
  // The third DES3 key is a secret key, which cannot unwrap with CKM_RSA_PKCS.
  const CK_OBJECT_HANDLE hNoUnwrap = AddDes3(kDes3Value);
  // These 128 bytes have the modulus length but do not decrypt to valid PKCS#1 padding.
  const Bytes garbage(128, 0x42);
  const CK_ATTRIBUTE kSecret = Number(CKA_CLASS, CKO_SECRET_KEY);
  const CK_ATTRIBUTE kDes3 = Number(CKA_KEY_TYPE, CKK_DES3);
  const struct {
    const char* what;
    CK_SESSION_HANDLE hSession;
    CK_OBJECT_HANDLE hUnwrappingKey;
    // This is a reference, bound to the two vectors above, which outlive the table.
    const Bytes& wrapped;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  } cases[] = {
      {"a private-key class",
       hSession_,
       hPrivate,
       wrapped,
       {Number(CKA_CLASS, CKO_PRIVATE_KEY), kDes3},
       CKR_TEMPLATE_INCOMPLETE},
      {"no key type", hSession_, hPrivate, wrapped, {kSecret}, CKR_TEMPLATE_INCOMPLETE},
      {"a generic secret",
       hSession_,
       hPrivate,
       wrapped,
       {kSecret, Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a token key from a read-only session",
       hReadOnly_,
       hPrivate,
       wrapped,
       {kSecret, kDes3, Flag(CKA_TOKEN, true)},
       CKR_SESSION_READ_ONLY},
      {"a secret key to unwrap with",
       hSession_,
       hNoUnwrap,
       wrapped,
       {kSecret, kDes3},
       CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
      {"a public key to unwrap with",
       hSession_,
       hPublic,
       wrapped,
       {kSecret, kDes3},
       CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
      {"bytes that do not decrypt", hSession_, hPrivate, garbage, {kSecret, kDes3}, CKR_WRAPPED_KEY_INVALID},
      {"a value too short for the key type",
       hSession_,
       hPrivate,
       wrappedShort,
       {kSecret, kDes3},
       CKR_WRAPPED_KEY_INVALID},
      {"a CKA_VALUE_LEN the value does not have",
       hSession_,
       hPrivate,
       wrapped,
       {kSecret, Number(CKA_KEY_TYPE, CKK_RC4), Number(CKA_VALUE_LEN, 16)},
       CKR_WRAPPED_KEY_INVALID},
  };
  // Every case must report its error, leave hKey at 0, and leave the table's size unchanged,
  // whether it fails before or after the decryption.
  const size_t before = ObjectCount();
  for (const auto& c : cases) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE hKey = 0;
    // The template is copied because C_UnwrapKey takes a non-const pointer.
    std::vector<CK_ATTRIBUTE> entries = c.entries;
    EXPECT_EQ(C_UnwrapKey(c.hSession, &mechanism, c.hUnwrappingKey, const_cast<uint8_t*>(c.wrapped.data()),
                          c.wrapped.size(), entries.data(), entries.size(), &hKey),
              c.expected)
        << c.what;
    EXPECT_EQ(hKey, 0u) << c.what;
    EXPECT_EQ(ObjectCount(), before) << c.what;
  }

  // The token's private key without CKA_UNWRAP.
  const CK_ATTRIBUTE noUnwrap = Flag(CKA_UNWRAP, false);
  // CKA_UNWRAP is cleared on the private half through the slot, with the token locked.
  ASSERT_EQ(CKR_OK, OnToken([&](CCryptToken*) { return slot_->SetAttributeValue(hSession_, hPrivate, &noUnwrap, 1); }));
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  std::vector<CK_ATTRIBUTE> entries = {kSecret, kDes3};
  CK_OBJECT_HANDLE hKey = 0;
  EXPECT_EQ(C_UnwrapKey(hSession_, &pkcs, hPrivate, const_cast<uint8_t*>(wrapped.data()), wrapped.size(),
                        entries.data(), entries.size(), &hKey),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  // The refusal for the missing CKA_UNWRAP must leave no object either.
  EXPECT_EQ(ObjectCount(), before);
}

// A triple-DES key unwraps an RSA key OpenSSL wrote as PKCS#8: it becomes a
// private token key in a key slot with the application's label, ID and
// flags and the decoded components (a modulus in the template is ignored),
// and decrypts on the token what OpenSSL encrypts for it.
TEST_F(KeyWrapAndDerive, TripleDesUnwrapsAnRsaPrivateKeyOntoTheToken) {
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  const CK_OBJECT_HANDLE hDes3 = AddDes3(kDes3Value, {Flag(CKA_UNWRAP, true)});
  const CK_OBJECT_HANDLE hNoUnwrap = AddDes3(kDes3Value);
  // OpenSSL encodes the oracle's private key as PKCS#8 and encrypts it with triple-DES CBC under
  // the fixed value and IV.
  const Bytes wrapped = keytest::OracleWrapPkcs8(oracle, kDes3Value, iv);
  const Bytes label = {'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd'};
  const Bytes id = {0x0A, 0x0B, 0x0C};
  // The template's modulus is filled with 0x77 bytes, so the result can show that the decoded
  // modulus replaces it.
  const Bytes bogusModulus(128, 0x77);
  std::vector<CK_ATTRIBUTE> entries = {Number(CKA_CLASS, CKO_PRIVATE_KEY),
                                       Number(CKA_KEY_TYPE, CKK_RSA),
                                       Flag(CKA_TOKEN, true),
                                       Entry(CKA_LABEL, label),
                                       Entry(CKA_ID, id),
                                       Flag(CKA_SIGN, true),
                                       Flag(CKA_DECRYPT, false),
                                       Entry(CKA_MODULUS, bogusModulus)};
  // The IV travels as the mechanism parameter and must match the one used to encrypt.
  CK_MECHANISM des3 = {CKM_DES3_CBC, const_cast<uint8_t*>(iv.data()), iv.size()};
  auto unwrap = [&](CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, const Bytes& bytes, CK_OBJECT_HANDLE* phNew) {
    return C_UnwrapKey(hSession, &des3, hKey, const_cast<uint8_t*>(bytes.data()), bytes.size(), entries.data(),
                       entries.size(), phNew);
  };

  const size_t before = ObjectCount();
  CK_OBJECT_HANDLE hNew = 0;
  // Bytes of the right length decrypt to something that is not PKCS#8, so the call reports
  // CKR_WRAPPED_KEY_INVALID.
  Bytes notPkcs8(wrapped.size(), 0x33);
  EXPECT_EQ(unwrap(hSession_, hDes3, notPkcs8, &hNew), CKR_WRAPPED_KEY_INVALID);
  EXPECT_EQ(unwrap(hSession_, hNoUnwrap, wrapped, &hNew), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(unwrap(hReadOnly_, hDes3, wrapped, &hNew), CKR_SESSION_READ_ONLY);
  // Dropping one byte leaves the input short of a whole number of 8-byte DES blocks, so it is
  // refused by length.
  EXPECT_EQ(unwrap(hSession_, hDes3, Bytes(wrapped.begin(), wrapped.end() - 1), &hNew), CKR_WRAPPED_KEY_LEN_RANGE);
  // None of the four refusals above adds an object.
  EXPECT_EQ(ObjectCount(), before);

  ASSERT_EQ(unwrap(hSession_, hDes3, wrapped, &hNew), CKR_OK);
  // The table returns the base object type, and the dynamic_cast confirms the new object is an RSA
  // key.
  auto* pKey = dynamic_cast<CRSAKeyObj*>(slot_->FindObject(hNew));
  ASSERT_NE(pKey, nullptr);
  EXPECT_TRUE(pKey->IsPrivateKey());
  EXPECT_TRUE(pKey->IsKeySlotToken());
  EXPECT_EQ(Value(hNew, CKA_TOKEN), Bytes{1});
  // CKA_PRIVATE reads true even though the template does not set it.
  EXPECT_EQ(Value(hNew, CKA_PRIVATE), Bytes{1});
  EXPECT_EQ(Value(hNew, CKA_LABEL), label);
  EXPECT_EQ(Value(hNew, CKA_ID), id);
  EXPECT_EQ(Value(hNew, CKA_SIGN), Bytes{1});
  EXPECT_EQ(Value(hNew, CKA_DECRYPT), Bytes{0});
  // The modulus comes from the decoded PKCS#8 key, not from the template's 0x77 bytes.
  EXPECT_EQ(Value(hNew, CKA_MODULUS), oracle.n);

  const Bytes message = {'k', 'e', 'y', ' ', 'i', 'n', ' ', 'a', ' ', 's', 'l', 'o', 't'};
  const Bytes cipher = keytest::OracleEncryptPkcs1(oracle, message);
  Bytes plain(128);
  CK_ULONG ulLength = plain.size();
  // Decrypting in the key slot needs the token locked and the PIN re-verified. Decrypt_Pad_PKCS
  // writes the plaintext length into ulLength.
  ASSERT_TRUE(OnToken([&](CCryptToken* token) {
    return token->ReVerifyUPin() == CKR_OK &&
           pKey->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), plain.data(), &ulLength);
  }));
  plain.resize(ulLength);
  EXPECT_EQ(plain, message);
}

// A Diffie-Hellman private key of the module and one of OpenSSL's derive the
// secret OpenSSL derives; the new key's value is as much of it as the key
// type or CKA_VALUE_LEN asks for, or all of it.
TEST_F(KeyWrapAndDerive, DerivationGivesOpenSSLsSharedSecretAsTheKeyAsksForIt) {
  // The DSA test domain's p and g serve as the Diffie-Hellman group.
  const Bytes& p = keytest::DsaP();
  const Bytes& g = keytest::DsaG();
  auto own = std::make_unique<CDHObject>(true);
  // The module's own DH object generates the pair. x and y are copied out of the wiped buffers,
  // for the template and for OpenSSL.
  ASSERT_TRUE(own->GenerateKey(g.data(), g.size(), p.data(), p.size()));
  WipedBuffer x, y;
  ASSERT_TRUE(own->GetPrivateValue(x));
  ASSERT_TRUE(own->GetPublicValue(y));
  const Bytes x_(x.begin(), x.end());
  const CK_OBJECT_HANDLE hBase =
      AddKey(std::move(own), {Entry(CKA_PRIME, p), Entry(CKA_BASE, g), Entry(CKA_VALUE, x_), Flag(CKA_DERIVE, true)});

  const Pkey peer = OracleDh(p, g, nullptr);
  ASSERT_NE(peer, nullptr);
  const Bytes ownPublic(y.begin(), y.end());
  // OpenSSL derives from its peer's private key and the module's public value. The module derives
  // the mirror of this from x and the peer's public value.
  const Pkey ownForOracle = OracleDh(p, g, &ownPublic);
  const Bytes secret = OracleDerive(peer.get(), ownForOracle.get());
  ASSERT_FALSE(secret.empty());
  Bytes peerPublic = OraclePublicValue(peer.get());
  // The mechanism parameter is the peer's public value in big-endian bytes with no leading zeros.
  CK_MECHANISM derive = {CKM_DH_PKCS_DERIVE, peerPublic.data(), peerPublic.size()};

  const CK_ATTRIBUTE kClass = Number(CKA_CLASS, CKO_SECRET_KEY);
  const struct {
    const char* what;
    std::vector<CK_ATTRIBUTE> entries;
    size_t expectedLength;
  } cases[] = {
      {"a generic secret", {kClass, Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET)}, secret.size()},
      {"a generic secret of 20 bytes", {Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Number(CKA_VALUE_LEN, 20)}, 20},
      {"a triple-DES key", {kClass, Number(CKA_KEY_TYPE, CKK_DES3)}, 24},
      {"an RC4 key of 16 bytes", {Number(CKA_KEY_TYPE, CKK_RC4), Number(CKA_VALUE_LEN, 16)}, 16},
      {"a triple-DES token key", {Number(CKA_KEY_TYPE, CKK_DES3), Flag(CKA_TOKEN, true)}, 24},
  };
  for (const auto& c : cases) {
    std::vector<CK_ATTRIBUTE> entries = c.entries;
    CK_OBJECT_HANDLE hKey = 0;
    ASSERT_EQ(C_DeriveKey(hSession_, &derive, hBase, entries.data(), entries.size(), &hKey), CKR_OK) << c.what;
    // The expected value is the first expectedLength bytes of OpenSSL's secret.
    EXPECT_EQ(Value(hKey, CKA_VALUE), Bytes(secret.begin(), secret.begin() + c.expectedLength)) << c.what;
    EXPECT_EQ(Value(hKey, CKA_VALUE_LEN), ULongBytes(c.expectedLength)) << c.what;
    EXPECT_EQ(Value(hKey, CKA_LOCAL), Bytes{0}) << c.what;
  }
}

TEST_F(KeyWrapAndDerive, DerivationRefusesWhatItCannotMake) {
  const Bytes& p = keytest::DsaP();
  const Bytes& g = keytest::DsaG();
  auto own = std::make_unique<CDHObject>(true);
  ASSERT_TRUE(own->GenerateKey(g.data(), g.size(), p.data(), p.size()));
  WipedBuffer x;
  ASSERT_TRUE(own->GetPrivateValue(x));
  const Bytes x_(x.begin(), x.end());
  const CK_OBJECT_HANDLE hBase =
      AddKey(std::move(own), {Entry(CKA_PRIME, p), Entry(CKA_BASE, g), Entry(CKA_VALUE, x_), Flag(CKA_DERIVE, true)});
  // This key gets the same x as the base key and differs only in having CKA_DERIVE false.
  auto noDerive = std::make_unique<CDHObject>(true);
  ASSERT_TRUE(noDerive->GenerateKey(g.data(), g.size(), p.data(), p.size()));
  const CK_OBJECT_HANDLE hNoDerive = AddKey(
      std::move(noDerive), {Entry(CKA_PRIME, p), Entry(CKA_BASE, g), Entry(CKA_VALUE, x_), Flag(CKA_DERIVE, false)});
  const Pkey peer = OracleDh(p, g, nullptr);
  Bytes peerPublic = OraclePublicValue(peer.get());

  const CK_ATTRIBUTE kDes3 = Number(CKA_KEY_TYPE, CKK_DES3);
  // A missing or RSA key type leaves the template incomplete. A 16-byte triple-DES key, 1000 bytes
  // (more than the secret holds) and a generic secret as a token key are inconsistent. The
  // remaining cases test the session, the base key and the mechanism.
  const struct {
    const char* what;
    CK_SESSION_HANDLE hSession;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE hBaseKey;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  } cases[] = {
      {"no key type",
       hSession_,
       CKM_DH_PKCS_DERIVE,
       hBase,
       {Number(CKA_CLASS, CKO_SECRET_KEY)},
       CKR_TEMPLATE_INCOMPLETE},
      {"an RSA key", hSession_, CKM_DH_PKCS_DERIVE, hBase, {Number(CKA_KEY_TYPE, CKK_RSA)}, CKR_TEMPLATE_INCOMPLETE},
      {"a triple-DES key of 16 bytes",
       hSession_,
       CKM_DH_PKCS_DERIVE,
       hBase,
       {kDes3, Number(CKA_VALUE_LEN, 16)},
       CKR_TEMPLATE_INCONSISTENT},
      {"more bytes than the secret has",
       hSession_,
       CKM_DH_PKCS_DERIVE,
       hBase,
       {Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Number(CKA_VALUE_LEN, 1000)},
       CKR_TEMPLATE_INCONSISTENT},
      {"a generic secret on the token",
       hSession_,
       CKM_DH_PKCS_DERIVE,
       hBase,
       {Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Flag(CKA_TOKEN, true)},
       CKR_TEMPLATE_INCONSISTENT},
      {"a token key from a read-only session",
       hReadOnly_,
       CKM_DH_PKCS_DERIVE,
       hBase,
       {kDes3, Flag(CKA_TOKEN, true)},
       CKR_SESSION_READ_ONLY},
      {"a base key without CKA_DERIVE",
       hSession_,
       CKM_DH_PKCS_DERIVE,
       hNoDerive,
       {kDes3},
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"no base key", hSession_, CKM_DH_PKCS_DERIVE, 0xDEAD, {kDes3}, CKR_KEY_HANDLE_INVALID},
      {"another mechanism", hSession_, CKM_RSA_PKCS, hBase, {kDes3}, CKR_MECHANISM_INVALID},
  };
  // Every refusal must leave the table's size as it was before the loop.
  const size_t before = ObjectCount();
  for (const auto& c : cases) {
    std::vector<CK_ATTRIBUTE> entries = c.entries;
    // Every case carries a valid peer value, so only the calls after the loop test a missing
    // parameter.
    CK_MECHANISM mechanism = {c.mechanism, peerPublic.data(), peerPublic.size()};
    CK_OBJECT_HANDLE hKey = 0;
    EXPECT_EQ(C_DeriveKey(c.hSession, &mechanism, c.hBaseKey, entries.data(), entries.size(), &hKey), c.expected)
        << c.what;
    EXPECT_EQ(ObjectCount(), before) << c.what;
  }
  CK_MECHANISM noPeer = {CKM_DH_PKCS_DERIVE, nullptr, 0};
  std::vector<CK_ATTRIBUTE> entries = {kDes3};
  CK_OBJECT_HANDLE hKey = 0;
  // A null mechanism parameter is refused as CKR_MECHANISM_PARAM_INVALID.
  EXPECT_EQ(C_DeriveKey(hSession_, &noPeer, hBase, entries.data(), entries.size(), &hKey), CKR_MECHANISM_PARAM_INVALID);
  // With the parameter still missing, a null handle pointer reports CKR_ARGUMENTS_BAD, so that
  // check is made before the parameter is examined.
  EXPECT_EQ(C_DeriveKey(hSession_, &noPeer, hBase, entries.data(), entries.size(), nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
