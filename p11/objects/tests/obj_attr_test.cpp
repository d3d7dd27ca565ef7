// One attribute's value: the shapes accepted for each kind of type, how
// 32-bit values are held and handed out, and how a search attribute matches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p11/objects/application_template.h"
#include "p11/objects/attribute_rules.h"
#include "p11/objects/obj_attr.h"
#include "p11/objects/search_template.h"
#include "tests/support/byte_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::U32;

// Copies the held bytes. An attribute with no value pointer yields an empty vector, so an absent
// value and an empty value compare equal in the tests.
Bytes ValueOf(const CObjAttr& attribute) {
  const uint8_t* p = attribute.GetValuePtr();
  return p != nullptr ? Bytes(p, p + attribute.GetValueLen()) : Bytes();
}

// Lays out v in native byte order, as an 8-byte CK_ULONG sits in memory. This gives the tests the
// wide form that a caller with a 64-bit CK_ULONG would pass.
Bytes U64(uint64_t v) {
  Bytes bytes(8);
  std::memcpy(bytes.data(), &v, 8);
  return bytes;
}

// A refused value is reported as a test failure, but the attribute is still returned so that the
// calling case can go on.
CObjAttr Held(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  CObjAttr attribute(static_cast<uint32_t>(type));
  EXPECT_EQ(CKR_OK, attribute.SetAttrVal(value.data(), value.size()));
  return attribute;
}

TEST(ObjAttr, ValuesAreAcceptedOnlyInTheShapeOfTheirType) {
  struct Case {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    CK_RV expected;
    Bytes held;
  };
  // Each case sets value over an earlier valid value. held is what must be stored afterwards, and
  // it matters only when expected is CKR_OK. An 8-byte CK_ULONG whose high half is zero is
  // narrowed to four bytes: 0x13 is held as U32(0x13), while 0x100000010 is refused.
  const Case cases[] = {
      {"a boolean of one byte", CKA_TOKEN, {1}, CKR_OK, {1}},
      {"a boolean of four bytes", CKA_SENSITIVE, {1, 0, 0, 0}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"a CK_ULONG of four bytes", CKA_CLASS, U32(3), CKR_OK, U32(3)},
      {"a CK_ULONG of eight bytes, held in four", CKA_KEY_TYPE, U64(0x13), CKR_OK, U32(0x13)},
      {"a CK_ULONG with a high half", CKA_VALUE_LEN, U64(0x100000010ull), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"a CK_ULONG of two bytes", CKA_MODULUS_BITS, {0, 4}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"a date of eight bytes", CKA_START_DATE, qvtest::Text("20240611"), CKR_OK, qvtest::Text("20240611")},
      {"a date of six bytes", CKA_END_DATE, qvtest::Text("240611"), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"bytes of any length", CKA_LABEL, Bytes(300, 0x41), CKR_OK, Bytes(300, 0x41)},
      {"an empty boolean, which empties it", CKA_TOKEN, {}, CKR_OK, {}},
      {"an empty CK_ULONG", CKA_CLASS, {}, CKR_OK, {}},
  };
  for (const Case& c : cases) {
    // A refused value leaves the one held before.
    const uint32_t ulSize = FixedSizeOf(AttributeKindOf(c.type));
    const Bytes before(ulSize != 0 ? ulSize : 1, 0x5A);
    CObjAttr attribute = Held(c.type, before);
    EXPECT_EQ(attribute.SetAttrVal(c.value.data(), c.value.size()), c.expected) << c.what;
    // On refusal the value must equal before, which shows that a failed set changes nothing.
    EXPECT_EQ(ValueOf(attribute), c.expected == CKR_OK ? c.held : before) << c.what << ": what is held";
  }
}

TEST(ObjAttr, ImpossibleLengthsAndTypesAreRefusedWhateverTheKind) {
  CObjAttr label(CKA_LABEL);
  // These checks come before the type's shape: a null pointer with a nonzero length, and a length
  // that does not fit in 32 bits, are refused even for CKA_LABEL, which takes bytes of any length.
  EXPECT_EQ(label.SetAttrVal(nullptr, 4), CKR_ATTRIBUTE_VALUE_INVALID) << "no value behind a length";
  const uint8_t byte = 1;
  EXPECT_EQ(label.SetAttrVal(&byte, 0x100000001ull), CKR_ATTRIBUTE_VALUE_INVALID) << "a length above 32 bits";
  EXPECT_EQ(label.SetAttrVal(&byte, 0), CKR_OK) << "a value pointer with length 0 empties it";
  EXPECT_EQ(label.GetValuePtr(), nullptr);

  CObjAttr wide;
  // The type has bit 32 set and its low half equal to CKA_VALUE. It must be refused rather than
  // cut to 32 bits, or it would act as CKA_VALUE.
  CK_ATTRIBUTE aliased = {0x100000000ull | CKA_VALUE, const_cast<uint8_t*>(&byte), 1};
  EXPECT_EQ(wide.SetFromCKAttribute(aliased), CKR_ATTRIBUTE_TYPE_INVALID) << "no type beyond 32 bits aliases CKA_VALUE";
}

TEST(ObjAttr, EmptyOrShortValuesReadAsFalseAndZero) {
  CObjAttr token(CKA_TOKEN);
  // Reading an attribute with no value gives false or 0 rather than an error.
  EXPECT_FALSE(token.GetBoolValue());
  CObjAttr keyType(CKA_KEY_TYPE);
  EXPECT_EQ(keyType.GetULongValue(), 0u);
  CObjAttr application(CKA_APPLICATION);
  const uint8_t two[] = {7, 7};
  application.SetAttrVal(two, 2);
  // CKA_APPLICATION holds bytes. A 2-byte value is too short to read as a 32-bit number, so it
  // reads as 0.
  EXPECT_EQ(application.GetULongValue(), 0u) << "two bytes are no 32-bit number";

  // Setting one byte on an empty attribute first allocates that byte.
  ASSERT_TRUE(token.SetByteValue(1)) << "an empty attribute is given its one byte first";
  EXPECT_EQ(ValueOf(token), Bytes{1});
  EXPECT_TRUE(token.GetBoolValue());
}

TEST(ObjAttr, CkUlongValuesLeaveAsCkUlongsAndBytesAsTheyAre) {
  const CObjAttr keyType = Held(CKA_KEY_TYPE, U32(0x15));
  // The API length is that of a full CK_ULONG even though four bytes are held.
  ASSERT_EQ(keyType.GetApiLength(), sizeof(CK_ULONG));
  // The 0xDEADBEEF prefill shows that CopyToApi writes the whole CK_ULONG and leaves no stale high
  // bytes.
  CK_ULONG value = 0xDEADBEEF;
  keyType.CopyToApi(&value);
  EXPECT_EQ(value, 0x15u);

  const CObjAttr label = Held(CKA_LABEL, qvtest::Text("key"));
  // A byte value is copied at its exact length with no NUL added, which is why text holds exactly
  // 3 chars.
  ASSERT_EQ(label.GetApiLength(), 3u);
  char text[3];
  label.CopyToApi(text);
  EXPECT_EQ(std::string(text, 3), "key");
}

TEST(ObjAttr, SearchAttributesMatchByTheRulesOfTheirType) {
  // A DER INTEGER: tag 0x02, length 4, then the four content octets 00 A1 B2 C3.
  const Bytes serialDer = {0x02, 0x04, 0x00, 0xA1, 0xB2, 0xC3};
  struct Case {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    Bytes stored;
    Bytes searched;
    bool bMatches;
  };
  // The ID rule accepts a stored value that starts with the searched bytes and goes on only with a
  // NUL. A serial number that parses as DER is compared by its content octets, so searching with
  // its whole DER fails. A stored serial that does not parse is compared whole. A class is
  // compared as a number, whichever width was searched.
  const Case cases[] = {
      {"an ID equal to the searched one", CKA_ID, {0x41, 0x42}, {0x41, 0x42}, true},
      {"an ID continuing with a NUL", CKA_ID, {0x41, 0x42, 0x00}, {0x41, 0x42}, true},
      {"an ID continuing otherwise", CKA_ID, {0x41, 0x42, 0x43}, {0x41, 0x42}, false},
      {"an ID shorter than the searched one", CKA_ID, {0x41}, {0x41, 0x42}, false},
      {"a serial number by its content octets", CKA_SERIAL_NUMBER, serialDer, {0x00, 0xA1, 0xB2, 0xC3}, true},
      {"a serial number by its whole DER value", CKA_SERIAL_NUMBER, serialDer, serialDer, false},
      {"a stored serial number that is not DER, whole", CKA_SERIAL_NUMBER, {0xFF, 0x01}, {0xFF, 0x01}, true},
      {"a class searched in eight bytes", CKA_CLASS, U32(1), U64(1), true},
      {"a class searched in four bytes", CKA_CLASS, U32(1), U32(1), true},
      {"another class", CKA_CLASS, U32(1), U64(3), false},
      {"a label, byte for byte", CKA_LABEL, qvtest::Text("abc"), qvtest::Text("abc"), true},
      {"a longer label", CKA_LABEL, qvtest::Text("abcd"), qvtest::Text("abc"), false},
  };
  for (const Case& c : cases) {
    const CObjAttr stored = Held(c.type, c.stored);
    const CObjAttr searched = Held(c.type, c.searched);
    EXPECT_EQ(stored.MatchAttr(searched), c.bMatches) << c.what;
  }
  // Equal bytes never match across different types.
  EXPECT_FALSE(Held(CKA_LABEL, {1}).MatchAttr(Held(CKA_ID, {1}))) << "the types differ";
}

TEST(ObjAttr, ASearchTemplateRefusesMisshapenValuesAndMatchesNothingForWideTypes) {
  CK_ULONG certificate = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  uint8_t two[2] = {};
  CSearchTemplate search;
  CK_ATTRIBUTE good[] = {{CKA_CLASS, &certificate, sizeof certificate}, {CKA_TOKEN, &yes, 1}};
  ASSERT_EQ(CKR_OK, search.Init(good, 2));
  ASSERT_EQ(search.Attributes().size(), 2u);
  // Whatever width CK_ULONG has on the build, the template holds the class in four bytes, as
  // stored objects do.
  EXPECT_EQ(search.Attributes()[0].GetValueLen(), 4u) << "held as the objects hold it";
  EXPECT_FALSE(search.MatchesNothing());

  CK_ATTRIBUTE misshapen[] = {{CKA_CLASS, two, 2}};
  // The same CSearchTemplate is reused: each Init replaces the earlier template.
  EXPECT_EQ(search.Init(misshapen, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE wide[] = {{0x100000000ull | CKA_CLASS, &certificate, sizeof certificate}};
  // A type above 32 bits does not fail Init. Instead, it makes the whole template match no object.
  EXPECT_EQ(CKR_OK, search.Init(wide, 1));
  EXPECT_TRUE(search.MatchesNothing());
}

TEST(ApplicationTemplate, TheClassIsFoundAndReadInEitherWidth) {
  // The class values cover both widths. high has a nonzero upper half and odd is only 2 bytes
  // long, so both must be refused when read as a CK_ULONG.
  const Bytes wide = U64(CKO_SECRET_KEY), narrow = U32(CKK_DES3), high = U64(0x100000004ull), odd = {4, 0};
  const CK_ATTRIBUTE entries[] = {{CKA_LABEL, nullptr, 0},
                                  {CKA_CLASS, const_cast<uint8_t*>(wide.data()), wide.size()},
                                  {CKA_KEY_TYPE, const_cast<uint8_t*>(narrow.data()), narrow.size()},
                                  {CKA_CLASS, const_cast<uint8_t*>(high.data()), high.size()},
                                  {CKA_VALUE_LEN, const_cast<uint8_t*>(odd.data()), odd.size()}};
  const CK_ATTRIBUTE* pFound = nullptr;
  CK_ULONG value = 0;
  // The search skips the CKA_LABEL entry and stops at the first CKA_CLASS (entries[1]), never
  // reaching the refused one at entries[3].
  ASSERT_EQ(CKR_OK, FindAttrInTemplate(entries, 5, CKA_CLASS, &pFound));
  EXPECT_EQ(pFound, &entries[1]) << "the first of that type";
  EXPECT_EQ(CKR_OK, ULongOfAttribute(*pFound, &value));
  EXPECT_EQ(value, CKO_SECRET_KEY);
  EXPECT_EQ(CKR_OK, ULongOfAttribute(entries[2], &value));
  EXPECT_EQ(value, CKK_DES3);
  EXPECT_EQ(ULongOfAttribute(entries[3], &value), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(ULongOfAttribute(entries[4], &value), CKR_ATTRIBUTE_VALUE_INVALID);
  // A null, zero-length value is refused too, rather than read as 0.
  EXPECT_EQ(ULongOfAttribute(entries[0], &value), CKR_ATTRIBUTE_VALUE_INVALID);
  // A type that is absent from the template gives CKR_TEMPLATE_INCOMPLETE.
  EXPECT_EQ(FindAttrInTemplate(entries, 5, CKA_MODULUS, &pFound), CKR_TEMPLATE_INCOMPLETE);
}

TEST(AttributeRules, KeyMaterialIsReadOnlyAndSecretWhereTheClassMakesIt) {
  // A type's change rule depends on the class. CKA_VALUE is free for a data object but fixed for a
  // certificate and a secret key. CKA_SENSITIVE may only be set to true, and CKA_EXTRACTABLE only
  // to false.
  EXPECT_EQ(ChangeRuleOf(CKO_DATA, CKA_VALUE), AttrChange::kFree) << "a data object's value may change";
  EXPECT_EQ(ChangeRuleOf(CKO_CERTIFICATE, CKA_VALUE), AttrChange::kNever);
  EXPECT_EQ(ChangeRuleOf(CKO_SECRET_KEY, CKA_VALUE), AttrChange::kNever);
  EXPECT_EQ(ChangeRuleOf(CKO_CERTIFICATE, CKA_SUBJECT), AttrChange::kNever);
  EXPECT_EQ(ChangeRuleOf(CKO_PRIVATE_KEY, CKA_SUBJECT), AttrChange::kFree);
  EXPECT_EQ(ChangeRuleOf(CKO_PRIVATE_KEY, CKA_SENSITIVE), AttrChange::kOnlyToTrue);
  EXPECT_EQ(ChangeRuleOf(CKO_SECRET_KEY, CKA_EXTRACTABLE), AttrChange::kOnlyToFalse);
  EXPECT_EQ(ChangeRuleOf(CKO_PUBLIC_KEY, CKA_LABEL), AttrChange::kFree);

  // Secrecy also depends on the class: a secret key's CKA_VALUE and an RSA prime are secret, while
  // a public key's value and a private key's modulus are not.
  EXPECT_TRUE(IsSecretAttribute(CKO_SECRET_KEY, CKA_VALUE));
  EXPECT_TRUE(IsSecretAttribute(CKO_PRIVATE_KEY, CKA_PRIME_1));
  EXPECT_FALSE(IsSecretAttribute(CKO_PUBLIC_KEY, CKA_VALUE));
  EXPECT_FALSE(IsSecretAttribute(CKO_DATA, CKA_VALUE));
  EXPECT_FALSE(IsSecretAttribute(CKO_PRIVATE_KEY, CKA_MODULUS));
}

}  // namespace
