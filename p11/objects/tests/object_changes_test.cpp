// Changing objects: creation templates with their container names, the rules
// of C_SetAttributeValue, the module's own changes, key provenance, and the
// parts a read or a change brings in from the token.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Text;

// The value the object holds for type, which it must hold.
Bytes HeldValue(CObjectBase& object, CK_ATTRIBUTE_TYPE type) {
  // An absent attribute fails the test, and both an absent value and an empty value come back as
  // an empty vector.
  CObjAttr* pAttr = nullptr;
  EXPECT_TRUE(object.GetObjAttrByType(type, &pAttr)) << std::hex << type;
  if (pAttr == nullptr || pAttr->GetValuePtr() == nullptr) return {};
  return Bytes(pAttr->GetValuePtr(), pAttr->GetValuePtr() + pAttr->GetValueLen());
}

Bytes Prefixed(const std::string& name) { return Text(QV_CONTAINER_NAME_PREFIX + name); }

// The container name of a key's bytes as computed here: SHA-1, upper-case
// hex, NUL.
Bytes NameOfKeyBytes(const Bytes& keyBytes) {
  // SHA-1 gives 20 bytes, written as 40 hex characters. Each snprintf with size 3 writes two
  // characters and a NUL, and the last NUL at text[40] is kept. For example, a digest byte 0x0A
  // becomes "0A", and the result is always 41 bytes.
  uint8_t digest[20];
  unsigned int length = 0;
  EVP_Digest(keyBytes.data(), keyBytes.size(), digest, &length, EVP_sha1(), nullptr);
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
  return Bytes(text, text + 41);
}

const Bytes kTrue = {1};
const Bytes kFalse = {0};

class ObjectChanges : public ::testing::Test {
 protected:
  template <typename T>
  T& Init(T& object) {
    object.SetObjName("test");
    object.SetToken(&token_);
    EXPECT_TRUE(object.InitObject());
    return object;
  }

  CMemoryObjectStorage token_{FAT8_VERSION_3_2};
};

TEST_F(ObjectChanges, AContainerNameIsTakenFromBehindThePrefixAndTheCallersTemplateStaysAsItWas) {
  struct Case {
    const char* what;
    Bytes value;
    CK_RV expected;
    Bytes name;
  };
  // The prefix alone; from the cases below it is 36 bytes long.
  const Bytes prefix = Prefixed("");
  Bytes oneOff = prefix;
  // Flipping the low bit of byte 9 keeps the length at 36 but breaks the match.
  oneOff[9] ^= 1;
  const Case cases[] = {
      {"prefix and name", Prefixed("box"), CKR_OK, Text("box")},
      {"the prefix alone, which leaves the name empty", Prefixed(""), CKR_OK, {}},
      {"35 bytes of the prefix", Bytes(prefix.begin(), prefix.end() - 1), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"36 bytes that differ from the prefix in one", oneOff, CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"no value", {}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
  };
  for (const Case& c : cases) {
    CRSAKeyObj key(true);
    Init(key);
    CK_ATTRIBUTE entry = Entry(CKA_CONTAINER_NAME, c.value);
    // The copy lets the test check that ModifyObject reads the name after the prefix without
    // rewriting the caller's pValue or ulValueLen.
    const CK_ATTRIBUTE given = entry;
    EXPECT_EQ(key.ModifyObject(&entry, 1), c.expected) << c.what;
    EXPECT_EQ(entry.pValue, given.pValue) << c.what;
    EXPECT_EQ(entry.ulValueLen, given.ulValueLen) << c.what;
    // An accepted value is held without its prefix, and a refused one leaves the name empty.
    EXPECT_EQ(HeldValue(key, CKA_CONTAINER_NAME), c.name) << c.what;
  }
}

TEST_F(ObjectChanges, AKeyAndTheCertificateOfItsModulusShareTheDerivedContainerName) {
  // An RSA-PSS key (rsassaPss in the certificate) is an RSA key here: its
  // certificate meets the RSA keys of its modulus, private and public.
  for (const TestCertificate* pRsa : {&RsaTestCertificate(), &RsaPssTestCertificate()}) {
    const TestCertificate& rsa = *pRsa;
    const char* const what = pRsa == &RsaTestCertificate() ? "RSA" : "RSA-PSS";
    ASSERT_FALSE(rsa.modulus.empty()) << what;
    // The expected name is the SHA-1 of the modulus alone, in 41 bytes including the NUL.
    const Bytes expected = NameOfKeyBytes(rsa.modulus);
    ASSERT_EQ(expected.size(), 41u);

    for (const bool bPrivate : {true, false}) {
      CRSAKeyObj key(bPrivate);
      CK_ATTRIBUTE modulus = Entry(CKA_MODULUS, rsa.modulus);
      ASSERT_EQ(CKR_OK, Init(key).ModifyObject(&modulus, 1)) << what;
      EXPECT_EQ(HeldValue(key, CKA_CONTAINER_NAME), expected) << what << (bPrivate ? " private key" : " public key");
    }

    CCertObject certificate;
    CK_ATTRIBUTE value = Entry(CKA_VALUE, rsa.der);
    ASSERT_EQ(CKR_OK, Init(certificate).ModifyObject(&value, 1)) << what;
    EXPECT_EQ(HeldValue(certificate, CKA_CONTAINER_NAME), expected) << what;
    // The two digests differ, so a match on the modulus name shows that the whole subjectPublicKey
    // bits were not hashed.
    EXPECT_NE(NameOfKeyBytes(rsa.modulus), NameOfKeyBytes(rsa.publicKeyBits)) << what;
  }
  const TestCertificate& rsa = RsaTestCertificate();

  // A name given before the key's entry stays; one given after it wins.
  const Bytes named = Prefixed("mine");
  // Both orders end with "mine", so an explicit name is never replaced by the name derived from
  // the modulus.
  for (bool bNameFirst : {true, false}) {
    CRSAKeyObj other(false);
    CK_ATTRIBUTE both[] = {Entry(CKA_MODULUS, rsa.modulus), Entry(CKA_CONTAINER_NAME, named)};
    if (bNameFirst) std::swap(both[0], both[1]);
    ASSERT_EQ(CKR_OK, Init(other).ModifyObject(both, 2));
    EXPECT_EQ(HeldValue(other, CKA_CONTAINER_NAME), Text("mine")) << (bNameFirst ? "name first" : "name last");
  }
}

TEST_F(ObjectChanges, ACertificateNamesTheContainerOfItsKeyAndIsSavedInIt) {
  const TestCertificate& rsa = RsaTestCertificate();
  const TestCertificate& ec = EcTestCertificate();
  const Bytes notDer = Text("not a certificate");
  struct Case {
    const char* what;
    const Bytes& value;
    CK_RV expected;
    Bytes name;  // empty: no name, and no token object without one
  };
  const Case cases[] = {
      {"an RSA key: named after its modulus, as its key pair", rsa.der, CKR_OK, NameOfKeyBytes(rsa.modulus)},
      {"an RSA-PSS key: named after its modulus too", RsaPssTestCertificate().der, CKR_OK,
       NameOfKeyBytes(RsaPssTestCertificate().modulus)},
      {"an EC key: named after its subjectPublicKey bits", ec.der, CKR_OK, NameOfKeyBytes(ec.publicKeyBits)},
      {"not DER X.509", notDer, CKR_OK, {}},
      {"a key OpenSSL cannot read", UnreadableKeyTestCertificate().der, CKR_ATTRIBUTE_VALUE_INVALID, {}},
  };
  ASSERT_NE(NameOfKeyBytes(rsa.modulus), NameOfKeyBytes(rsa.publicKeyBits));
  for (const Case& c : cases) {
    // A fresh token per case makes the file and container checks see only this case.
    CMemoryObjectStorage token(FAT8_VERSION_3_2);
    CCertObject certificate;
    certificate.SetObjName("test");
    certificate.SetToken(&token);
    ASSERT_TRUE(certificate.InitObject());
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE entries[] = {Entry(CKA_VALUE, c.value), {CKA_TOKEN, &yes, 1}};
    ASSERT_EQ(certificate.ModifyObject(entries, 2), c.expected) << c.what;
    // A certificate whose key OpenSSL cannot read is refused at creation, so there is nothing to
    // save.
    if (c.expected != CKR_OK) continue;
    EXPECT_EQ(HeldValue(certificate, CKA_CONTAINER_NAME), c.name) << c.what;
    EXPECT_EQ(HeldValue(certificate, CKA_VALUE), c.value) << c.what;
    if (c.name.empty()) {
      // A token certificate with no container name cannot be saved, and the failed save must leave
      // no file behind.
      EXPECT_EQ(certificate.SaveObject(true), CKR_GENERAL_ERROR) << c.what << ": no container to link it to";
      EXPECT_TRUE(token.files.empty()) << c.what << ": nothing is left behind";
      continue;
    }
    ASSERT_EQ(certificate.SaveObject(true), CKR_OK) << c.what;
    // The container map is keyed without the trailing NUL that NameOfKeyBytes keeps.
    const std::string container(c.name.begin(), c.name.end() - 1);
    ASSERT_EQ(token.containers.count(container), 1u) << c.what;
    // Saving into the container adds exactly one reference.
    EXPECT_EQ(token.containers.at(container).ucRefs, 1) << c.what;
  }
}

TEST_F(ObjectChanges, ACreationTemplateIsCheckedWholeBeforeAnythingIsApplied) {
  CDataObject data;
  Init(data);
  const Bytes label = Text("label");
  const Bytes value = Text("value");
  struct Case {
    const char* what;
    CK_ATTRIBUTE bad;
    CK_RV expected;
  };
  uint8_t four[4] = {1, 0, 0, 0};
  const Case cases[] = {
      {"a type the class lacks", {CKA_MODULUS, four, 4}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a type above 32 bits", {0x100000000ull | CKA_VALUE, four, 4}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a boolean of four bytes", {CKA_PRIVATE, four, 4}, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    // The bad entry sits between two good ones. If entries were applied one at a time, the label
    // would already be set when the bad entry is met.
    CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, label), c.bad, Entry(CKA_VALUE, value)};
    EXPECT_EQ(data.ModifyObject(entries, 3), c.expected) << c.what;
    EXPECT_EQ(HeldValue(data, CKA_LABEL), Bytes()) << c.what << ": nothing applied";
  }
  // However long the template, every entry is applied in turn.
  std::vector<CK_ATTRIBUTE> many;
  std::vector<Bytes> labels;
  // 300 entries are applied in order, so the last label is the one held.
  for (int i = 0; i < 300; ++i) labels.push_back(Text("label " + std::to_string(i)));
  for (const Bytes& each : labels) many.push_back(Entry(CKA_LABEL, each));
  EXPECT_EQ(CKR_OK, data.ModifyObject(many.data(), many.size()));
  EXPECT_EQ(HeldValue(data, CKA_LABEL), Text("label 299"));
}

TEST_F(ObjectChanges, SetAttributeValueFollowsTheRulesOfEachClass) {
  const Bytes bytes = Text("bytes");
  const Bytes four = {1, 0, 0, 0};
  const Bytes key(24, 7);
  const Bytes container = Prefixed("x");
  const Bytes empty;
  struct Case {
    const char* what;
    CObjectBase* pObject;
    CK_ATTRIBUTE entry;
    CK_RV expected;
  };
  // The objects are shared across cases, which run in array order. Later cases depend on earlier
  // ones: the secret key is made sensitive before the attempt to make it insensitive, and
  // unextractable before the attempt to make it extractable again.
  CCertObject certificate;
  CDataObject data;
  C3DESKeyObj secret;
  CRSAKeyObj rsa(true);
  CDHObject dhPublic(false);
  Init(certificate);
  Init(data);
  Init(secret);
  Init(rsa);
  Init(dhPublic);
  const Case cases[] = {
      {"a certificate's label", &certificate, Entry(CKA_LABEL, bytes), CKR_OK},
      {"a certificate's issuer", &certificate, Entry(CKA_ISSUER, bytes), CKR_OK},
      {"a certificate's value", &certificate, Entry(CKA_VALUE, bytes), CKR_ATTRIBUTE_READ_ONLY},
      {"a certificate's subject", &certificate, Entry(CKA_SUBJECT, bytes), CKR_ATTRIBUTE_READ_ONLY},
      {"a certificate's type", &certificate, Entry(CKA_CERTIFICATE_TYPE, four), CKR_ATTRIBUTE_READ_ONLY},
      {"an unmodifiable data object's value", &data, Entry(CKA_VALUE, bytes), CKR_OK},
      {"a data object's application", &data, Entry(CKA_APPLICATION, bytes), CKR_OK},
      {"a data object's class", &data, Entry(CKA_CLASS, four), CKR_ATTRIBUTE_READ_ONLY},
      {"a data object's token flag", &data, Entry(CKA_TOKEN, kFalse), CKR_ATTRIBUTE_READ_ONLY},
      {"a data object's privacy", &data, Entry(CKA_PRIVATE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a data object's modifiability", &data, Entry(CKA_MODIFIABLE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a type the class lacks", &data, Entry(CKA_MODULUS, bytes), CKR_ATTRIBUTE_TYPE_INVALID},
      {"a secret key made sensitive", &secret, Entry(CKA_SENSITIVE, kTrue), CKR_OK},
      {"the same key sensitive again", &secret, Entry(CKA_SENSITIVE, kTrue), CKR_OK},
      {"and made insensitive", &secret, Entry(CKA_SENSITIVE, kFalse), CKR_ATTRIBUTE_READ_ONLY},
      {"and made insensitive by an empty value", &secret, Entry(CKA_SENSITIVE, empty), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key made unextractable", &secret, Entry(CKA_EXTRACTABLE, kFalse), CKR_OK},
      {"and extractable again", &secret, Entry(CKA_EXTRACTABLE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key's value", &secret, Entry(CKA_VALUE, key), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key's key type", &secret, Entry(CKA_KEY_TYPE, four), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key's provenance", &secret, Entry(CKA_LOCAL, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key's history", &secret, Entry(CKA_ALWAYS_SENSITIVE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a secret key's export history", &secret, Entry(CKA_NEVER_EXTRACTABLE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a usage flag", &secret, Entry(CKA_ENCRYPT, kFalse), CKR_OK},
      {"a usage flag of four bytes", &secret, Entry(CKA_DECRYPT, four), CKR_ATTRIBUTE_VALUE_INVALID},
      {"a date of the wrong length", &secret, Entry(CKA_END_DATE, four), CKR_ATTRIBUTE_VALUE_INVALID},
      {"an RSA key's container", &rsa, Entry(CKA_CONTAINER_NAME, container), CKR_ATTRIBUTE_READ_ONLY},
      {"an RSA key's private exponent", &rsa, Entry(CKA_PRIVATE_EXPONENT, bytes), CKR_ATTRIBUTE_READ_ONLY},
      {"an RSA key's subject", &rsa, Entry(CKA_SUBJECT, bytes), CKR_OK},
      {"an RSA private key made extractable", &rsa, Entry(CKA_EXTRACTABLE, kTrue), CKR_ATTRIBUTE_READ_ONLY},
      {"a public key's made-up sensitivity", &dhPublic, Entry(CKA_SENSITIVE, kFalse), CKR_OK},
  };
  for (const Case& c : cases) {
    // A copy is made because SetObjectAttrs takes a non-const template.
    CK_ATTRIBUTE entry = c.entry;
    EXPECT_EQ(c.pObject->SetObjectAttrs(&entry, 1), c.expected) << c.what;
  }

  CRSAKeyObj frozen(false);
  CK_ATTRIBUTE unmodifiable = Entry(CKA_MODIFIABLE, kFalse);
  // CKA_MODIFIABLE false is given at creation through ModifyObject, which is not bound by the
  // C_SetAttributeValue rules.
  ASSERT_EQ(CKR_OK, Init(frozen).ModifyObject(&unmodifiable, 1));
  CK_ATTRIBUTE label = Entry(CKA_LABEL, bytes);
  EXPECT_EQ(frozen.SetObjectAttrs(&label, 1), CKR_ATTRIBUTE_READ_ONLY) << "an unmodifiable key";
}

TEST_F(ObjectChanges, ARefusedChangeLeavesNothingForTheNextSave) {
  CDESKeyObj key;
  const Bytes label = Text("old");
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE create[] = {Entry(CKA_LABEL, label), {CKA_TOKEN, &yes, 1}};
  ASSERT_EQ(CKR_OK, Init(key).ModifyObject(create, 2));
  // The key is saved first, so the later save can be compared with the file contents taken here.
  ASSERT_EQ(CKR_OK, key.SaveObject(true));
  const auto saved = token_.files;

  const Bytes newLabel = Text("new");
  const Bytes newValue(8, 1);
  // Only the third entry is refused (CKA_VALUE of a secret key is read-only), but the earlier
  // label and sensitivity changes must not take effect either.
  CK_ATTRIBUTE change[] = {Entry(CKA_LABEL, newLabel), Entry(CKA_SENSITIVE, kTrue), Entry(CKA_VALUE, newValue)};
  EXPECT_EQ(key.SetObjectAttrs(change, 3), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(HeldValue(key, CKA_LABEL), label);
  EXPECT_EQ(HeldValue(key, CKA_SENSITIVE), kFalse);
  // Parts 0 to 4 are all checked: the refusal must leave none marked for rewrite.
  for (uint8_t part = 0; part < 5; ++part) EXPECT_FALSE(key.IsPartDirty(part)) << int(part);
  ASSERT_EQ(CKR_OK, key.SaveObject(false));
  EXPECT_EQ(token_.files.size(), saved.size());
  // The second save must leave each saved file's bytes unchanged.
  for (const auto& [id, file] : saved) EXPECT_EQ(token_.files[id].bytes, file.bytes) << "file " << int(id);
}

TEST_F(ObjectChanges, TheModulesOwnSetterChangesKeyMaterialAndSkipsUnknownTypes) {
  C3DESKeyObj key;
  Init(key);
  const Bytes value(24, 0x6B);
  uint8_t four[4] = {};
  CK_ATTRIBUTE entries[] = {Entry(CKA_VALUE, value), {CKA_MODULUS, four, 4}};
  // The internal setter writes CKA_VALUE, which SetObjectAttrs refuses, and passes over
  // CKA_MODULUS, which a 3DES key lacks, instead of failing.
  EXPECT_EQ(CKR_OK, key.SetObjectAttrsInternal(entries, 2));
  EXPECT_EQ(HeldValue(key, CKA_VALUE), value);
  CK_ATTRIBUTE misshapen = {CKA_VALUE_LEN, four, 2};
  // The shape rules still hold: two bytes are no CK_ULONG.
  EXPECT_EQ(key.SetObjectAttrsInternal(&misshapen, 1), CKR_ATTRIBUTE_VALUE_INVALID) << "shapes still hold";
  EXPECT_TRUE(key.ModifyAttribute(CK_ATTRIBUTE{CKA_MODULUS, four, 4})) << "an attribute the class lacks is skipped";
  EXPECT_TRUE(key.SetBoolAttribute(CKA_ENCRYPT, 0));
  EXPECT_EQ(HeldValue(key, CKA_ENCRYPT), kFalse);
  EXPECT_FALSE(key.ModifyAttribute(CK_ATTRIBUTE{CKA_VALUE_LEN, four, 2}));
}

TEST_F(ObjectChanges, KeysCarryTheProvenanceFlagsOfHowTheyCameToBe) {
  struct Case {
    const char* what;
    CKeyObject::KeyOrigin origin;
    Bytes sensitive, extractable;
    bool bBaseAlwaysSensitive, bBaseNeverExtractable;
    Bytes local, always, never;
  };
  using Origin = CKeyObject::KeyOrigin;
  // Traced from the rows: a generated key gets CKA_LOCAL true, CKA_ALWAYS_SENSITIVE from its own
  // sensitivity and CKA_NEVER_EXTRACTABLE from its own unextractability. An imported key gets all
  // three false. A derived key, which is sensitive and unextractable here, gets CKA_LOCAL false
  // and takes the other two from the base key.
  const Case cases[] = {
      {"generated, sensitive, unextractable", Origin::kGenerated, kTrue, kFalse, false, false, kTrue, kTrue, kTrue},
      {"generated, readable", Origin::kGenerated, kFalse, kTrue, false, false, kTrue, kFalse, kFalse},
      {"imported, however protected", Origin::kImported, kTrue, kFalse, false, false, kFalse, kFalse, kFalse},
      {"derived from a protected key", Origin::kDerived, kTrue, kFalse, true, true, kFalse, kTrue, kTrue},
      {"derived from an exposed key", Origin::kDerived, kTrue, kFalse, false, false, kFalse, kFalse, kFalse},
  };
  for (const Case& c : cases) {
    // The RSA private template starts with CKA_ALWAYS_SENSITIVE and
    // CKA_NEVER_EXTRACTABLE true: the origin decides them all the same.
    CRSAKeyObj base(true);
    CK_ATTRIBUTE baseFlags[] = {Entry(CKA_ALWAYS_SENSITIVE, c.bBaseAlwaysSensitive ? kTrue : kFalse),
                                Entry(CKA_NEVER_EXTRACTABLE, c.bBaseNeverExtractable ? kTrue : kFalse)};
    // The base's flags are set at creation, since SetObjectAttrs would refuse them as read-only.
    ASSERT_EQ(CKR_OK, Init(base).ModifyObject(baseFlags, 2));
    CRSAKeyObj key(true);
    CK_ATTRIBUTE flags[] = {Entry(CKA_SENSITIVE, c.sensitive), Entry(CKA_EXTRACTABLE, c.extractable)};
    ASSERT_EQ(CKR_OK, Init(key).ModifyObject(flags, 2));
    ASSERT_TRUE(key.SetKeyOrigin(c.origin, &base)) << c.what;
    EXPECT_EQ(HeldValue(key, CKA_LOCAL), c.local) << c.what;
    EXPECT_EQ(HeldValue(key, CKA_ALWAYS_SENSITIVE), c.always) << c.what;
    EXPECT_EQ(HeldValue(key, CKA_NEVER_EXTRACTABLE), c.never) << c.what;
  }
  CRSAKeyObj publicKey(false);
  // No base key is passed for an origin other than derived.
  ASSERT_TRUE(Init(publicKey).SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated));
  EXPECT_EQ(HeldValue(publicKey, CKA_LOCAL), kTrue) << "a public key has CKA_LOCAL only";
}

TEST_F(ObjectChanges, KeyLengthsAreCheckedAgainstTheSoftwareMechanismTable) {
  // RC2 accepts lengths from 8 up to 1024 but refuses 1032. RSA pair generation accepts 2048 but
  // refuses 4096. A secret-key mechanism is not found in the asymmetric table at all.
  EXPECT_TRUE(CSecretKeyObj::Tq_IsKeylengthRange(CKM_RC2_KEY_GEN, 8));
  EXPECT_TRUE(CSecretKeyObj::Tq_IsKeylengthRange(CKM_RC2_KEY_GEN, 1024));
  EXPECT_FALSE(CSecretKeyObj::Tq_IsKeylengthRange(CKM_RC2_KEY_GEN, 1032));
  EXPECT_TRUE(CAsymKeyObj::Tq_IsKeylengthRange(CKM_RSA_PKCS_KEY_PAIR_GEN, 2048));
  EXPECT_FALSE(CAsymKeyObj::Tq_IsKeylengthRange(CKM_RSA_PKCS_KEY_PAIR_GEN, 4096));
  EXPECT_FALSE(CAsymKeyObj::Tq_IsKeylengthRange(CKM_AES_KEY_GEN, 128)) << "not in the table";
}

TEST_F(ObjectChanges, PartsAreReadOnFirstUseAndTheTokenFlagsNever) {
  CCertObject certificate;
  CK_BBOOL yes = CK_TRUE;
  const Bytes label = Text("loaded lazily");
  const Bytes container = Prefixed("c");
  CK_ATTRIBUTE create[] = {Entry(CKA_LABEL, label), {CKA_TOKEN, &yes, 1}, Entry(CKA_CONTAINER_NAME, container)};
  ASSERT_EQ(CKR_OK, Init(certificate).ModifyObject(create, 3));
  ASSERT_EQ(CKR_OK, certificate.SaveObject(true));
  // pIds is indexed by part number: part 1 holds the label, and part 2 holds the container name,
  // the value and the ID.
  const uint8_t* pIds = certificate.GetFileIds();

  // This drops the loaded parts while keeping the object's token flags, so later reads show which
  // parts get loaded again.
  certificate.InvalidatePartsAfterIndex();
  token_.ForgetAccesses();
  EXPECT_TRUE(certificate.IsTokenObj());
  EXPECT_FALSE(certificate.IsPrivateObj());
  EXPECT_TRUE(token_.reads.empty()) << "the token and privacy flags read nothing";
  EXPECT_EQ(HeldValue(certificate, CKA_LABEL), label);
  // The second read must come from the loaded part, so part 1 is read only once.
  EXPECT_EQ(HeldValue(certificate, CKA_LABEL), label);
  EXPECT_EQ(token_.reads, std::multiset<uint8_t>{pIds[1]}) << "part 1 is read once";
  // Once reloaded from the token, the container name holds a trailing NUL.
  EXPECT_EQ(HeldValue(certificate, CKA_CONTAINER_NAME), Text(std::string("c") + '\0'));
  EXPECT_EQ(token_.reads.count(pIds[2]), 1u);

  // The token changed the value: its part alone is read again.
  certificate.InvalidateAttr(CKA_VALUE);
  token_.ForgetAccesses();
  EXPECT_EQ(HeldValue(certificate, CKA_LABEL), label);
  EXPECT_TRUE(token_.reads.empty());
  HeldValue(certificate, CKA_VALUE);
  EXPECT_EQ(token_.reads, std::multiset<uint8_t>{pIds[2]});

  // A change reads the part it lies in before it marks it dirty.
  certificate.InvalidatePartsAfterIndex();
  token_.ForgetAccesses();
  const Bytes id = Text("id");
  CK_ATTRIBUTE change = Entry(CKA_ID, id);
  // Changing CKA_ID loads part 2 before changing it. This keeps the part's other attributes, which
  // are rewritten with it, and leaves part 1 neither read nor dirty.
  ASSERT_EQ(CKR_OK, certificate.SetObjectAttrs(&change, 1));
  EXPECT_EQ(token_.reads.count(pIds[2]), 1u);
  EXPECT_TRUE(certificate.IsPartDirty(2));
  EXPECT_FALSE(certificate.IsPartDirty(1));
}

}  // namespace
