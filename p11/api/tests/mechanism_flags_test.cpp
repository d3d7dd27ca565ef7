// Every flag the module reports for every mechanism it lists, put to work
// through its functions against the real daemon, driver and a virtual token:
// with a key whose type fits the mechanism and whose class and usage
// attributes allow the operation (the RSA pair generated on the token, 1024
// bits), an operation a flag promises succeeds, and one whose flag is absent
// is refused. Clients choose their mechanisms by these flags.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/objects/tests/test_key_material.h"
#include "qvp11/pkcs11_rc2_params.h"

namespace {

using keytest::Bytes;

const std::string kPin = qvtest::TokenStack::kDefaultUserPin;
CK_BBOOL kTrue = CK_TRUE;
// kRsaBits makes 128-byte RSA blocks, so Decrypt, Verify and Unwrap seed their inputs with
// kRsaBits / 8 = 128 bytes. kDhValueBits sets CKA_VALUE_BITS of each DH private key, and
// kRc2EffectiveBits goes into both RC2 parameters.
const CK_ULONG kRsaBits = 1024, kDhValueBits = 256, kRc2EffectiveBits = 64;
const CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY, kPrivateClass = CKO_PRIVATE_KEY;
const CK_KEY_TYPE kDesType = CKK_DES, kDes3Type = CKK_DES3, kRsaType = CKK_RSA;
// Eight bytes: one block of DES, DES3 and RC2, as the CBC mechanisms need for their IV.
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kData(20, 0x5A);  // a DSA hash, short enough for every RSA block
// Sixteen bytes, two whole 8-byte blocks, so the unpadded ECB and CBC modes accept it; it is also
// short enough for one 128-byte RSA block.
const Bytes kBlocks = {'s', 'i', 'x', 't', 'e', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '.', '.', '!'};

// Every true attribute points at the one shared kTrue rather than at a copy, so the lists built
// from it stay valid for the whole test.
CK_ATTRIBUTE True(CK_ATTRIBUTE_TYPE type) { return {type, &kTrue, sizeof kTrue}; }
template <typename T>
CK_ATTRIBUTE Of(CK_ATTRIBUTE_TYPE type, const T& value) {
  // The attribute points at the caller's value and copies nothing. The value must outlive every
  // call that reads the attribute, which is why constants and members are passed here.
  return {type, const_cast<T*>(&value), sizeof value};
}
// Without this overload the template would take the vector object itself and report sizeof the
// vector instead of its bytes.
CK_ATTRIBUTE Of(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
CK_BYTE_PTR P(const Bytes& bytes) { return const_cast<CK_BYTE*>(bytes.data()); }
// Formats a mechanism or return value for failure messages, e.g. 0x1 gives "0x1"; 24 chars hold
// "0x", sixteen hex digits and the terminator.
std::string Hex(CK_ULONG value) {
  char text[24];
  snprintf(text, sizeof text, "0x%lX", value);
  return text;
}

// The usage attributes of each key class, all true.
std::vector<CK_ATTRIBUTE> PublicUses() {
  return {True(CKA_ENCRYPT), True(CKA_VERIFY), True(CKA_VERIFY_RECOVER), True(CKA_WRAP), True(CKA_DERIVE)};
}
std::vector<CK_ATTRIBUTE> PrivateUses() {
  return {True(CKA_DECRYPT), True(CKA_SIGN), True(CKA_SIGN_RECOVER), True(CKA_UNWRAP), True(CKA_DERIVE)};
}
std::vector<CK_ATTRIBUTE> SecretUses() {
  return {True(CKA_ENCRYPT), True(CKA_DECRYPT), True(CKA_SIGN),    True(CKA_VERIFY),
          True(CKA_WRAP),    True(CKA_UNWRAP),  True(CKA_DERIVE), True(CKA_EXTRACTABLE)};
}
// Takes entries by value, appends more and returns the joined list, leaving the caller's vectors
// unchanged.
std::vector<CK_ATTRIBUTE> With(std::vector<CK_ATTRIBUTE> entries, const std::vector<CK_ATTRIBUTE>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// The keys a mechanism works with: the public and the private half of a
// pair, or one secret key as both.
struct KeyPair {
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE hPrivate = CK_INVALID_HANDLE;
};

// A refusal of the mechanism, or of its parameter or the key's class where
// the call looks at them first: a secret key has no CKA_SIGN_RECOVER, and a
// parameter is refused for recovery before the mechanism.
bool IsRefusal(CK_RV rv) {
  return rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_KEY_TYPE_INCONSISTENT;
}

// SetUp logs the user in on hKeys_ before making any key, and hKeys_ stays open for the whole
// test. Under PKCS#11 the session objects made in it last only while that session lives. Each
// operation runs in another session of the same slot and uses these handles.
class MechanismFlags : public ModuleTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithInitialisedToken("flags")) << stack_.Daemon().Output();
    Initialize();
    hKeys_ = Open();
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin.data()));
    ASSERT_EQ(C_Login(hKeys_, CKU_USER, pin, kPin.size()), CKR_OK);
    ASSERT_EQ(GeneratePair(hKeys_, CKM_RSA_PKCS_KEY_PAIR_GEN, &rsa_), CKR_OK);
    ASSERT_EQ(GeneratePair(hKeys_, CKM_DSA_KEY_PAIR_GEN, &dsa_), CKR_OK);
    ASSERT_EQ(GeneratePair(hKeys_, CKM_DH_PKCS_KEY_PAIR_GEN, &dh_), CKR_OK);
    // A second DH pair whose public CKA_VALUE becomes the parameter of CKM_DH_PKCS_DERIVE; an
    // empty value means Value failed, and SetUp stops there.
    KeyPair peer;
    ASSERT_EQ(GeneratePair(hKeys_, CKM_DH_PKCS_KEY_PAIR_GEN, &peer), CKR_OK);
    peerValue_ = Value(peer.hPublic, CKA_VALUE);
    ASSERT_FALSE(peerValue_.empty());
    // Value lengths per key type: 8 bytes for DES, 24 for three-key DES3, 16 each for RC2 and RC4.
    const std::map<CK_KEY_TYPE, Bytes> secretValues = {
        {CKK_DES, Bytes(8, 0x31)}, {CKK_DES3, Bytes(24, 0x45)}, {CKK_RC2, Bytes(16, 0x52)}, {CKK_RC4, Bytes(16, 0x34)}};
    for (const auto& [type, value] : secretValues) {
      std::vector<CK_ATTRIBUTE> entries =
          With({Of(CKA_CLASS, kSecretClass), Of(CKA_KEY_TYPE, type), Of(CKA_VALUE, value)}, SecretUses());
      CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
      ASSERT_EQ(C_CreateObject(hKeys_, entries.data(), entries.size(), &hKey), CKR_OK);
      // The same handle is stored as both halves, so Encrypt's hPublic and Decrypt's hPrivate
      // reach one secret key.
      secret_[type] = {hKey, hKey};
    }
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_OK);
    return hSession;
  }

  // The work in a session of its own, closed after it.
  template <typename Work>
  void Aside(Work work) {
    const CK_SESSION_HANDLE hSession = Open();
    work(hSession);
    EXPECT_EQ(C_CloseSession(hSession), CKR_OK);
  }

  // Two calls: the first, with a null pValue, learns the length; the second fills a buffer of that
  // size. Any failure gives an empty result.
  Bytes Value(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    if (C_GetAttributeValue(hKeys_, hObject, &entry, 1) != CKR_OK) return {};
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    return C_GetAttributeValue(hKeys_, hObject, &entry, 1) == CKR_OK ? value : Bytes();
  }

  // A pair of the key-pair mechanism with every use allowed; the RSA pair on
  // the token, the others session objects.
  CK_RV GeneratePair(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, KeyPair* pPair) {
    std::vector<CK_ATTRIBUTE> publicEntries = PublicUses(), privateEntries = PrivateUses();
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      // Only the RSA pair needs a size, and only its private half is a token object; the DSA and
      // DH pairs take the domain values of keytest instead.
      publicEntries.push_back(Of(CKA_MODULUS_BITS, kRsaBits));
      privateEntries.push_back(True(CKA_TOKEN));
    } else if (type == CKM_DSA_KEY_PAIR_GEN) {
      publicEntries.insert(publicEntries.end(), {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_SUBPRIME, keytest::DsaQ()),
                                                 Of(CKA_BASE, keytest::DsaG())});
    } else if (type == CKM_DH_PKCS_KEY_PAIR_GEN) {
      publicEntries.insert(publicEntries.end(), {Of(CKA_PRIME, keytest::DsaP()), Of(CKA_BASE, keytest::DsaG())});
      privateEntries.push_back(Of(CKA_VALUE_BITS, kDhValueBits));
    }
    CK_MECHANISM mechanism = {type, nullptr, 0};
    return C_GenerateKeyPair(hSession, &mechanism, publicEntries.data(), publicEntries.size(),
                             privateEntries.data(), privateEntries.size(), &pPair->hPublic, &pPair->hPrivate);
  }

  // The keys whose type fits the mechanism: of its family for the digests
  // and the generations, which take none.
  KeyPair KeysFor(CK_MECHANISM_TYPE type) {
    // Any type not listed falls to the RSA pair, so RSA mechanisms get it and keyless ones ignore
    // it.
    switch (type) {
      case CKM_DSA:
      case CKM_DSA_KEY_PAIR_GEN: return dsa_;
      case CKM_DH_PKCS_DERIVE:
      case CKM_DH_PKCS_KEY_PAIR_GEN: return dh_;
      case CKM_DES_ECB:
      case CKM_DES_CBC:
      case CKM_DES_KEY_GEN: return secret_[CKK_DES];
      case CKM_DES3_ECB:
      case CKM_DES3_CBC:
      case CKM_DES2_KEY_GEN:
      case CKM_DES3_KEY_GEN: return secret_[CKK_DES3];
      case CKM_RC2_ECB:
      case CKM_RC2_CBC:
      case CKM_RC2_KEY_GEN: return secret_[CKK_RC2];
      case CKM_RC4:
      case CKM_RC4_KEY_GEN: return secret_[CKK_RC4];
      default: return rsa_;
    }
  }

  // The mechanism with the parameter it takes.
  CK_MECHANISM MechanismOf(CK_MECHANISM_TYPE type) {
    switch (type) {
      case CKM_DES_CBC:
      case CKM_DES3_CBC: return {type, P(kIv), kIv.size()};
      // RC2 in ECB mode takes just the effective key bits, as one CK_ULONG.
      case CKM_RC2_ECB: return {type, const_cast<CK_ULONG*>(&kRc2EffectiveBits), sizeof kRc2EffectiveBits};
      case CKM_RC2_CBC:
        // rc2Cbc_ is a member so the pointer returned stays valid after this call; it is refilled
        // on every call.
        rc2Cbc_.ulEffectiveBits = kRc2EffectiveBits;
        std::copy(kIv.begin(), kIv.end(), rc2Cbc_.iv);
        return {type, &rc2Cbc_, sizeof rc2Cbc_};
      // Points into the member peerValue_, which lives as long as the fixture.
      case CKM_DH_PKCS_DERIVE: return {type, P(peerValue_), peerValue_.size()};
      default: return {type, nullptr, 0};
    }
  }

  // ------------------------------------------------------- the operations
  // Each runs in a session of its own and gives the first failure of its
  // calls, CKR_OK when all succeed with the right result. Inputs come from
  // the module itself where it serves the inverse operation.

  CK_RV Encrypt(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, Bytes* pOut) {
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_RV rv = C_EncryptInit(hSession, &mechanism, KeysFor(type).hPublic);
    if (rv != CKR_OK) return rv;
    // 512 bytes hold both a 128-byte RSA block and the 16-byte symmetric result; length comes back
    // as the real size.
    Bytes out(512);
    CK_ULONG length = out.size();
    if ((rv = C_Encrypt(hSession, P(kBlocks), kBlocks.size(), out.data(), &length)) != CKR_OK) return rv;
    out.resize(length);
    *pOut = out;
    return CKR_OK;
  }
  CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    // If the aside Encrypt fails, for a mechanism without CKF_ENCRYPT, its result is ignored and
    // the 128 filler bytes stay, so C_DecryptInit and C_Decrypt still decide the answer. On
    // success Encrypt overwrites cipher.
    Bytes cipher(kRsaBits / 8, 0x11);
    Aside([&](CK_SESSION_HANDLE hAside) { Encrypt(hAside, type, &cipher); });
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_RV rv = C_DecryptInit(hSession, &mechanism, KeysFor(type).hPrivate);
    if (rv != CKR_OK) return rv;
    Bytes plain(512);
    CK_ULONG length = plain.size();
    if ((rv = C_Decrypt(hSession, P(cipher), cipher.size(), plain.data(), &length)) != CKR_OK) return rv;
    plain.resize(length);
    // Compared from the end: a result of exactly 16 bytes passes, and so does a longer one, e.g.
    // 128 bytes ending in kBlocks.
    const bool bBack = plain.size() >= kBlocks.size() && std::equal(kBlocks.rbegin(), kBlocks.rend(), plain.rbegin());
    return bBack ? CKR_OK : CKR_DATA_INVALID;
  }
  CK_RV Digest(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_RV rv = C_DigestInit(hSession, &mechanism);
    if (rv != CKR_OK) return rv;
    Bytes digest(64);
    CK_ULONG length = digest.size();
    // 64 bytes are room for any digest of the module; only the return value is checked, not the
    // digest.
    return C_Digest(hSession, P(kData), kData.size(), digest.data(), &length);
  }
  CK_RV Sign(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, bool bRecover, Bytes* pSignature) {
    CK_MECHANISM mechanism = MechanismOf(type);
    // bRecover chooses between the two function pairs; the private half signs in both cases.
    CK_RV rv = (bRecover ? C_SignRecoverInit : C_SignInit)(hSession, &mechanism, KeysFor(type).hPrivate);
    if (rv != CKR_OK) return rv;
    Bytes signature(512);
    CK_ULONG length = signature.size();
    if ((rv = (bRecover ? C_SignRecover : C_Sign)(hSession, P(kData), kData.size(), signature.data(), &length)) !=
        CKR_OK)
      return rv;
    signature.resize(length);
    *pSignature = signature;
    return CKR_OK;
  }
  CK_RV Verify(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, bool bRecover) {
    // Same scheme as Decrypt: the filler stands if the aside Sign fails, and the verify calls give
    // the answer.
    Bytes signature(kRsaBits / 8, 0x22);
    Aside([&](CK_SESSION_HANDLE hAside) { Sign(hAside, type, bRecover, &signature); });
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_RV rv = (bRecover ? C_VerifyRecoverInit : C_VerifyInit)(hSession, &mechanism, KeysFor(type).hPublic);
    if (rv != CKR_OK) return rv;
    // Plain verification has no output to compare; C_Verify's answer is the result.
    if (!bRecover) return C_Verify(hSession, P(kData), kData.size(), P(signature), signature.size());
    Bytes data(512);
    CK_ULONG length = data.size();
    if ((rv = C_VerifyRecover(hSession, P(signature), signature.size(), data.data(), &length)) != CKR_OK) return rv;
    data.resize(length);
    const bool bBack = data.size() >= kData.size() && std::equal(kData.rbegin(), kData.rend(), data.rbegin());
    return bBack ? CKR_OK : CKR_DATA_INVALID;
  }
  CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    // An empty template, so the key's type comes from the mechanism alone.
    return C_GenerateKey(hSession, &mechanism, nullptr, 0, &hKey);
  }
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    KeyPair pair;
    return GeneratePair(hSession, type, &pair);
  }
  CK_RV Wrap(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, Bytes* pWrapped) {
    CK_MECHANISM mechanism = MechanismOf(type);
    Bytes wrapped(512);
    CK_ULONG length = wrapped.size();
    const CK_RV rv =
        C_WrapKey(hSession, &mechanism, KeysFor(type).hPublic, secret_[CKK_DES].hPublic, wrapped.data(), &length);
    if (rv != CKR_OK) return rv;
    wrapped.resize(length);
    *pWrapped = wrapped;
    return CKR_OK;
  }
  // A DES key under an RSA key; with CKM_DES3_CBC, the PKCS#8 form of an RSA
  // private key, which becomes a token key in a key slot.
  CK_RV Unwrap(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    // Filler of one RSA block, used when the aside wrap or encryption fails.
    Bytes wrapped(kRsaBits / 8, 0x33);
    std::vector<CK_ATTRIBUTE> entries = {Of(CKA_CLASS, kSecretClass), Of(CKA_KEY_TYPE, kDesType)};
    if (type == CKM_DES3_CBC) {
      // The DES3 CBC path unwraps an RSA private key and asks for a token object instead of a
      // session DES key.
      entries = {Of(CKA_CLASS, kPrivateClass), Of(CKA_KEY_TYPE, kRsaType), True(CKA_TOKEN)};
      Aside([&](CK_SESSION_HANDLE hAside) {
        CK_MECHANISM mechanism = MechanismOf(type);
        const Bytes plain = PrivateKeyInfo();
        // Room for one block beyond the plaintext; wrapped is then cut to the length C_Encrypt
        // reports.
        wrapped.resize(plain.size() + 8);
        CK_ULONG length = wrapped.size();
        EXPECT_EQ(C_EncryptInit(hAside, &mechanism, KeysFor(type).hPublic), CKR_OK);
        EXPECT_EQ(C_Encrypt(hAside, P(plain), plain.size(), wrapped.data(), &length), CKR_OK);
        wrapped.resize(length);
      });
    } else {
      Aside([&](CK_SESSION_HANDLE hAside) { Wrap(hAside, type, &wrapped); });
    }
    CK_MECHANISM mechanism = MechanismOf(type);
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    return C_UnwrapKey(hSession, &mechanism, KeysFor(type).hPrivate, P(wrapped), wrapped.size(), entries.data(),
                       entries.size(), &hKey);
  }
  CK_RV Derive(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism = MechanismOf(type);
    // The derived key is asked for as a DES3 secret key; two is the number of entries.
    CK_ATTRIBUTE entries[] = {Of(CKA_CLASS, kSecretClass), Of(CKA_KEY_TYPE, kDes3Type)};
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    return C_DeriveKey(hSession, &mechanism, KeysFor(type).hPrivate, entries, 2, &hKey);
  }

  // The DER PKCS#8 form of an RSA private key of the oracle, filled to whole
  // 8-byte blocks with bytes the module ignores.
  static Bytes PrivateKeyInfo() {
    // oracle is the key object of keytest's 1024-bit RSA test key; its PKCS#8 structure is
    // serialised to DER, then both are freed.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(keytest::Rsa1024().oracle.get());
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    // A negative length from a failed serialisation gives an empty result instead of a huge range.
    Bytes plain(der, der + std::max(length, 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    // Rounds up to whole 8-byte blocks for DES3 CBC, e.g. a length of 634 becomes 640 with six
    // 0xA5 bytes added.
    plain.resize((plain.size() + 7) / 8 * 8, 0xA5);
    return plain;
  }

  // hKeys_ holds the login and all the keys of SetUp.
  CK_SESSION_HANDLE hKeys_ = CK_INVALID_HANDLE;
  KeyPair rsa_, dsa_, dh_;
  // Keyed by key type; KeysFor uses operator[] on it.
  std::map<CK_KEY_TYPE, KeyPair> secret_;
  Bytes peerValue_;
  // Storage for the RC2 CBC parameter that MechanismOf hands out by pointer.
  CK_RC2_CBC_PARAMS rc2Cbc_{};
};

TEST_F(MechanismFlags, EveryReportedFlagIsAnOperationTheModuleServesAndNoOther) {
  CK_ULONG count = 0;
  // Two calls: first the count, then the list into a buffer of that size.
  ASSERT_EQ(C_GetMechanismList(kSlot0, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> mechanisms(count);
  ASSERT_EQ(C_GetMechanismList(kSlot0, mechanisms.data(), &count), CKR_OK);
  // The test counts the module's full list and requires 25 mechanisms.
  EXPECT_EQ(count, 25u) << "the software mechanisms, the token's six among them";

  Bytes ignored;
  // Each row pairs one mechanism-info flag with an operation that needs it; ignored takes the
  // outputs nobody checks.
  const struct {
    CK_FLAGS flag;
    const char* szName;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_MECHANISM_TYPE)> run;
  } operations[] = {
      {CKF_ENCRYPT, "encrypt", [&](auto h, auto type) { return Encrypt(h, type, &ignored); }},
      {CKF_DECRYPT, "decrypt", [&](auto h, auto type) { return Decrypt(h, type); }},
      {CKF_DIGEST, "digest", [&](auto h, auto type) { return Digest(h, type); }},
      {CKF_SIGN, "sign", [&](auto h, auto type) { return Sign(h, type, false, &ignored); }},
      {CKF_SIGN_RECOVER, "sign with recovery", [&](auto h, auto type) { return Sign(h, type, true, &ignored); }},
      {CKF_VERIFY, "verify", [&](auto h, auto type) { return Verify(h, type, false); }},
      {CKF_VERIFY_RECOVER, "verify with recovery", [&](auto h, auto type) { return Verify(h, type, true); }},
      {CKF_GENERATE, "generate a key", [&](auto h, auto type) { return GenerateKey(h, type); }},
      {CKF_GENERATE_KEY_PAIR, "generate a key pair", [&](auto h, auto type) { return GenerateKeyPair(h, type); }},
      {CKF_WRAP, "wrap", [&](auto h, auto type) { return Wrap(h, type, &ignored); }},
      {CKF_UNWRAP, "unwrap", [&](auto h, auto type) { return Unwrap(h, type); }},
      {CKF_DERIVE, "derive", [&](auto h, auto type) { return Derive(h, type); }},
  };
  for (const CK_MECHANISM_TYPE type : mechanisms) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(kSlot0, type, &info), CKR_OK);
    for (const auto& operation : operations) {
      const bool bPromised = (info.flags & operation.flag) != 0;
      // A fresh session per operation, closed after it, so an operation left active by a failed
      // call cannot disturb the next.
      const CK_SESSION_HANDLE hSession = Open();
      const CK_RV rv = operation.run(hSession, type);
      // A flag set must let the whole operation succeed; a flag absent must give one of the
      // refusals IsRefusal accepts, and any other answer is reported in hex.
      if (bPromised)
        EXPECT_EQ(rv, CKR_OK) << "mechanism " << Hex(type) << " promises to " << operation.szName;
      else
        EXPECT_TRUE(IsRefusal(rv)) << "mechanism " << Hex(type) << " does not promise to " << operation.szName
                                   << "; answered " << Hex(rv);
      EXPECT_EQ(C_CloseSession(hSession), CKR_OK);
    }
  }
}

}  // namespace
