/*
 * Builds every object template at compile time and hands out pointers to them by object class, key
 * type and file-system version. Helper functions each make one row, with the stored length its
 * value kind needs. Builder functions add a class's rows in file order into a fixed-size Rows
 * array, and Complete stops the build for any table whose row count differs from its size. Of
 * wraps a finished table as an ObjectTemplate that points into the table's static storage.
 * ByLayout maps a version to one of three tables, logging and giving null for any other version.
 * DSA and DH keys have one table that serves every version.
 */
#include "p11/objects/attribute_templates.h"

#include <array>
#include <cstddef>

#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

// The tag on every error logged here.
const char* const kTag = "P11_IN";

// Defaults: booleans as one byte, 32-bit values as 4 bytes little-endian.
constexpr uint8_t kFalse[] = {0};
constexpr uint8_t kTrue[] = {1};
constexpr uint8_t kZero[] = {0, 0, 0, 0};  // CKO_DATA, CKK_RSA, CKC_X_509
// Class defaults, each the class's CKO value in 4-byte little-endian form: kClassCertificate reads
// back as 1, as a ULong row holds it.
constexpr uint8_t kClassCertificate[] = {1, 0, 0, 0};
constexpr uint8_t kClassPublicKey[] = {2, 0, 0, 0};
constexpr uint8_t kClassPrivateKey[] = {3, 0, 0, 0};
constexpr uint8_t kClassSecretKey[] = {4, 0, 0, 0};
// Key type defaults, in the same 4-byte little-endian form as the class defaults.
constexpr uint8_t kKeyDsa[] = {1, 0, 0, 0};
constexpr uint8_t kKeyDh[] = {2, 0, 0, 0};
constexpr uint8_t kKeyGeneric[] = {0x10, 0, 0, 0};
constexpr uint8_t kKeyRc2[] = {0x11, 0, 0, 0};
constexpr uint8_t kKeyRc4[] = {0x12, 0, 0, 0};
constexpr uint8_t kKeyDes[] = {0x13, 0, 0, 0};
constexpr uint8_t kKeyDes2[] = {0x14, 0, 0, 0};
constexpr uint8_t kKeyDes3[] = {0x15, 0, 0, 0};
constexpr uint8_t kKeySsf33[] = {0x21, 0, 0, 0x80};
constexpr uint8_t kKeyScb2[] = {0x28, 0, 0, 0x80};
// Unlike the ULong defaults, the exponent is a big-endian byte string: 0x01, 0x00, 0x01 is 65537.
constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// Every Bool row is given a one-byte default, so no boolean attribute starts empty.
constexpr OBJ_ATTR_TEMPLATE Bool(uint8_t ucPart, CK_ATTRIBUTE_TYPE type, const uint8_t* pDefault) {
  return {1, ucPart, static_cast<uint32_t>(type), pDefault, 1};
}
// The value is stored in 4 bytes either way. Without a default the attribute starts empty, as
// CKA_VALUE_LEN and CKA_MODULUS_BITS do.
constexpr OBJ_ATTR_TEMPLATE ULong(uint8_t ucPart, CK_ATTRIBUTE_TYPE type, const uint8_t* pDefault = nullptr) {
  return {4, ucPart, static_cast<uint32_t>(type), pDefault, pDefault != nullptr ? 4u : 0u};
}
// Dates are stored in 8 bytes and start empty.
constexpr OBJ_ATTR_TEMPLATE Date(uint8_t ucPart, CK_ATTRIBUTE_TYPE type) {
  return {8, ucPart, static_cast<uint32_t>(type), nullptr, 0};
}
// Variable-length rows start empty; the public exponent row is made by Exponent instead.
constexpr OBJ_ATTR_TEMPLATE Var(uint8_t ucPart, CK_ATTRIBUTE_TYPE type) {
  return {OBJ_ATTR_VARIABLE, ucPart, static_cast<uint32_t>(type), nullptr, 0};
}
// The RSA public exponent starts as the 3-byte value 65537.
constexpr OBJ_ATTR_TEMPLATE Exponent(uint8_t ucPart) {
  return {OBJ_ATTR_VARIABLE, ucPart, CKA_PUBLIC_EXPONENT, kExponent65537, sizeof kExponent65537};
}

// Rows are added in order; the size of each table is checked where it is made.
template <size_t N>
struct Rows {
  // count is the number of rows added so far, and Add writes the next row at that index.
  std::array<OBJ_ATTR_TEMPLATE, N> rows{};
  size_t count = 0;
  constexpr void Add(const OBJ_ATTR_TEMPLATE& row) { rows[count++] = row; }
};

// tp: the part of CKA_TOKEN and CKA_PRIVATE.
constexpr Rows<12> Certificate(uint8_t tp) {
  // Parts run 0, tp, tp, 1, 1, then 2. With tp 1 that is 0,1,1,1,1,2; with tp 0 it is 0,0,0,1,1,2.
  // Either way there are three part files.
  Rows<12> r;
  r.Add(ULong(0, CKA_CLASS, kClassCertificate));
  r.Add(Bool(tp, CKA_TOKEN, kFalse));
  r.Add(Bool(tp, CKA_PRIVATE, kFalse));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_CERTIFICATE_TYPE, kZero));
  r.Add(Var(2, CKA_SUBJECT));
  r.Add(Var(2, CKA_ID));
  r.Add(Var(2, CKA_ISSUER));
  r.Add(Var(2, CKA_SERIAL_NUMBER));
  r.Add(Var(2, CKA_VALUE));
  r.Add(Var(2, CKA_CONTAINER_NAME));
  return r;
}

// Only the data object starts with CKA_MODIFIABLE false; every other table here starts it true. It
// has three parts, as a certificate does.
constexpr Rows<7> Data(uint8_t tp) {
  Rows<7> r;
  r.Add(ULong(0, CKA_CLASS, kZero));
  r.Add(Bool(tp, CKA_TOKEN, kFalse));
  r.Add(Bool(tp, CKA_PRIVATE, kFalse));
  r.Add(Bool(1, CKA_MODIFIABLE, kFalse));
  r.Add(Var(1, CKA_LABEL));
  r.Add(Var(2, CKA_APPLICATION));
  r.Add(Var(2, CKA_VALUE));
  return r;
}

// Holds what differs between secret key types. These are the key type default and the part of
// CKA_NEVER_EXTRACTABLE, which is 3 or 4 so the parts stay ascending between the part-3 rows and
// the part-4 value. The rest are the defaults of CKA_DERIVE, CKA_ENCRYPT and CKA_DECRYPT.
struct SecretKeyCells {
  const uint8_t* pKeyType;
  uint8_t ucNeverExtractablePart;
  const uint8_t* pDerive;
  const uint8_t* pEncrypt;
  const uint8_t* pDecrypt;
};

constexpr Rows<23> SecretKey(uint8_t tp, const SecretKeyCells& c) {
  // Parts run 0, tp, 1, 2, 3, then 4 for the value and its length. With ucNeverExtractablePart 4,
  // that row joins the value in part 4. Either way there are five part files.
  Rows<23> r;
  r.Add(ULong(0, CKA_CLASS, kClassSecretKey));
  r.Add(Bool(tp, CKA_TOKEN, kFalse));
  r.Add(Bool(tp, CKA_PRIVATE, kTrue));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, c.pKeyType));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, c.pDerive));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Bool(3, CKA_SENSITIVE, kFalse));
  r.Add(Bool(3, CKA_ENCRYPT, c.pEncrypt));
  r.Add(Bool(3, CKA_DECRYPT, c.pDecrypt));
  r.Add(Bool(3, CKA_SIGN, kFalse));
  r.Add(Bool(3, CKA_VERIFY, kFalse));
  r.Add(Bool(3, CKA_WRAP, kFalse));
  r.Add(Bool(3, CKA_UNWRAP, kFalse));
  r.Add(Bool(3, CKA_EXTRACTABLE, kTrue));
  r.Add(Bool(3, CKA_ALWAYS_SENSITIVE, kFalse));
  r.Add(Bool(c.ucNeverExtractablePart, CKA_NEVER_EXTRACTABLE, kFalse));
  r.Add(Var(4, CKA_VALUE));
  r.Add(ULong(4, CKA_VALUE_LEN));
  return r;
}

// The first 22 rows of every RSA private key template.
template <size_t N>
constexpr Rows<N> RsaPrivateHead(uint8_t tp) {
  // N is the full size of the table the caller goes on to fill, 29 or 23, so the head adds 22 rows
  // and leaves room for the rest.
  Rows<N> r;
  r.Add(ULong(0, CKA_CLASS, kClassPrivateKey));
  r.Add(Bool(tp, CKA_TOKEN, kFalse));
  r.Add(Bool(tp, CKA_PRIVATE, kTrue));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kZero));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, kFalse));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_SENSITIVE, kTrue));
  r.Add(Bool(3, CKA_DECRYPT, kTrue));
  r.Add(Bool(3, CKA_SIGN, kTrue));
  r.Add(Bool(3, CKA_SIGN_RECOVER, kTrue));
  r.Add(Bool(3, CKA_UNWRAP, kTrue));
  r.Add(Bool(3, CKA_EXTRACTABLE, kFalse));
  r.Add(Bool(3, CKA_ALWAYS_SENSITIVE, kTrue));
  r.Add(Bool(3, CKA_NEVER_EXTRACTABLE, kTrue));
  r.Add(Var(4, CKA_MODULUS));
  r.Add(Exponent(4));
  return r;
}

constexpr Rows<29> RsaPrivate(uint8_t tp) {
  // The 22 head rows, then the six private components and the container name, make 29.
  Rows<29> r = RsaPrivateHead<29>(tp);
  r.Add(Var(4, CKA_PRIVATE_EXPONENT));
  r.Add(Var(4, CKA_PRIME_1));
  r.Add(Var(4, CKA_PRIME_2));
  r.Add(Var(4, CKA_EXPONENT_1));
  r.Add(Var(4, CKA_EXPONENT_2));
  r.Add(Var(4, CKA_COEFFICIENT));
  r.Add(Var(4, CKA_CONTAINER_NAME));
  return r;
}

constexpr Rows<23> RsaPrivateWithoutComponents() {
  // This uses the same head with CKA_TOKEN and CKA_PRIVATE in part 0, followed only by the
  // container name. The table has no rows for the private exponent, primes, exponents or
  // coefficient.
  Rows<23> r = RsaPrivateHead<23>(0);
  r.Add(Var(4, CKA_CONTAINER_NAME));
  return r;
}

constexpr Rows<20> RsaPublic(uint8_t tp) {
  Rows<20> r;
  r.Add(ULong(0, CKA_CLASS, kClassPublicKey));
  r.Add(Bool(tp, CKA_TOKEN, kFalse));
  r.Add(Bool(tp, CKA_PRIVATE, kFalse));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kZero));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, kFalse));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_ENCRYPT, kTrue));
  r.Add(Bool(3, CKA_VERIFY, kTrue));
  r.Add(Bool(3, CKA_VERIFY_RECOVER, kFalse));
  r.Add(Bool(3, CKA_WRAP, kTrue));
  r.Add(Var(4, CKA_MODULUS));
  // CKA_MODULUS_BITS starts empty although it is stored in 4 bytes.
  r.Add(ULong(4, CKA_MODULUS_BITS));
  r.Add(Exponent(4));
  r.Add(Var(4, CKA_CONTAINER_NAME));
  return r;
}

constexpr Rows<24> DsaPrivate() {
  // One layout serves all versions: CKA_TOKEN and CKA_PRIVATE sit in part 0, and the table has no
  // container name row.
  Rows<24> r;
  r.Add(ULong(0, CKA_CLASS, kClassPrivateKey));
  r.Add(Bool(0, CKA_TOKEN, kFalse));
  r.Add(Bool(0, CKA_PRIVATE, kTrue));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kKeyDsa));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, kFalse));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_SENSITIVE, kTrue));
  r.Add(Bool(3, CKA_DECRYPT, kTrue));
  r.Add(Bool(3, CKA_SIGN, kTrue));
  r.Add(Bool(3, CKA_SIGN_RECOVER, kTrue));
  r.Add(Bool(3, CKA_UNWRAP, kTrue));
  r.Add(Bool(3, CKA_EXTRACTABLE, kFalse));
  r.Add(Bool(3, CKA_ALWAYS_SENSITIVE, kTrue));
  r.Add(Bool(3, CKA_NEVER_EXTRACTABLE, kTrue));
  r.Add(Var(4, CKA_PRIME));
  r.Add(Var(4, CKA_SUBPRIME));
  r.Add(Var(4, CKA_BASE));
  r.Add(Var(4, CKA_VALUE));
  return r;
}

constexpr Rows<20> DsaPublic() {
  Rows<20> r;
  r.Add(ULong(0, CKA_CLASS, kClassPublicKey));
  r.Add(Bool(0, CKA_TOKEN, kFalse));
  r.Add(Bool(0, CKA_PRIVATE, kFalse));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kKeyDsa));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, kFalse));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_ENCRYPT, kTrue));
  r.Add(Bool(3, CKA_VERIFY, kTrue));
  r.Add(Bool(3, CKA_VERIFY_RECOVER, kFalse));
  r.Add(Bool(3, CKA_WRAP, kTrue));
  r.Add(Var(4, CKA_PRIME));
  r.Add(Var(4, CKA_SUBPRIME));
  r.Add(Var(4, CKA_BASE));
  r.Add(Var(4, CKA_VALUE));
  return r;
}

constexpr Rows<24> DhPrivate() {
  Rows<24> r;
  r.Add(ULong(0, CKA_CLASS, kClassPrivateKey));
  r.Add(Bool(0, CKA_TOKEN, kFalse));
  r.Add(Bool(0, CKA_PRIVATE, kTrue));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kKeyDh));
  // CKA_DERIVE stands before CKA_ID here, unlike the other key tables. Rows keep their stored
  // order, so this position holds.
  r.Add(Bool(2, CKA_DERIVE, kTrue));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_SENSITIVE, kFalse));
  r.Add(Bool(3, CKA_DECRYPT, kTrue));
  r.Add(Bool(3, CKA_SIGN, kTrue));
  r.Add(Bool(3, CKA_SIGN_RECOVER, kTrue));
  r.Add(Bool(3, CKA_UNWRAP, kFalse));
  r.Add(Bool(3, CKA_EXTRACTABLE, kTrue));
  r.Add(Bool(3, CKA_ALWAYS_SENSITIVE, kTrue));
  r.Add(Bool(3, CKA_NEVER_EXTRACTABLE, kTrue));
  r.Add(Var(4, CKA_PRIME));
  r.Add(Var(4, CKA_BASE));
  r.Add(Var(4, CKA_VALUE));
  r.Add(ULong(4, CKA_VALUE_BITS));
  return r;
}

constexpr Rows<21> DhPublic() {
  Rows<21> r;
  r.Add(ULong(0, CKA_CLASS, kClassPublicKey));
  r.Add(Bool(0, CKA_TOKEN, kFalse));
  r.Add(Bool(0, CKA_PRIVATE, kFalse));
  r.Add(Bool(1, CKA_MODIFIABLE, kTrue));
  r.Add(Var(1, CKA_LABEL));
  r.Add(ULong(2, CKA_KEY_TYPE, kKeyDh));
  r.Add(Var(2, CKA_ID));
  r.Add(Date(2, CKA_START_DATE));
  r.Add(Date(2, CKA_END_DATE));
  r.Add(Bool(2, CKA_DERIVE, kTrue));
  r.Add(Bool(2, CKA_LOCAL, kFalse));
  // The public DH key carries CKA_SENSITIVE in part 2 and CKA_EXTRACTABLE in part 3, rows that the
  // RSA and DSA public key tables lack.
  r.Add(Bool(2, CKA_SENSITIVE, kFalse));
  r.Add(Var(3, CKA_SUBJECT));
  r.Add(Bool(3, CKA_ENCRYPT, kTrue));
  r.Add(Bool(3, CKA_VERIFY, kTrue));
  r.Add(Bool(3, CKA_VERIFY_RECOVER, kFalse));
  r.Add(Bool(3, CKA_EXTRACTABLE, kTrue));
  r.Add(Bool(3, CKA_WRAP, kFalse));
  r.Add(Var(4, CKA_PRIME));
  r.Add(Var(4, CKA_BASE));
  r.Add(Var(4, CKA_VALUE));
  return r;
}

// A table is complete when every row was added.
template <size_t N>
constexpr Rows<N> Complete(const Rows<N>& rows) {
  // Each use is a constexpr initializer, so reaching the throw stops the build: a Certificate
  // builder that added 11 of its 12 rows would not compile.
  return rows.count == N ? rows : throw "a template table lacks rows";
}

// Part 1 holds CKA_TOKEN and CKA_PRIVATE on 0x02020354, part 0 elsewhere.
constexpr uint8_t kOldLayout = 1;
// The value is the part number the builders give CKA_TOKEN and CKA_PRIVATE.
constexpr uint8_t kNewLayout = 0;

// Each table is built once per layout and checked by Complete.
constexpr auto kCertOld = Complete(Certificate(kOldLayout));
constexpr auto kCertNew = Complete(Certificate(kNewLayout));
constexpr auto kDataOld = Complete(Data(kOldLayout));
constexpr auto kDataNew = Complete(Data(kNewLayout));

// DES2 and DES3 keep CKA_NEVER_EXTRACTABLE in part 4, the other types in part 3. Every type here
// but the generic key defaults to encrypt and decrypt, not derive.
constexpr SecretKeyCells kDesCells = {kKeyDes, 3, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kDes2Cells = {kKeyDes2, 4, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kDes3Cells = {kKeyDes3, 4, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kRc2Cells = {kKeyRc2, 3, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kRc4Cells = {kKeyRc4, 3, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kScb2Cells = {kKeyScb2, 3, kFalse, kTrue, kTrue};
constexpr SecretKeyCells kSsf33Cells = {kKeySsf33, 3, kFalse, kTrue, kTrue};
// The generic secret key derives by default, except on 0x02030001 where it
// encrypts and decrypts instead.
constexpr SecretKeyCells kGenericCells = {kKeyGeneric, 3, kTrue, kFalse, kFalse};
// Used only for the 3.1 layout.
constexpr SecretKeyCells kGeneric31Cells = {kKeyGeneric, 3, kFalse, kTrue, kTrue};

constexpr auto kDesOld = Complete(SecretKey(kOldLayout, kDesCells));
constexpr auto kDesNew = Complete(SecretKey(kNewLayout, kDesCells));
constexpr auto kDes2Old = Complete(SecretKey(kOldLayout, kDes2Cells));
constexpr auto kDes2New = Complete(SecretKey(kNewLayout, kDes2Cells));
constexpr auto kDes3Old = Complete(SecretKey(kOldLayout, kDes3Cells));
constexpr auto kDes3New = Complete(SecretKey(kNewLayout, kDes3Cells));
constexpr auto kRc2Old = Complete(SecretKey(kOldLayout, kRc2Cells));
constexpr auto kRc2New = Complete(SecretKey(kNewLayout, kRc2Cells));
constexpr auto kRc4Old = Complete(SecretKey(kOldLayout, kRc4Cells));
constexpr auto kRc4New = Complete(SecretKey(kNewLayout, kRc4Cells));
// SCB2 and SSF33 exist only in the new layout; SecretKeyTemplate refuses them on 2.2.
constexpr auto kScb2New = Complete(SecretKey(kNewLayout, kScb2Cells));
constexpr auto kSsf33New = Complete(SecretKey(kNewLayout, kSsf33Cells));
constexpr auto kGenericOld = Complete(SecretKey(kOldLayout, kGenericCells));
constexpr auto kGeneric31 = Complete(SecretKey(kNewLayout, kGeneric31Cells));
constexpr auto kGeneric32 = Complete(SecretKey(kNewLayout, kGenericCells));

constexpr auto kRsaPrivateOld = Complete(RsaPrivate(kOldLayout));
// RSA private keys have three tables. The 2.2 and 3.2 tables differ only in the part of CKA_TOKEN
// and CKA_PRIVATE, while the 3.1 table lacks the private components.
constexpr auto kRsaPrivate31 = Complete(RsaPrivateWithoutComponents());
constexpr auto kRsaPrivate32 = Complete(RsaPrivate(kNewLayout));
constexpr auto kRsaPublicOld = Complete(RsaPublic(kOldLayout));
constexpr auto kRsaPublicNew = Complete(RsaPublic(kNewLayout));

constexpr auto kDsaPrivate = Complete(DsaPrivate());
constexpr auto kDsaPublic = Complete(DsaPublic());
constexpr auto kDhPrivate = Complete(DhPrivate());
constexpr auto kDhPublic = Complete(DhPublic());

template <size_t N>
constexpr ObjectTemplate Of(const Rows<N>& rows) {
  // The pointer goes into a namespace-scope constexpr table of static storage duration, so it
  // holds for the life of the program.
  return {rows.rows.data(), static_cast<uint32_t>(N)};
}

// Versions 3.1 and 3.2 share the V3 table wherever their rows agree. Only the generic secret key
// and the RSA private key have a separate table for each version.
constexpr ObjectTemplate kCertificateV22 = Of(kCertOld);
constexpr ObjectTemplate kCertificateV3 = Of(kCertNew);
constexpr ObjectTemplate kDataV22 = Of(kDataOld);
constexpr ObjectTemplate kDataV3 = Of(kDataNew);
constexpr ObjectTemplate kDesV22 = Of(kDesOld);
constexpr ObjectTemplate kDesV3 = Of(kDesNew);
constexpr ObjectTemplate kDes2V22 = Of(kDes2Old);
constexpr ObjectTemplate kDes2V3 = Of(kDes2New);
constexpr ObjectTemplate kDes3V22 = Of(kDes3Old);
constexpr ObjectTemplate kDes3V3 = Of(kDes3New);
constexpr ObjectTemplate kRc2V22 = Of(kRc2Old);
constexpr ObjectTemplate kRc2V3 = Of(kRc2New);
constexpr ObjectTemplate kRc4V22 = Of(kRc4Old);
constexpr ObjectTemplate kRc4V3 = Of(kRc4New);
constexpr ObjectTemplate kScb2V3 = Of(kScb2New);
constexpr ObjectTemplate kSsf33V3 = Of(kSsf33New);
constexpr ObjectTemplate kGenericV22 = Of(kGenericOld);
constexpr ObjectTemplate kGenericV31 = Of(kGeneric31);
constexpr ObjectTemplate kGenericV32 = Of(kGeneric32);
constexpr ObjectTemplate kRsaPrivateV22 = Of(kRsaPrivateOld);
constexpr ObjectTemplate kRsaPrivateV31 = Of(kRsaPrivate31);
constexpr ObjectTemplate kRsaPrivateV32 = Of(kRsaPrivate32);
constexpr ObjectTemplate kRsaPublicV22 = Of(kRsaPublicOld);
constexpr ObjectTemplate kRsaPublicV3 = Of(kRsaPublicNew);
constexpr ObjectTemplate kDsaPrivateAll = Of(kDsaPrivate);
constexpr ObjectTemplate kDsaPublicAll = Of(kDsaPublic);
constexpr ObjectTemplate kDhPrivateAll = Of(kDhPrivate);
constexpr ObjectTemplate kDhPublicAll = Of(kDhPublic);

// Which of the three known layouts a version has; kNone for any other.
enum class Layout { kNone, kV22, kV31, kV32 };

// Only the three FAT8 version constants map to a layout; any other value gives kNone.
Layout LayoutOf(uint32_t ulFSType) {
  switch (ulFSType) {
    case FAT8_VERSION_2_2: return Layout::kV22;
    case FAT8_VERSION_3_1: return Layout::kV31;
    case FAT8_VERSION_3_2: return Layout::kV32;
    default: return Layout::kNone;
  }
}

// One template per known layout; null, logged, for any other version.
const ObjectTemplate* ByLayout(uint32_t ulFSType, const ObjectTemplate& v22, const ObjectTemplate& v31,
                               const ObjectTemplate& v32) {
  // kNone falls to the default case, which logs and gives null. So every getter below that goes
  // through here gives null for an unknown version.
  switch (LayoutOf(ulFSType)) {
    case Layout::kV22: return &v22;
    case Layout::kV31: return &v31;
    case Layout::kV32: return &v32;
    default: MsgLogError(kTag, "unknown file system type!"); return nullptr;
  }
}

}  // namespace

// Counts part changes between neighbouring rows: a certificate's parts 0,1,1,1,1,2 give two
// changes, so three parts. Rows of one part have to stand together, since a part that came back
// later would be counted again.
uint32_t PartCountOf(const ObjectTemplate& objectTemplate) {
  // Without this check, an empty template would count one part.
  if (objectTemplate.ulCount == 0) return 0;
  uint32_t ulParts = 1;
  for (uint32_t i = 1; i < objectTemplate.ulCount; ++i)
    if (objectTemplate.pRows[i].ucPart != objectTemplate.pRows[i - 1].ucPart) ++ulParts;
  return ulParts;
}

const ObjectTemplate* CertificateTemplate(uint32_t ulFSType) {
  return ByLayout(ulFSType, kCertificateV22, kCertificateV3, kCertificateV3);
}

const ObjectTemplate* DataObjectTemplate(uint32_t ulFSType) {
  return ByLayout(ulFSType, kDataV22, kDataV3, kDataV3);
}

// Each secret key type has its own table per layout. An unknown type logs its value and gives
// null.
const ObjectTemplate* SecretKeyTemplate(CK_KEY_TYPE keyType, uint32_t ulFSType) {
  switch (keyType) {
    case CKK_DES: return ByLayout(ulFSType, kDesV22, kDesV3, kDesV3);
    case CKK_DES2: return ByLayout(ulFSType, kDes2V22, kDes2V3, kDes2V3);
    case CKK_DES3: return ByLayout(ulFSType, kDes3V22, kDes3V3, kDes3V3);
    case CKK_RC2: return ByLayout(ulFSType, kRc2V22, kRc2V3, kRc2V3);
    case CKK_RC4: return ByLayout(ulFSType, kRc4V22, kRc4V3, kRc4V3);
    case CKK_GENERIC_SECRET: return ByLayout(ulFSType, kGenericV22, kGenericV31, kGenericV32);
    case CKK_SCB2:
    case CKK_SSF33:
      // SCB2 and SSF33 have no 2.2 table, so on that version they are refused with their own log
      // line.
      if (LayoutOf(ulFSType) == Layout::kV22) {
        MsgLogError(kTag, keyType == CKK_SCB2 ? "Okyra7100 Token can not support SCB2!"
                                              : "Okyra7100 Token can not support SSF33!");
        return nullptr;
      }
      // Passing the single V3 table in all three slots keeps ByLayout's log and null for an
      // unknown version.
      return keyType == CKK_SCB2 ? ByLayout(ulFSType, kScb2V3, kScb2V3, kScb2V3)
                                 : ByLayout(ulFSType, kSsf33V3, kSsf33V3, kSsf33V3);
    default: MsgLogError(kTag, "unknown secret key type 0x%lX!", keyType); return nullptr;
  }
}

const ObjectTemplate* RsaKeyTemplate(bool bPrivate, uint32_t ulFSType) {
  // A private RSA key picks one of three tables, a public one one of two.
  if (bPrivate) return ByLayout(ulFSType, kRsaPrivateV22, kRsaPrivateV31, kRsaPrivateV32);
  return ByLayout(ulFSType, kRsaPublicV22, kRsaPublicV3, kRsaPublicV3);
}

// DSA and DH take no version: one table each serves every layout, so these never give null.
const ObjectTemplate* DsaKeyTemplate(bool bPrivate) { return bPrivate ? &kDsaPrivateAll : &kDsaPublicAll; }

const ObjectTemplate* DhKeyTemplate(bool bPrivate) { return bPrivate ? &kDhPrivateAll : &kDhPublicAll; }
