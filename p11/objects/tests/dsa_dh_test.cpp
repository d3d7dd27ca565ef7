// DSA and Diffie-Hellman keys with OpenSSL as the oracle: the module's
// 40-byte little-endian DSA signature both ways, key generation, and the
// shared secret with the checks on the base key and the other party's value.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "p11/objects/dh_key_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/generic_secret_key.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/wiped_buffer.h"

namespace {

using keytest::Bytes;
using keytest::DsaG;
using keytest::DsaP;
using keytest::DsaQ;

// Copies a WipedBuffer into a plain byte vector, so it can be compared with EXPECT_EQ and passed
// to the keytest helpers.
Bytes BytesOf(const WipedBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// Two 20-byte halves, each reversed or not, one after the other.
Bytes Halves(const Bytes& first, const Bytes& second, bool bReverse) {
  // Both inputs must hold at least 20 bytes. With bReverse, out[i] takes first[19 - i], so out[0]
  // is first[19] and out[19] is first[0]; the same holds for the second half at out[20..39].
  Bytes out(40);
  for (size_t i = 0; i < 20; ++i) {
    out[i] = first[bReverse ? 19 - i : i];
    out[20 + i] = second[bReverse ? 19 - i : i];
  }
  return out;
}

// Takes 20 bytes starting at `at`, which here is 0 for r or 20 for s; the vector needs at least at
// + 20 bytes.
Bytes Half(const Bytes& signature, size_t at) { return Bytes(signature.begin() + at, signature.begin() + at + 20); }

// A signature of the module's form as the oracle's DER, and back, each half
// reversed byte for byte here.
Bytes ToDer(const Bytes& signature) {
  // The module's signature is r then s, each 20 bytes little-endian. Reversing each half gives
  // big-endian r and s, which is the order BN_bin2bn reads.
  const Bytes rs = Halves(Half(signature, 0), Half(signature, 20), true);
  const Bytes r = Half(rs, 0), s = Half(rs, 20);
  DSA_SIG* pSig = DSA_SIG_new();
  // DSA_SIG_set0 takes ownership of both BIGNUMs, so the DSA_SIG_free below releases them as well.
  DSA_SIG_set0(pSig, BN_bin2bn(r.data(), 20, nullptr), BN_bin2bn(s.data(), 20, nullptr));
  unsigned char* pDer = nullptr;
  // With *pDer null, i2d_DSA_SIG allocates the DER buffer and returns its length; that buffer must
  // go back through OPENSSL_free, not delete.
  const int length = i2d_DSA_SIG(pSig, &pDer);
  Bytes der(pDer, pDer + length);
  OPENSSL_free(pDer);
  DSA_SIG_free(pSig);
  return der;
}

Bytes FromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  DSA_SIG* pSig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM* pR = nullptr;
  const BIGNUM* pS = nullptr;
  DSA_SIG_get0(pSig, &pR, &pS);
  Bytes r(20), s(20);
  // BN_bn2binpad left-pads with zeros to exactly 20 bytes. An r or s whose top byte is zero still
  // fills its whole half instead of shifting the other half.
  BN_bn2binpad(pR, r.data(), 20);
  BN_bn2binpad(pS, s.data(), 20);
  DSA_SIG_free(pSig);
  // Reversing each big-endian half turns the oracle's integers back into the module's
  // little-endian layout.
  return Halves(r, s, true);
}

class AsymmetricKeys : public ::testing::Test {
 protected:
  template <typename T>
  std::unique_ptr<T> Make(bool bPrivate, std::vector<CK_ATTRIBUTE> entries) {
    // Each key gets a name and the shared storage, is initialised, and then takes its attributes
    // through ModifyObject, as a template would set them. A failure is only recorded, and the key
    // is returned anyway.
    auto key = std::make_unique<T>(bPrivate);
    key->SetObjName("test");
    key->SetToken(&storage_);
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(CKR_OK, key->ModifyObject(entries.data(), entries.size()));
    return key;
  }

  // A DSA key object with the domain parameters and one value loaded.
  std::unique_ptr<CDSAKeyObj> Dsa(bool bPrivate, const Bytes& value) {
    // ModifyObject alone only stores the attributes. The loop below reads each one back and passes
    // it to the typed setter that the signing code uses; CKA_VALUE goes to the private or the
    // public value according to bPrivate.
    auto key = Make<CDSAKeyObj>(bPrivate, {Entry(CKA_PRIME, DsaP()), Entry(CKA_SUBPRIME, DsaQ()),
                                           Entry(CKA_BASE, DsaG()), Entry(CKA_VALUE, value)});
    using Setter = bool (CDSAKeyObj::*)(const CObjAttr*);
    const struct {
      CK_ATTRIBUTE_TYPE type;
      Setter set;
    } setters[] = {{CKA_PRIME, &CDSAKeyObj::SetPrime},
                   {CKA_SUBPRIME, &CDSAKeyObj::SetSubprime},
                   {CKA_BASE, &CDSAKeyObj::SetBase},
                   {CKA_VALUE, bPrivate ? &CDSAKeyObj::SetPrivateValue : &CDSAKeyObj::SetPublicValue}};
    for (const auto& setter : setters) {
      CObjAttr* pAttr = nullptr;
      EXPECT_TRUE(key->GetObjAttrByType(setter.type, &pAttr));
      // Calls the setter through a pointer to member on the object the unique_ptr owns.
      EXPECT_TRUE((*key.*setter.set)(pAttr));
    }
    return key;
  }

  // A Diffie-Hellman private key over the DSA group's prime and base.
  std::unique_ptr<CDHObject> DhPrivate(const Bytes& value, std::vector<CK_ATTRIBUTE> more = {}) {
    // A Diffie-Hellman key takes prime, base and value but no subprime. Any extra entries, such as
    // CKA_DERIVE or CKA_PRIVATE, follow these three in the template.
    more.insert(more.begin(), {Entry(CKA_PRIME, DsaP()), Entry(CKA_BASE, DsaG()), Entry(CKA_VALUE, value)});
    return Make<CDHObject>(true, more);
  }

  // In-memory token storage in the FAT8 3.2 record format; every key built with Make is attached
  // to it.
  CMemoryObjectStorage storage_{FAT8_VERSION_3_2};
  const Bytes hash_ = Bytes(20, 0xA5);
};

TEST_F(AsymmetricKeys, DsaSignaturesHaveTheModulesLittleEndianFormBothWays) {
  // Key generation needs only p, q and g set through the setters, so no template is applied here.
  CDSAKeyObj generator(true);
  generator.SetToken(&storage_);
  ASSERT_TRUE(generator.InitObject());
  CObjAttr p(CKA_PRIME), q(CKA_SUBPRIME), g(CKA_BASE);
  ASSERT_EQ(CKR_OK, p.SetAttrVal(DsaP().data(), DsaP().size()));
  ASSERT_EQ(CKR_OK, q.SetAttrVal(DsaQ().data(), DsaQ().size()));
  ASSERT_EQ(CKR_OK, g.SetAttrVal(DsaG().data(), DsaG().size()));
  ASSERT_TRUE(generator.SetPrime(&p) && generator.SetSubprime(&q) && generator.SetBase(&g));
  ASSERT_TRUE(generator.GenerateKey());
  WipedBuffer x, y;
  ASSERT_TRUE(generator.GetPrivateValue(x));
  ASSERT_TRUE(generator.GetPublicValue(y));
  // The oracle's ModExp confirms that the generated pair agrees: y = g^x mod p.
  EXPECT_EQ(BytesOf(y), keytest::ModExp(DsaG(), BytesOf(x), DsaP())) << "y = g^x mod p";

  // Ours, verified by the oracle.
  auto signer = Dsa(true, BytesOf(x));
  CK_ULONG ulLength = 0;
  // A null output buffer only reports the length: 40, two 20-byte halves.
  ASSERT_TRUE(signer->Sign(hash_.data(), hash_.size(), nullptr, &ulLength));
  EXPECT_EQ(ulLength, 40u) << "a null output learns the length";
  Bytes signature(40);
  ASSERT_TRUE(signer->Sign(hash_.data(), hash_.size(), signature.data(), &ulLength));
  // An oracle key built from y alone checks the module's signature once it is converted to DER.
  keytest::PkeyPtr pOracle = keytest::OracleDsa(BytesOf(y));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pOracle.get(), nullptr);
  const Bytes der = ToDer(signature);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, der.data(), der.size(), hash_.data(), hash_.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  // The oracle's, verified by ours; the halves swapped or big-endian are not.
  pOracle = keytest::OracleDsa(BytesOf(y), BytesOf(x));
  ctx = EVP_PKEY_CTX_new(pOracle.get(), nullptr);
  // 80 bytes is more than the DER of two 20-byte integers needs: 2 + 2 × (2 + 21) = 48 bytes at
  // most.
  Bytes oracleDer(80);
  size_t derLength = oracleDer.size();
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_sign(ctx, oracleDer.data(), &derLength, hash_.data(), hash_.size()), 1);
  oracleDer.resize(derLength);
  EVP_PKEY_CTX_free(ctx);
  auto verifier = Dsa(false, BytesOf(y));
  const Bytes theirs = FromDer(oracleDer);
  EXPECT_TRUE(verifier->Verify(hash_.data(), hash_.size(), theirs.data(), theirs.size()));
  // r and s trade places without any byte reversal, so each half keeps its little-endian order.
  const Bytes swapped = Halves(Half(theirs, 20), Half(theirs, 0), false);
  EXPECT_FALSE(verifier->Verify(hash_.data(), hash_.size(), swapped.data(), swapped.size()));
  // Reversing each half again gives big-endian r and s, which the module must reject.
  const Bytes bigEndian = Halves(Half(theirs, 0), Half(theirs, 20), true);
  EXPECT_FALSE(verifier->Verify(hash_.data(), hash_.size(), bigEndian.data(), bigEndian.size()));

  // Malformed input.
  const Bytes longer = Bytes(21, 0xA5);
  // One byte short of 40.
  EXPECT_FALSE(verifier->Verify(hash_.data(), hash_.size(), theirs.data(), 39));
  const Bytes extended = [&] {
    Bytes b = theirs;
    b.push_back(0);
    return b;
  }();
  // One byte past 40.
  EXPECT_FALSE(verifier->Verify(hash_.data(), hash_.size(), extended.data(), extended.size()));
  // An empty hash.
  EXPECT_FALSE(verifier->Verify(hash_.data(), 0, theirs.data(), theirs.size()));
  // A hash of 21 bytes instead of 20.
  EXPECT_FALSE(verifier->Verify(longer.data(), longer.size(), theirs.data(), theirs.size()));
}

TEST_F(AsymmetricKeys, BothPartiesDeriveTheSecretTheOracleComputes) {
  // Both parties generate from the same g and p, so each one's public value works as the other's
  // peer value.
  CDHObject alice(false), bob(false);
  for (CDHObject* pParty : {&alice, &bob})
    ASSERT_TRUE(pParty->GenerateKey(DsaG().data(), DsaG().size(), DsaP().data(), DsaP().size()));
  WipedBuffer xa, ya, xb, yb;
  ASSERT_TRUE(alice.GetPrivateValue(xa) && alice.GetPublicValue(ya));
  ASSERT_TRUE(bob.GetPrivateValue(xb) && bob.GetPublicValue(yb));
  EXPECT_EQ(BytesOf(ya), keytest::ModExp(DsaG(), BytesOf(xa), DsaP()));
  // The private value has about the prime's length: no value length is
  // passed on, whatever an application asked for.
  BIGNUM* pX = BN_bin2bn(xa.Data(), static_cast<int>(xa.Size()), nullptr);
  // The bounds show that the private value is drawn at about the prime's size and is not cut to
  // any shorter requested length.
  EXPECT_GT(BN_num_bits(pX), 1000);
  EXPECT_LT(BN_num_bits(pX), 1024);
  BN_free(pX);

  auto aliceKey = DhPrivate(BytesOf(xa));
  auto bobKey = DhPrivate(BytesOf(xb));
  WipedBuffer secretA, secretB;
  // DeriveKey is static: it takes the base key, whether a user is logged in, and the peer's public
  // value, and writes the secret into the buffer.
  ASSERT_EQ(CDHObject::DeriveKey(aliceKey.get(), true, yb.Data(), yb.Size(), secretA), CKR_OK);
  ASSERT_EQ(CDHObject::DeriveKey(bobKey.get(), true, ya.Data(), ya.Size(), secretB), CKR_OK);
  EXPECT_EQ(BytesOf(secretA), BytesOf(secretB));
  // Both secrets must equal yb^xa mod p as the oracle computes it.
  EXPECT_EQ(BytesOf(secretA), keytest::ModExp(BytesOf(yb), BytesOf(xa), DsaP()));
}

TEST_F(AsymmetricKeys, ASharedValueWhoseTopByteIsZeroGivesAShorterSecret) {
  // Private values until the shared value with a fixed peer has a zero top byte.
  const Bytes peer = keytest::ModExp(DsaG(), {0x77, 0x31}, DsaP());
  // A 100-byte private value whose last two bytes count i up from 0; for example, i = 300 sets
  // value[98] = 1 and value[99] = 44. The loop stops at the first shared value that is shorter in
  // bytes than p.
  Bytes value = Bytes(100, 0x3C);
  Bytes expected;
  for (int i = 0; i < 5000; ++i) {
    value[99] = static_cast<uint8_t>(i);
    value[98] = static_cast<uint8_t>(i >> 8);
    expected = keytest::ModExp(peer, value, DsaP());
    if (expected.size() < DsaP().size()) break;
  }
  ASSERT_LT(expected.size(), DsaP().size()) << "no private value found";
  auto key = DhPrivate(value);
  WipedBuffer secret;
  ASSERT_EQ(CDHObject::DeriveKey(key.get(), true, peer.data(), peer.size(), secret), CKR_OK);
  // The secret is not left-padded to the prime's length; it matches the oracle's shorter result
  // byte for byte.
  EXPECT_EQ(BytesOf(secret), expected);
}

TEST_F(AsymmetricKeys, DerivationTakesOnlyADiffieHellmanPrivateKeyThatMayDerive) {
  const Bytes x = Bytes(64, 0x21);
  const Bytes peer = keytest::ModExp(DsaG(), {5}, DsaP());
  const Bytes no = {0}, yes = {1};
  Bytes pMinusOne = DsaP();
  // Since p is odd, subtracting 1 from its last byte cannot borrow.
  pMinusOne.back() -= 1;  // p is odd
  // A 1 followed by 256 bytes of 0xFF is 8 × 256 + 1 = 2049 bits.
  Bytes wide(257, 0xFF);  // a prime of 2049 bits is never taken
  wide[0] = 1;
  auto dsaPrivate = Dsa(true, x);
  auto dhPublic = Make<CDHObject>(false, {Entry(CKA_PRIME, DsaP()), Entry(CKA_BASE, DsaG()), Entry(CKA_VALUE, peer)});
  auto noDerive = DhPrivate(x, {Entry(CKA_DERIVE, no)});
  auto open = DhPrivate(x, {Entry(CKA_PRIVATE, no)});
  auto guarded = DhPrivate(x);
  auto tooWide = Make<CDHObject>(true, {Entry(CKA_PRIME, wide), Entry(CKA_BASE, DsaG()), Entry(CKA_VALUE, x)});
  struct Case {
    const char* what;
    CObjectBase* pBase;
    bool bLoggedIn;
    Bytes peer;
    CK_RV expected;
  };
  // The cases accept peer value 2 but refuse 1, p - 1 and p, and an empty value. The object's
  // private flag, not the key alone, decides whether a login is required.
  const Case cases[] = {
      {"a DSA private key", dsaPrivate.get(), true, peer, CKR_KEY_TYPE_INCONSISTENT},
      {"a Diffie-Hellman public key", dhPublic.get(), true, peer, CKR_KEY_TYPE_INCONSISTENT},
      {"CKA_DERIVE false", noDerive.get(), true, peer, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a private base key, nobody logged in", guarded.get(), false, peer, CKR_USER_NOT_LOGGED_IN},
      {"a base key that is no private object, nobody logged in", open.get(), false, peer, CKR_OK},
      {"no public value", guarded.get(), true, {}, CKR_MECHANISM_PARAM_INVALID},
      {"public value 1", guarded.get(), true, {1}, CKR_MECHANISM_PARAM_INVALID},
      {"public value p - 1", guarded.get(), true, pMinusOne, CKR_MECHANISM_PARAM_INVALID},
      {"public value p", guarded.get(), true, DsaP(), CKR_MECHANISM_PARAM_INVALID},
      {"public value 2", guarded.get(), true, {2}, CKR_OK},
      {"a prime of 2049 bits", tooWide.get(), true, peer, CKR_KEY_SIZE_RANGE},
  };
  for (const Case& c : cases) {
    WipedBuffer secret;
    EXPECT_EQ(CDHObject::DeriveKey(c.pBase, c.bLoggedIn, c.peer.data(), c.peer.size(), secret), c.expected) << c.what;
    // The secret stays empty exactly when the call fails, and is filled exactly when it answers
    // CKR_OK.
    EXPECT_EQ(secret.Empty(), c.expected != CKR_OK) << c.what;
  }
}

// CKA_TOKEN true is refused with CKR_TEMPLATE_INCONSISTENT for Diffie-Hellman public and private
// keys and for generic secrets, while CKA_TOKEN false is accepted.
TEST_F(AsymmetricKeys, DiffieHellmanKeysAndGenericSecretsAreNeverTokenObjects) {
  const Bytes yes = {1}, no = {0};
  for (bool bPrivate : {false, true}) {
    CDHObject key(bPrivate);
    key.SetToken(&storage_);
    ASSERT_TRUE(key.InitObject());
    const CK_ATTRIBUTE token = Entry(CKA_TOKEN, yes), session = Entry(CKA_TOKEN, no);
    EXPECT_EQ(key.ModifyObject(&token, 1), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(key.ModifyObject(&session, 1), CKR_OK);
  }
  CGenericSKObj generic;
  generic.SetToken(&storage_);
  ASSERT_TRUE(generic.InitObject());
  const Bytes secret(24, 7);
  const CK_ATTRIBUTE entries[] = {Entry(CKA_VALUE, secret), Entry(CKA_TOKEN, yes)};
  EXPECT_EQ(generic.ModifyObject(entries, 2), CKR_TEMPLATE_INCONSISTENT);
  // A count of 1 applies only the value entry, so the same object accepts that template.
  EXPECT_EQ(generic.ModifyObject(entries, 1), CKR_OK);
}

}  // namespace
