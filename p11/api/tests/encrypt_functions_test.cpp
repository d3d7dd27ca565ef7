// Encryption and decryption through the module's functions against the real
// daemon, driver and a virtual token, with OpenSSL as the oracle (in a
// library context of the test's own): every software cipher in one part and
// cut into random parts, RSA on the host and in the token's key slots, and
// the return codes with the rule of which results end an operation.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/tests/token_bracket.h"
#include "qvp11/pkcs11_rc2_params.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the module's encryption and decryption functions against the running stack and checks
// their output against OpenSSL. SetUp starts the stack and opens one read-write session. Keys are
// built directly as objects and entered in slot 0's table through Add, and all of them share one
// token storage made on first use. CipherOracle runs the same cipher through EVP in a library
// context of its own and gives the bytes expected in both directions. WholeStep and InParts hold
// the two calling patterns, each asking for a length with a null output before writing, and each
// needs an Init just before it, since a finished operation ends.
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
// Kept as statics so that the pointer a Flag entry holds stays valid after Flag returns.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// The PIN's bytes as the pointer type C_Login takes; its length is passed separately, so no
// terminator is needed, and the string must outlive the call.
CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }
// The entry points into value without copying it, so value must outlive every use of the entry.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
// Length 1, since a CK_BBOOL is one byte.
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}
// Appends n bytes (without vector inserts, which GCC's optimiser misreads).
void Append(Bytes& to, const uint8_t* pFrom, size_t n) {
  // The vector is grown first and the bytes copied into the new tail; memcpy is skipped for zero
  // bytes, where pFrom may be the null data() of an empty vector.
  const size_t at = to.size();
  to.resize(at + n);
  if (n != 0) std::memcpy(to.data() + at, pFrom, n);
}
void Append(Bytes& to, const Bytes& from) { Append(to, from.data(), from.size()); }

// The oracle: OpenSSL's EVP ciphers with the default and legacy providers.
class CipherOracle {
 public:
  // The providers load into this context only, apart from OpenSSL's default context; the legacy
  // provider supplies single DES, RC2 and RC4.
  CipherOracle()
      : m_pLibrary(OSSL_LIB_CTX_new()),
        m_pDefault(OSSL_PROVIDER_load(m_pLibrary, "default")),
        m_pLegacy(OSSL_PROVIDER_load(m_pLibrary, "legacy")) {}
  // Unloads in reverse order of loading and frees the context last, since the providers belong to
  // it.
  ~CipherOracle() {
    OSSL_PROVIDER_unload(m_pLegacy);
    OSSL_PROVIDER_unload(m_pDefault);
    OSSL_LIB_CTX_free(m_pLibrary);
  }

  // Runs one whole OpenSSL encryption or decryption and returns its output, or an empty vector
  // plus a test failure when any call fails. An rc2Bits of 0 adds no effective-bits parameter, and
  // an empty iv passes no IV.
  Bytes Run(const char* szCipher, const Bytes& key, size_t rc2Bits, const Bytes& iv, bool bPad, bool bEncrypt,
            const Bytes& in) const {
    EVP_CIPHER* pCipher = EVP_CIPHER_fetch(m_pLibrary, szCipher, nullptr);
    EVP_CIPHER_CTX* pContext = EVP_CIPHER_CTX_new();
    size_t keyLength = key.size();
    // At most two parameters plus the end marker.
    OSSL_PARAM params[3];
    size_t n = 0;
    // The key length is set only where it differs from the cipher's default: RC2-CBC with a 5-byte
    // key gets KEYLEN 5, while a 16-byte RC4 key sets nothing.
    if (pCipher != nullptr && static_cast<int>(keyLength) != EVP_CIPHER_get_key_length(pCipher))
      params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength);
    if (rc2Bits != 0) params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
    params[n] = OSSL_PARAM_construct_end();
    // One spare block beyond the input, room for the block that padding adds on encryption.
    Bytes out(in.size() + 16);
    int written = 0, last = 0;
    // The cipher and its parameters go in first and the key and IV in a second call, so the key
    // length and effective bits are in place when the key is set; the && chain stops at the first
    // failing call.
    const bool bDone =
        pCipher != nullptr && EVP_CipherInit_ex2(pContext, pCipher, nullptr, nullptr, bEncrypt, params) == 1 &&
        EVP_CipherInit_ex2(pContext, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(pContext, bPad) == 1 &&
        EVP_CipherUpdate(pContext, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(pContext, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(pContext);
    EVP_CIPHER_free(pCipher);
    EXPECT_TRUE(bDone) << szCipher;
    // Example: 13 bytes under DES-CBC with padding, Update writes 8 and Final 8, so 16 bytes are
    // kept.
    out.resize(bDone ? static_cast<size_t>(written + last) : 0);
    return out;
  }

 private:
  OSSL_LIB_CTX* m_pLibrary;
  OSSL_PROVIDER* m_pDefault;
  OSSL_PROVIDER* m_pLegacy;
};

class EncryptionFunctions : public ModuleTest {
 protected:
  void SetUp() override {
    // On failure the daemon's output is shown; Initialize must run before the session is opened,
    // and that session serves the whole test.
    ASSERT_TRUE(StartWithInitialisedToken("crypto")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
  }

  // Looked up through the slot manager on each call rather than kept.
  CSlot* Slot() { return CSlotMgr::GetInstance()->GetSlot(kSlot0); }

  // A key object made from the entries and placed in the slot's table, as
  // the slot places the objects it creates.
  CK_OBJECT_HANDLE Add(std::unique_ptr<CObjectBase> key, const std::vector<CK_ATTRIBUTE>& entries) {
    // The slot's lock is held while the object is built and entered in its table.
    CScopedLockSlotHelper transaction(Slot());
    // One storage for all keys of the test, made on first use from the slot's token.
    if (storage_ == nullptr) storage_ = std::make_unique<CTokenObjectStorage>(Slot()->GetTokenPtr());
    key->SetToken(storage_.get());
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(key->ModifyObject(entries.data(), entries.size()), CKR_OK);
    // Made by no session of the test's, so that closing one keeps the keys.
    key->SetSessionHandle(CK_INVALID_HANDLE);
    // The slot's table takes ownership of the key and hands back its handle.
    return Slot()->Objects().Add(std::move(key));
  }
  // A public secret key that may encrypt and decrypt unless told otherwise.
  template <typename Key>
  CK_OBJECT_HANDLE AddSecret(const Bytes& value, bool bEncrypt = true, bool bDecrypt = true, bool bPrivate = false) {
    // CKA_VALUE carries the key bytes; the defaults give a public key that may both encrypt and
    // decrypt.
    return Add(std::make_unique<Key>(), {Entry(CKA_VALUE, value), Flag(CKA_ENCRYPT, bEncrypt),
                                         Flag(CKA_DECRYPT, bDecrypt), Flag(CKA_PRIVATE, bPrivate)});
  }
  CK_OBJECT_HANDLE AddRsaPublic(const keytest::RsaKey& key) {
    // Only the modulus, the public exponent and CKA_ENCRYPT: a key the module encrypts with on the
    // host.
    return Add(std::make_unique<CRSAKeyObj>(false), {Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e),
                                                     Flag(CKA_ENCRYPT, true), Flag(CKA_PRIVATE, false)});
  }

  // One whole C_Encrypt or C_Decrypt after a length query; empty on failure.
  using OnePart = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  // The first call passes a null output to learn the length; the second gets that length as its
  // room and writes back the count it produced, and the output is trimmed to that count.
  Bytes WholeStep(OnePart step, Bytes in) {
    CK_ULONG ulLength = 0;
    EXPECT_EQ(step(hSession_, in.data(), in.size(), nullptr, &ulLength), CKR_OK);
    Bytes out(ulLength + 1);  // never empty: a null buffer only asks
    const CK_RV rv = step(hSession_, in.data(), in.size(), out.data(), &ulLength);
    EXPECT_EQ(rv, CKR_OK);
    out.resize(rv == CKR_OK ? ulLength : 0);
    return out;
  }

  // Opened in SetUp; some rows close and reopen it, so it is read at each call.
  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  std::unique_ptr<CTokenObjectStorage> storage_;  // outlives the objects, which go with C_Finalize
};

// Random cuts of the input, empty parts among them; every other part runs
// in place (the output buffer is the input buffer).
Bytes InParts(CK_SESSION_HANDLE hSession, bool bEncrypt, const Bytes& in, std::mt19937& random) {
  // Chosen once, so one loop serves both directions.
  const auto update = bEncrypt ? C_EncryptUpdate : C_DecryptUpdate;
  const auto final = bEncrypt ? C_EncryptFinal : C_DecryptFinal;
  Bytes out;
  size_t at = 0;
  bool bInPlace = false;
  for (;;) {
    // Parts of 0 to 20 bytes, never past the end; the loop runs at least once, even for empty
    // input. Example: 13 bytes cut as 5, 0 and 8 give three updates, the middle one empty.
    const size_t part = std::min(in.size() - at, static_cast<size_t>(random() % 21));
    CK_ULONG ulLength = 0;
    Bytes source(in.begin() + at, in.begin() + at + part);
    // A null output asks how much this part will produce.
    EXPECT_EQ(update(hSession, source.data(), part, nullptr, &ulLength), CKR_OK);
    Bytes buffer = source;
    // When run in place, the buffer must hold both the part and its output, plus one byte so
    // data() is never null.
    buffer.resize(std::max<size_t>(part, ulLength) + 1);
    Bytes separate(ulLength + 1);
    CK_BYTE* pOut = bInPlace ? buffer.data() : separate.data();
    // The input always comes from buffer; on alternate parts the output lands in that same buffer.
    EXPECT_EQ(update(hSession, buffer.data(), part, pOut, &ulLength), CKR_OK);
    // ulLength now holds what this part produced, which differs from the part's size when blocks
    // are held back or released.
    Append(out, pOut, ulLength);
    at += part;
    bInPlace = !bInPlace;
    if (at == in.size()) break;
  }
  // Final flushes what the updates held back, padding included, after the same length query.
  CK_ULONG ulLength = 0;
  EXPECT_EQ(final(hSession, nullptr, &ulLength), CKR_OK);
  Bytes last(ulLength + 1);  // never empty: a null buffer only asks
  EXPECT_EQ(final(hSession, last.data(), &ulLength), CKR_OK);
  Append(out, last.data(), ulLength);
  return out;
}

TEST_F(EncryptionFunctions, EverySoftwareCipherGivesTheSameBytesInOnePartAndInAnyPartsAsOpenSSL) {
  // One cipher: its mechanism, its OpenSSL name, how its key object is made, key and IV sizes in
  // bytes, padding, and RC2's effective bits (0 for none).
  struct Case {
    const char* szName;
    CK_MECHANISM_TYPE mechanism;
    const char* szOracle;
    std::function<CK_OBJECT_HANDLE(const Bytes&)> addKey;
    size_t keyLength;
    size_t ivLength;
    bool bPad;
    CK_ULONG ulRc2Bits;
  };
  auto des = [&](const Bytes& v) { return AddSecret<CDESKeyObj>(v); };
  auto des2 = [&](const Bytes& v) { return AddSecret<C2DESKeyObj>(v); };
  auto des3 = [&](const Bytes& v) { return AddSecret<C3DESKeyObj>(v); };
  auto rc2 = [&](const Bytes& v) { return AddSecret<CRC2KeyObj>(v); };
  auto rc4 = [&](const Bytes& v) { return AddSecret<CRC4KeyObj>(v); };
  // Two-key DES3 keys are 16 bytes and three-key ones 24; an RC2 key can be longer than its
  // effective bits, as with 128 bits of key and 64 effective.
  const Case cases[] = {
      {"DES ECB", CKM_DES_ECB, "DES-ECB", des, 8, 0, false, 0},
      {"DES CBC", CKM_DES_CBC, "DES-CBC", des, 8, 8, false, 0},
      {"DES CBC_PAD", CKM_DES_CBC_PAD, "DES-CBC", des, 8, 8, true, 0},
      {"two-key DES3 ECB", CKM_DES3_ECB, "DES-EDE-ECB", des2, 16, 0, false, 0},
      {"two-key DES3 CBC_PAD", CKM_DES3_CBC_PAD, "DES-EDE-CBC", des2, 16, 8, true, 0},
      {"three-key DES3 ECB", CKM_DES3_ECB, "DES-EDE3-ECB", des3, 24, 0, false, 0},
      {"three-key DES3 CBC", CKM_DES3_CBC, "DES-EDE3-CBC", des3, 24, 8, false, 0},
      {"three-key DES3 CBC_PAD", CKM_DES3_CBC_PAD, "DES-EDE3-CBC", des3, 24, 8, true, 0},
      {"RC2 ECB, 64 of 128 bits", CKM_RC2_ECB, "RC2-ECB", rc2, 16, 0, false, 64},
      {"RC2 CBC, 40-bit key", CKM_RC2_CBC, "RC2-CBC", rc2, 5, 8, false, 40},
      {"RC2 CBC_PAD, 128 of 256 bits", CKM_RC2_CBC_PAD, "RC2-CBC", rc2, 32, 8, true, 128},
      {"RC4", CKM_RC4, "RC4", rc4, 16, 0, false, 0},
  };
  CipherOracle oracle;
  // A fixed seed, so every run fills and cuts the data the same way.
  std::mt19937 random(20240611);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(random());
    return b;
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(std::string(c.szName) + ", trial " + std::to_string(trial));
      const Bytes key = bytes(c.keyLength), iv = bytes(c.ivLength);
      // Lengths below 90; unpadded block ciphers need whole 8-byte blocks, so 53 becomes 48, while
      // RC4 and the padded modes keep any length, zero included.
      size_t length = random() % 90;
      if (!c.bPad && c.mechanism != CKM_RC4) length -= length % 8;
      const Bytes data = bytes(length);
      // Each trial adds a fresh key object.
      const CK_OBJECT_HANDLE hKey = c.addKey(key);
      CK_RC2_PARAMS rc2Bits = c.ulRc2Bits;
      CK_RC2_CBC_PARAMS rc2Cbc = {c.ulRc2Bits, {}};
      if (!iv.empty()) std::memcpy(rc2Cbc.iv, iv.data(), iv.size());
      CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
      // RC2 ECB takes only the effective bits, RC2 CBC the bits with the IV, and the other CBC
      // modes the IV alone; ECB and RC4 take no parameter.
      if (c.mechanism == CKM_RC2_ECB) mechanism = {c.mechanism, &rc2Bits, sizeof rc2Bits};
      else if (c.ulRc2Bits != 0) mechanism = {c.mechanism, &rc2Cbc, sizeof rc2Cbc};
      else if (!iv.empty()) mechanism = {c.mechanism, const_cast<uint8_t*>(iv.data()), iv.size()};

      // The oracle's ciphertext is expected from both the one-part run and the run in parts, and
      // both decryptions start from it.
      const Bytes expected = oracle.Run(c.szOracle, key, c.ulRc2Bits, iv, c.bPad, true, data);
      // Each run needs its own Init, since a completed operation ends.
      ASSERT_EQ(C_EncryptInit(hSession_, &mechanism, hKey), CKR_OK);
      EXPECT_EQ(WholeStep(C_Encrypt, data), expected);
      ASSERT_EQ(C_EncryptInit(hSession_, &mechanism, hKey), CKR_OK);
      EXPECT_EQ(InParts(hSession_, true, data, random), expected);

      ASSERT_EQ(C_DecryptInit(hSession_, &mechanism, hKey), CKR_OK);
      EXPECT_EQ(WholeStep(C_Decrypt, expected), data);
      ASSERT_EQ(C_DecryptInit(hSession_, &mechanism, hKey), CKR_OK);
      EXPECT_EQ(InParts(hSession_, false, expected, random), data);
    }
  }
}

TEST_F(EncryptionFunctions, TwoSessionsKeepTheirOwnRC4StreamAndRC2BitsOnOneKey) {
  // Opened without CKF_RW_SESSION, since encryption needs no write access.
  CK_SESSION_HANDLE hOther = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hOther), CKR_OK);
  const Bytes key(16, 0x5A), data(24, 0x11);
  CipherOracle oracle;
  const Bytes stream = oracle.Run("RC4", key, 0, {}, false, true, data);
  const CK_OBJECT_HANDLE hRc4 = AddSecret<CRC4KeyObj>(key);
  CK_MECHANISM rc4 = {CKM_RC4, nullptr, 0};
  // hSession_ takes the first 8 bytes of the stream before the other session starts on the same
  // key.
  ASSERT_EQ(C_EncryptInit(hSession_, &rc4, hRc4), CKR_OK);
  Bytes first(8);
  CK_ULONG ulLength = first.size();
  ASSERT_EQ(C_EncryptUpdate(hSession_, const_cast<uint8_t*>(data.data()), 8, first.data(), &ulLength), CKR_OK);
  ASSERT_EQ(C_EncryptInit(hOther, &rc4, hRc4), CKR_OK);
  Bytes rest(16);
  ulLength = rest.size();
  // If the other session's Init had reset a stream kept on the key, these 16 bytes would restart
  // the keystream and differ from the oracle's.
  ASSERT_EQ(C_EncryptUpdate(hSession_, const_cast<uint8_t*>(data.data()) + 8, 16, rest.data(), &ulLength), CKR_OK);
  Append(first, rest);
  EXPECT_EQ(first, stream) << "the other session's Init restarted nothing here";
  // Both finals end their operations; a room of zero is given, and CKR_OK is expected, since RC4
  // holds nothing back.
  for (CK_SESSION_HANDLE hSession : {hSession_, hOther}) {
    ulLength = 0;
    ASSERT_EQ(C_EncryptFinal(hSession, rest.data(), &ulLength), CKR_OK);
  }

  const CK_OBJECT_HANDLE hRc2 = AddSecret<CRC2KeyObj>(key);
  CK_RC2_PARAMS bits40 = 40, bits128 = 128;
  CK_MECHANISM rc2At40 = {CKM_RC2_ECB, &bits40, sizeof bits40}, rc2At128 = {CKM_RC2_ECB, &bits128, sizeof bits128};
  // The other session decrypts at 40 effective bits while this one starts at 128 on the same key;
  // the decryption still matching the 40-bit oracle shows the bits belong to each operation.
  ASSERT_EQ(C_DecryptInit(hOther, &rc2At40, hRc2), CKR_OK);
  ASSERT_EQ(C_EncryptInit(hSession_, &rc2At128, hRc2), CKR_OK);
  // 24 bytes: three whole 8-byte RC2 blocks.
  const Bytes cipher = oracle.Run("RC2-ECB", key, 40, {}, false, true, data);
  Bytes plain(cipher.size());
  ulLength = plain.size();
  ASSERT_EQ(C_Decrypt(hOther, const_cast<uint8_t*>(cipher.data()), cipher.size(), plain.data(), &ulLength), CKR_OK);
  EXPECT_EQ(plain, data) << "the decryption keeps its 40 effective bits";
}

TEST_F(EncryptionFunctions, RsaEncryptsOnTheHostInChunksThatOpenSSLDecrypts) {
  // A 1024-bit key works in 128-byte blocks, and PKCS#1 v1.5 padding takes at least 11 bytes,
  // leaving 117 bytes of data per block.
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hKey = AddRsaPublic(oracle);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, raw = {CKM_RSA_X_509, nullptr, 0};
  // Chunks of 117 bytes, each becoming a 128-byte block, and one block even for no data: 0 and 117
  // give 1 block, 118 gives 2 (117 + 1), 300 gives 3 (117 + 117 + 66).
  for (const size_t length : {0, 100, 117, 118, 300}) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(C_EncryptInit(hSession_, &pkcs, hKey), CKR_OK);
    const Bytes cipher = WholeStep(C_Encrypt, data);
    ASSERT_EQ(cipher.size(), std::max<size_t>(1, (length + 116) / 117) * 128);
    Bytes plain;
    // The oracle removes each block's padding, and the pieces joined in order must give back the
    // data.
    for (size_t at = 0; at < cipher.size(); at += 128) {
      const Bytes block = keytest::OracleDecryptPkcs1(oracle, Bytes(cipher.begin() + at, cipher.begin() + at + 128));
      Append(plain, block);
    }
    EXPECT_EQ(plain, data);
  }
  const Bytes block = {1, 2, 3};
  ASSERT_EQ(C_EncryptInit(hSession_, &raw, hKey), CKR_OK);
  // Raw RSA reads its input as a big-endian number, so 3 bytes encrypt as the 128-byte block of
  // 125 zeros followed by them.
  Bytes aligned(125, 0);
  Append(aligned, block);
  EXPECT_EQ(WholeStep(C_Encrypt, block), keytest::PublicRaw(oracle, aligned));
}

TEST_F(EncryptionFunctions, RsaDecryptsInTheTokensKeySlotBlockAfterBlock) {
  // The key will be a private token object, so the user logs in first.
  ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  // The key imported into a key slot as C_CreateObject imports a private key.
  auto key = std::make_unique<CRSAKeyObj>(true);
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  {
    CSlot* slot = Slot();
    if (storage_ == nullptr) storage_ = std::make_unique<CTokenObjectStorage>(slot->GetTokenPtr());
    key->SetToken(storage_.get());
    ASSERT_TRUE(key->InitObject());
    const std::vector<CK_ATTRIBUTE> entries = {
        Entry(CKA_MODULUS, oracle.n),   Entry(CKA_PUBLIC_EXPONENT, oracle.e), Entry(CKA_PRIVATE_EXPONENT, oracle.d),
        Entry(CKA_PRIME_1, oracle.p),   Entry(CKA_PRIME_2, oracle.q),         Entry(CKA_EXPONENT_1, oracle.dmp1),
        Entry(CKA_EXPONENT_2, oracle.dmq1), Entry(CKA_COEFFICIENT, oracle.iqmp), Flag(CKA_TOKEN, true),
        Flag(CKA_PRIVATE, true),        Flag(CKA_DECRYPT, true)};
    ASSERT_EQ(key->ModifyObject(entries.data(), entries.size()), CKR_OK);
    // ReVerifyUPin, ChooseImportKeySlot, SaveRSAKey, fs_MountStorage and SaveObject run in that
    // order, each only when every earlier one answered CKR_OK, and the bracket must answer CKR_OK.
    ASSERT_EQ(CKR_OK, InTokenBracket(slot, slot->GetTokenPtr(), [&] {
      CK_RV rv = slot->GetTokenPtr()->ReVerifyUPin();
      if (rv == CKR_OK) rv = key->ChooseImportKeySlot();
      if (rv == CKR_OK) rv = key->SaveRSAKey();
      if (rv == CKR_OK) rv = slot->GetTokenPtr()->fs_MountStorage(true);
      if (rv == CKR_OK) rv = key->SaveObject(true);
      // The key enters the table, and hKey is set, only when every step passed.
      if (rv == CKR_OK) hKey = slot->Objects().Add(std::move(key));
      return rv;
    }));
  }
  // A short first block: each block's plaintext follows the one before.
  const Bytes first = {'a'}, second(117, 0x42);
  // 1 byte of plaintext, then the most a block holds (117), joined into 256 bytes of ciphertext.
  Bytes cipher = keytest::OracleEncryptPkcs1(oracle, first);
  const Bytes more = keytest::OracleEncryptPkcs1(oracle, second);
  Append(cipher, more);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, raw = {CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(hSession_, &pkcs, hKey), CKR_OK);
  Bytes expected = first;
  Append(expected, second);
  // Decryption yields 1 + 117 = 118 bytes: each block's plaintext is unpadded and joined to the
  // ones before, with no filling to a fixed size.
  EXPECT_EQ(WholeStep(C_Decrypt, cipher), expected);

  // As a number, 128 bytes of 0x07 lie below any 1024-bit modulus, whose top byte is at least
  // 0x80, so raw RSA gives the block back whole.
  const Bytes block(128, 0x07);
  const Bytes rawCipher = keytest::PublicRaw(oracle, Bytes(block.begin(), block.end()));
  ASSERT_EQ(C_DecryptInit(hSession_, &raw, hKey), CKR_OK);
  EXPECT_EQ(WholeStep(C_Decrypt, rawCipher), block);

  // RSA decrypts in one part: the steps of several parts are not supported
  // and leave the decryption to the one-part step.
  for (CK_MECHANISM* pMechanism : {&pkcs, &raw}) {
    const Bytes& input = pMechanism == &raw ? rawCipher : more;
    ASSERT_EQ(C_DecryptInit(hSession_, pMechanism, hKey), CKR_OK);
    CK_ULONG ulPart = 256;
    Bytes part(256);
    EXPECT_EQ(C_DecryptUpdate(hSession_, const_cast<uint8_t*>(input.data()), input.size(), part.data(), &ulPart),
              CKR_FUNCTION_NOT_SUPPORTED);
    ulPart = part.size();
    EXPECT_EQ(C_DecryptFinal(hSession_, part.data(), &ulPart), CKR_FUNCTION_NOT_SUPPORTED);
    // No new Init: the one-part decryption still finds the operation that the refused steps left
    // running.
    EXPECT_EQ(WholeStep(C_Decrypt, input), pMechanism == &raw ? block : second);
  }
  ASSERT_EQ(C_DecryptInit(hSession_, &raw, hKey), CKR_OK);
  CK_ULONG ulLength = 128;
  Bytes out(128);
  // 100 bytes is not one 128-byte block.
  EXPECT_EQ(C_Decrypt(hSession_, const_cast<uint8_t*>(rawCipher.data()), 100, out.data(), &ulLength),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(C_Decrypt(hSession_, const_cast<uint8_t*>(rawCipher.data()), 128, out.data(), &ulLength),
            CKR_OPERATION_NOT_INITIALIZED)
      << "the length error ended the decryption";

  // An RSA public key neither decrypts nor is used to decrypt.
  const CK_OBJECT_HANDLE hPublic = AddRsaPublic(oracle);
  EXPECT_EQ(C_DecryptInit(hSession_, &pkcs, hPublic), CKR_KEY_TYPE_INCONSISTENT);
  // The private key is refused for encryption with the same code.
  EXPECT_EQ(C_EncryptInit(hSession_, &pkcs, hKey), CKR_KEY_TYPE_INCONSISTENT);
}

// Each row starts an operation, runs one step and looks whether the
// operation is still running: a second Init of its kind is then refused.
TEST_F(EncryptionFunctions, ReturnCodesAndWhichResultsEndTheOperation) {
  const Bytes desKey = {1, 2, 3, 4, 5, 6, 7, 8};
  const CK_OBJECT_HANDLE hDes = AddSecret<CDESKeyObj>(desKey);
  const CK_OBJECT_HANDLE hDes2 = AddSecret<C2DESKeyObj>(Bytes(16, 0x23));
  const CK_OBJECT_HANDLE hNoEncrypt = AddSecret<CDESKeyObj>(desKey, false, true);
  const CK_OBJECT_HANDLE hNoDecrypt = AddSecret<CDESKeyObj>(desKey, true, false);
  // Private, and no one logs in during this test.
  const CK_OBJECT_HANDLE hPrivate = AddSecret<CDESKeyObj>(desKey, true, true, true);
  const CK_OBJECT_HANDLE hRsa = AddRsaPublic(keytest::Rsa1024());
  Bytes iv(8, 0x3C);
  CipherOracle oracle;
  // A ciphertext whose plaintext ends in 00: no valid padding.
  const Bytes badPadding = oracle.Run("DES-CBC", desKey, 0, iv, false, true, Bytes(16, 0));

  // What a row runs after its Init: nothing, the one-part call, one Update, or Final after one
  // Update of the input.
  enum Step { kNone, kOnePart, kUpdate, kFinal };
  struct Row {
    const char* szWhat;
    bool bDecrypt;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG ulParameterLen;  // of the IV
    CK_OBJECT_HANDLE hKey;
    CK_RV initRv;
    Step step;
    size_t inLength;  // of zero bytes, or of badPadding
    CK_ULONG ulRoom;  // the output buffer's size
    bool bNullLength;
    CK_RV stepRv;
    bool bStillRunning;
  };
  const Row rows[] = {
      {"unknown key handle", false, CKM_DES_ECB, 0, 0x7FFF0000, CKR_KEY_HANDLE_INVALID, kNone, 0, 0, false, 0, false},
      {"DES mechanism, two-key key", true, CKM_DES_ECB, 0, hDes2, CKR_KEY_TYPE_INCONSISTENT, kNone, 0, 0, false, 0,
       false},
      {"RSA to decrypt with a public key", true, CKM_RSA_PKCS, 0, hRsa, CKR_KEY_TYPE_INCONSISTENT, kNone, 0, 0, false,
       0, false},
      {"CKA_ENCRYPT false", false, CKM_DES_ECB, 0, hNoEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED, kNone, 0, 0, false, 0,
       false},
      {"CKA_DECRYPT false", true, CKM_DES_ECB, 0, hNoDecrypt, CKR_KEY_FUNCTION_NOT_PERMITTED, kNone, 0, 0, false, 0,
       false},
      {"7-byte IV to encrypt", false, CKM_DES_CBC, 7, hDes, CKR_MECHANISM_PARAM_INVALID, kNone, 0, 0, false, 0, false},
      {"7-byte IV to decrypt", true, CKM_DES_CBC, 7, hDes, CKR_MECHANISM_PARAM_INVALID, kNone, 0, 0, false, 0, false},
      {"a mechanism the module lacks", false, CKM_AES_ECB, 0, hDes, CKR_MECHANISM_INVALID, kNone, 0, 0, false, 0,
       false},
      // As after a logout, whichever way the login ended.
      {"a private key without login", false, CKM_DES_ECB, 0, hPrivate, CKR_KEY_HANDLE_INVALID, kNone, 0, 0, false, 0,
       false},
      {"two-key key with DES3", false, CKM_DES3_ECB, 0, hDes2, CKR_OK, kNone, 0, 0, false, 0, true},
      {"length query", false, CKM_DES_ECB, 0, hDes, CKR_OK, kOnePart, 16, 0, false, CKR_OK, true},
      {"buffer too small", false, CKM_DES_ECB, 0, hDes, CKR_OK, kOnePart, 16, 8, false, CKR_BUFFER_TOO_SMALL, true},
      {"done", false, CKM_DES_ECB, 0, hDes, CKR_OK, kOnePart, 16, 16, false, CKR_OK, false},
      {"no length pointer", false, CKM_DES_ECB, 0, hDes, CKR_OK, kOnePart, 16, 16, true, CKR_ARGUMENTS_BAD, false},
      {"plaintext not whole blocks", false, CKM_DES_ECB, 0, hDes, CKR_OK, kOnePart, 7, 16, false, CKR_DATA_LEN_RANGE,
       false},
      {"ciphertext not whole blocks", true, CKM_DES_CBC, 8, hDes, CKR_OK, kOnePart, 12, 16, false,
       CKR_ENCRYPTED_DATA_LEN_RANGE, false},
      {"bad padding", true, CKM_DES_CBC_PAD, 8, hDes, CKR_OK, kOnePart, 16, 16, false, CKR_ENCRYPTED_DATA_LEN_RANGE,
       false},
      {"short decryption part buffered", true, CKM_DES_CBC, 8, hDes, CKR_OK, kUpdate, 5, 16, false, CKR_OK, true},
      {"update too small", false, CKM_DES_CBC, 8, hDes, CKR_OK, kUpdate, 16, 15, false, CKR_BUFFER_TOO_SMALL, true},
      // RSA runs in one part: its steps of several parts leave the operation
      // to the one-part step.
      {"RSA in parts", false, CKM_RSA_PKCS, 0, hRsa, CKR_OK, kUpdate, 16, 256, false, CKR_FUNCTION_NOT_SUPPORTED,
       true},
      {"raw RSA final", false, CKM_RSA_X_509, 0, hRsa, CKR_OK, kFinal, 0, 256, false, CKR_FUNCTION_NOT_SUPPORTED, true},
      {"final with a partial block", false, CKM_DES_CBC, 8, hDes, CKR_OK, kFinal, 3, 16, false, CKR_DATA_LEN_RANGE,
       false},
      {"decryption final, partial block", true, CKM_DES_ECB, 0, hDes, CKR_OK, kFinal, 3, 16, false,
       CKR_ENCRYPTED_DATA_LEN_RANGE, false},
      {"padded decryption of nothing", true, CKM_DES_CBC_PAD, 8, hDes, CKR_OK, kFinal, 0, 16, false,
       CKR_ENCRYPTED_DATA_LEN_RANGE, false},
      {"padded final query", false, CKM_DES_CBC_PAD, 8, hDes, CKR_OK, kFinal, 3, 0, false, CKR_OK, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szWhat);
    const auto init = row.bDecrypt ? C_DecryptInit : C_EncryptInit;
    // A parameter is passed only when the row gives an IV length, so the 7-byte rows pass an IV
    // one byte short.
    CK_MECHANISM mechanism = {row.mechanism, row.ulParameterLen != 0 ? iv.data() : nullptr, row.ulParameterLen};
    ASSERT_EQ(init(hSession_, &mechanism, row.hKey), row.initRv);
    // badPadding is used only for the 16-byte CBC_PAD row; every other input is zero bytes of the
    // row's length.
    Bytes in = row.inLength == badPadding.size() && row.mechanism == CKM_DES_CBC_PAD ? badPadding : Bytes(row.inLength);
    // At least one byte, so data() is not null; a room of 0 gives a null output, which makes the
    // call a length query.
    Bytes out(std::max<CK_ULONG>(row.ulRoom, 1));
    CK_ULONG ulLength = row.ulRoom;
    CK_BYTE* pOut = row.ulRoom != 0 ? out.data() : nullptr;
    CK_ULONG* pulLength = row.bNullLength ? nullptr : &ulLength;
    CK_RV rv = CKR_OK;
    switch (row.step) {
      case kNone: break;
      case kOnePart:
        rv = (row.bDecrypt ? C_Decrypt : C_Encrypt)(hSession_, in.data(), in.size(), pOut, pulLength);
        break;
      case kUpdate:
        rv = (row.bDecrypt ? C_DecryptUpdate : C_EncryptUpdate)(hSession_, in.data(), in.size(), pOut, pulLength);
        break;
      case kFinal: {
        // The input first goes through one Update with 16 bytes of room, enough for these inputs
        // of at most 3 bytes, so Final meets the buffered remainder.
        CK_ULONG ulPart = 16;
        Bytes partOut(16);
        if (!in.empty()) {
          ASSERT_EQ((row.bDecrypt ? C_DecryptUpdate : C_EncryptUpdate)(hSession_, in.data(), in.size(),
                                                                       partOut.data(), &ulPart),
                    CKR_OK);
        }
        rv = (row.bDecrypt ? C_DecryptFinal : C_EncryptFinal)(hSession_, pOut, pulLength);
        break;
      }
    }
    if (row.step != kNone) {
      EXPECT_EQ(rv, row.stepRv);
    }
    // The length sent back is the 16 bytes that 16 zero bytes of DES need: 8 bytes of room fall
    // short in one row, 15 in the other, and the query gives none.
    if (rv == CKR_BUFFER_TOO_SMALL || (row.step == kOnePart && rv == CKR_OK && pOut == nullptr)) {
      EXPECT_EQ(ulLength, 16u) << "the length needed";
    }
    CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
    // The probe: a second Init of the same kind is refused while the row's operation runs, and
    // otherwise it starts a DES ECB operation of its own.
    EXPECT_EQ(init(hSession_, &ecb, hDes), row.bStillRunning ? CKR_OPERATION_ACTIVE : CKR_OK);
    // Whatever runs now ends with a complete one-part step.
    if (row.bStillRunning && row.hKey == hRsa) {
      // A running RSA operation ends with one C_Encrypt of 16 bytes into a 128-byte block.
      Bytes block(16), result(128);
      CK_ULONG ulResult = result.size();
      EXPECT_EQ(C_Encrypt(hSession_, block.data(), block.size(), result.data(), &ulResult), CKR_OK);
      EXPECT_EQ(ulResult, 128u);
    } else if (!row.bStillRunning) {
      // Here the probe's DES ECB operation runs, and one whole 8-byte block ends it.
      Bytes block(8), result(8);
      CK_ULONG ulResult = result.size();
      EXPECT_EQ((row.bDecrypt ? C_Decrypt : C_Encrypt)(hSession_, block.data(), 8, result.data(), &ulResult), CKR_OK);
    } else {
      // A DES operation still running is dropped by closing the session; the keys stay, since Add
      // gave them no session handle.
      ASSERT_EQ(C_CloseSession(hSession_), CKR_OK);
      ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
    }
  }
  // Encryption beside a running decryption alone is refused; beside a digest
  // too it starts.
  CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0}, sha1 = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(hSession_, &ecb, hDes), CKR_OK);
  EXPECT_EQ(C_EncryptInit(hSession_, &ecb, hDes), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(C_DigestInit(hSession_, &sha1), CKR_OK);
  EXPECT_EQ(C_EncryptInit(hSession_, &ecb, hDes), CKR_OK);
}

}  // namespace
