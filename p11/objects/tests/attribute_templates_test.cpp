// The attribute templates of every class on every token file-system version:
// their shape, the rows that differ between versions and classes, and the
// versions a class refuses.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "p11/objects/attribute_rules.h"
#include "p11/objects/attribute_templates.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every table test loops over these three file-system versions; the refusal test expects any other
// version to get nullptr.
constexpr uint32_t kKnownVersions[] = {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2};

// Scans the rows in order for the first row of this type, or returns nullptr when the class has no
// such attribute. Callers that use ->ucPart directly assume the row exists.
const OBJ_ATTR_TEMPLATE* Row(const ObjectTemplate& t, CK_ATTRIBUTE_TYPE type) {
  for (uint32_t i = 0; i < t.ulCount; ++i)
    if (t.pRows[i].ulType == type) return &t.pRows[i];
  return nullptr;
}

// Copies a row's default bytes. A missing row, a row with no default and a zero-length default all
// give an empty vector.
Bytes Default(const ObjectTemplate& t, CK_ATTRIBUTE_TYPE type) {
  const OBJ_ATTR_TEMPLATE* pRow = Row(t, type);
  if (pRow == nullptr || pRow->pDefault == nullptr) return {};
  return Bytes(pRow->pDefault, pRow->pDefault + pRow->ulDefaultLength);
}

// Expected shape of one class's table. get maps a version to the table or nullptr, and ulParts is
// what PartCountOf must report. ulRows holds on every version except the RSA private key on
// FAT8_VERSION_3_1.
struct Shape {
  std::string name;
  std::function<const ObjectTemplate*(uint32_t)> get;
  uint32_t ulRows;             // on 0x02030002
  uint32_t ulParts;
  // When true, CKA_TOKEN and CKA_PRIVATE sit in part 0 even on FAT8_VERSION_2_2, where the other
  // classes put them in part 1.
  bool bTokenFlagsAlwaysPartZero;  // DSA and Diffie-Hellman
  // When true the table must be nullptr on FAT8_VERSION_2_2, and the well-formedness test skips
  // that pairing.
  bool bNotOnOldLayout = false;    // SCB2 and SSF33
};

// The DSA and DH lambdas ignore the version because those classes have one table for every
// version.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes = {
      {"certificate", CertificateTemplate, 12, 3, false},
      {"data object", DataObjectTemplate, 7, 3, false},
      {"RSA private key", [](uint32_t v) { return RsaKeyTemplate(true, v); }, 29, 5, false},
      {"RSA public key", [](uint32_t v) { return RsaKeyTemplate(false, v); }, 20, 5, false},
      {"DSA private key", [](uint32_t) { return DsaKeyTemplate(true); }, 24, 5, true},
      {"DSA public key", [](uint32_t) { return DsaKeyTemplate(false); }, 20, 5, true},
      {"DH private key", [](uint32_t) { return DhKeyTemplate(true); }, 24, 5, true},
      {"DH public key", [](uint32_t) { return DhKeyTemplate(false); }, 21, 5, true},
  };
  // Every secret key type expects 23 rows and 5 parts. Only CKK_SCB2 and CKK_SSF33 set
  // bNotOnOldLayout, through the sixth initializer.
  const CK_KEY_TYPE secretKeys[] = {CKK_DES, CKK_DES2, CKK_DES3, CKK_RC2, CKK_RC4, CKK_GENERIC_SECRET, CKK_SCB2, CKK_SSF33};
  for (CK_KEY_TYPE keyType : secretKeys)
    shapes.push_back({"secret key " + std::to_string(keyType),
                      [keyType](uint32_t v) { return SecretKeyTemplate(keyType, v); }, 23, 5, false,
                      keyType == CKK_SCB2 || keyType == CKK_SSF33});
  return shapes;
}

// For each class and known version, checks row and part counts, CKA_CLASS first, no duplicate
// type, non-decreasing parts, a stored length that fits the attribute kind, and the part holding
// the token and private flags.
TEST(AttributeTemplates, EveryTableIsWellFormedOnEveryVersion) {
  for (const Shape& shape : Shapes()) {
    for (uint32_t version : kKnownVersions) {
      const ObjectTemplate* t = shape.get(version);
      // get has already run for this pairing; only the checks are skipped.
      if (version == FAT8_VERSION_2_2 && shape.bNotOnOldLayout) continue;  // below
      const std::string what = shape.name + " on " + std::to_string(version);
      ASSERT_NE(t, nullptr) << what;
      // That layout omits the private components, so the RSA private key has 23 rows there instead
      // of the 29 listed.
      const bool bShort = shape.name == "RSA private key" && version == FAT8_VERSION_3_1;
      EXPECT_EQ(t->ulCount, bShort ? 23u : shape.ulRows) << what;
      EXPECT_EQ(PartCountOf(*t), shape.ulParts) << what;
      EXPECT_EQ(t->pRows[0].ulType, CKA_CLASS) << what;

      std::set<uint32_t> types;
      for (uint32_t i = 0; i < t->ulCount; ++i) {
        const OBJ_ATTR_TEMPLATE& row = t->pRows[i];
        // set::insert gives false in .second when the type is already present, which marks a
        // duplicate row.
        EXPECT_TRUE(types.insert(row.ulType).second) << what << ": type 0x" << std::hex << row.ulType << " twice";
        if (i > 0) {
          // Parts may not decrease along the table, so the rows of one part stay together.
          EXPECT_GE(row.ucPart, t->pRows[i - 1].ucPart) << what << ": parts ascend";
        }
        // The stored length agrees with the shape every value is held in.
        const AttrKind kind = AttributeKindOf(row.ulType);
        // Byte strings and container names are stored as variable length. Every other kind stores
        // exactly FixedSizeOf bytes, narrowed to the one-byte field.
        const uint8_t ucStored = kind == AttrKind::kBytes || kind == AttrKind::kContainerName
                                     ? OBJ_ATTR_VARIABLE
                                     : static_cast<uint8_t>(FixedSizeOf(kind));
        EXPECT_EQ(row.ucStoredLength, ucStored) << what << std::hex << ": 0x" << row.ulType;
        // A byte-string default may have any length, but a default of a fixed kind must be exactly
        // its fixed size.
        if (row.pDefault != nullptr && kind != AttrKind::kBytes) {
          EXPECT_EQ(row.ulDefaultLength, FixedSizeOf(kind)) << what << std::hex << ": 0x" << row.ulType;
        }
      }
      // Example: an RSA key expects part 1 on FAT8_VERSION_2_2 and part 0 on FAT8_VERSION_3_1,
      // while a DSA key expects part 0 on every version.
      const uint8_t ucFlagsPart = shape.bTokenFlagsAlwaysPartZero || version != FAT8_VERSION_2_2 ? 0 : 1;
      // Row is dereferenced directly, which assumes every table carries both CKA_TOKEN and
      // CKA_PRIVATE.
      EXPECT_EQ(Row(*t, CKA_TOKEN)->ucPart, ucFlagsPart) << what;
      EXPECT_EQ(Row(*t, CKA_PRIVATE)->ucPart, ucFlagsPart) << what;
    }
  }
}

// Checks default values and part placements that the shape test cannot see.
TEST(AttributeTemplates, DefaultsThatDifferByClassAndVersion) {
  const Bytes kTrue = {1}, kFalse = {0};
  // The generic secret key derives by default, except on 0x02030001.
  for (uint32_t version : kKnownVersions) {
    const ObjectTemplate& generic = *SecretKeyTemplate(CKK_GENERIC_SECRET, version);
    // On FAT8_VERSION_3_1 the encrypt and decrypt defaults flip as well, so exactly one of the two
    // usages is on for each version.
    const bool bDerives = version != FAT8_VERSION_3_1;
    EXPECT_EQ(Default(generic, CKA_DERIVE), bDerives ? kTrue : kFalse) << version;
    EXPECT_EQ(Default(generic, CKA_ENCRYPT), bDerives ? kFalse : kTrue) << version;
    EXPECT_EQ(Default(generic, CKA_DECRYPT), bDerives ? kFalse : kTrue) << version;
  }
  // The remaining defaults are checked on the newest version only.
  const uint32_t v = FAT8_VERSION_3_2;
  EXPECT_EQ(Default(*DataObjectTemplate(v), CKA_MODIFIABLE), kFalse);
  EXPECT_EQ(Default(*CertificateTemplate(v), CKA_MODIFIABLE), kTrue);
  // Defaults are compared byte for byte, so a default's length counts as much as its content.
  EXPECT_EQ(Default(*RsaKeyTemplate(false, v), CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
  // The CKA_KEY_TYPE default is four bytes and differs with the key type passed to
  // SecretKeyTemplate.
  EXPECT_EQ(Default(*SecretKeyTemplate(CKK_DES, v), CKA_KEY_TYPE), (Bytes{0x13, 0, 0, 0}));
  EXPECT_EQ(Default(*SecretKeyTemplate(CKK_DES2, v), CKA_KEY_TYPE), (Bytes{0x14, 0, 0, 0}));
  EXPECT_EQ(Default(*SecretKeyTemplate(CKK_SCB2, v), CKA_KEY_TYPE), (Bytes{0x28, 0, 0, 0x80}));
  // Triple-DES keys keep CKA_NEVER_EXTRACTABLE in part 4, other secret keys in part 3.
  EXPECT_EQ(Row(*SecretKeyTemplate(CKK_DES3, v), CKA_NEVER_EXTRACTABLE)->ucPart, 4);
  EXPECT_EQ(Row(*SecretKeyTemplate(CKK_DES2, v), CKA_NEVER_EXTRACTABLE)->ucPart, 4);
  EXPECT_EQ(Row(*SecretKeyTemplate(CKK_RC4, v), CKA_NEVER_EXTRACTABLE)->ucPart, 3);
  // 0x02030001 lays an RSA private key out without its private components.
  EXPECT_EQ(Row(*RsaKeyTemplate(true, FAT8_VERSION_3_1), CKA_PRIVATE_EXPONENT), nullptr);
  EXPECT_NE(Row(*RsaKeyTemplate(true, FAT8_VERSION_2_2), CKA_PRIVATE_EXPONENT), nullptr);
  EXPECT_EQ(Row(*RsaKeyTemplate(true, FAT8_VERSION_3_1), CKA_CONTAINER_NAME)->ucPart, 4);
}

// Checks nullptr for each unsupported class and version pairing, and that an object on an unknown
// version fails InitObject and holds nothing.
TEST(AttributeTemplates, ClassesRefuseTheVersionsTheyCannotBeLaidOutOn) {
  EXPECT_EQ(SecretKeyTemplate(CKK_SCB2, FAT8_VERSION_2_2), nullptr) << "the Okyra7100 has no SCB2";
  EXPECT_EQ(SecretKeyTemplate(CKK_SSF33, FAT8_VERSION_2_2), nullptr) << "nor SSF33";
  EXPECT_NE(SecretKeyTemplate(CKK_SSF33, FAT8_VERSION_3_1), nullptr);
  // SecretKeyTemplate answers only for the listed secret key types, so CKK_AES gets nullptr even
  // on a known version.
  EXPECT_EQ(SecretKeyTemplate(CKK_AES, FAT8_VERSION_3_2), nullptr) << "no secret key of another type";
  // Neither value is in kKnownVersions, and every versioned template refuses both.
  for (uint32_t unknown : {FAT8_VERSION_1, 0x02030003u}) {
    EXPECT_EQ(CertificateTemplate(unknown), nullptr);
    EXPECT_EQ(DataObjectTemplate(unknown), nullptr);
    EXPECT_EQ(SecretKeyTemplate(CKK_DES, unknown), nullptr);
    EXPECT_EQ(SecretKeyTemplate(CKK_SCB2, unknown), nullptr);
    EXPECT_EQ(RsaKeyTemplate(true, unknown), nullptr);
  }
  EXPECT_NE(DsaKeyTemplate(true), nullptr) << "DSA and DH have one table for every version";
  EXPECT_NE(DhKeyTemplate(false), nullptr);

  // The object takes its version from the storage given to SetToken, and with no table for that
  // version InitObject fails.
  CMemoryObjectStorage unknown(FAT8_VERSION_1);
  CCertObject certificate;
  certificate.SetToken(&unknown);
  EXPECT_FALSE(certificate.InitObject());
  EXPECT_EQ(certificate.GetAttrPart(CKA_CLASS), CObjectBase::NO_PART) << "nothing is held";
}

// A fresh certificate on the newest version reads back each of its 12 attributes with its default,
// and its parts are loaded and dirty.
TEST(AttributeTemplates, ANewCertificateReadsBackItsDefaults) {
  CMemoryObjectStorage token(FAT8_VERSION_3_2);
  CCertObject certificate;
  certificate.SetToken(&token);
  ASSERT_TRUE(certificate.InitObject());
  struct Expected {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  // Fixed-size attributes read back their default bytes, and the byte-string attributes read back
  // empty.
  const Expected expected[] = {
      {CKA_CLASS, {1, 0, 0, 0}}, {CKA_TOKEN, {0}},   {CKA_PRIVATE, {0}},       {CKA_MODIFIABLE, {1}},
      {CKA_CERTIFICATE_TYPE, {0, 0, 0, 0}}, {CKA_LABEL, {}},  {CKA_SUBJECT, {}},       {CKA_ID, {}},
      {CKA_ISSUER, {}},          {CKA_SERIAL_NUMBER, {}}, {CKA_VALUE, {}}, {CKA_CONTAINER_NAME, {}},
  };
  for (const Expected& e : expected) {
    CObjAttr* pAttr = nullptr;
    ASSERT_TRUE(certificate.GetObjAttrByType(e.type, &pAttr)) << std::hex << e.type;
    const uint8_t* p = pAttr->GetValuePtr();
    // A null value pointer counts as empty, so a zero-length attribute passes whether or not any
    // storage was allocated.
    EXPECT_EQ(p != nullptr ? Bytes(p, p + pAttr->GetValueLen()) : Bytes(), e.value) << std::hex << e.type;
  }
  // Parts 0 to 2 are the certificate's three parts, matching ulParts in the shape test.
  for (uint8_t part = 0; part < 3; ++part) {
    EXPECT_TRUE(certificate.IsPartLoaded(part));
    EXPECT_TRUE(certificate.IsPartDirty(part));
  }
  // On the same storage, the data object's CKA_MODIFIABLE default is false, unlike the
  // certificate's default of true.
  CDataObject data;
  data.SetToken(&token);
  ASSERT_TRUE(data.InitObject());
  CObjAttr* pModifiable = nullptr;
  ASSERT_TRUE(data.GetObjAttrByType(CKA_MODIFIABLE, &pModifiable));
  EXPECT_FALSE(pModifiable->GetBoolValue()) << "a data object starts unmodifiable";
}

}  // namespace
