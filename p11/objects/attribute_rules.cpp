/*
 * Keeps one rule row per known attribute type and answers each lookup by a linear scan of those
 * rows. CheckAttributeValue uses only a row's kind. ChangeRuleOf uses the change rule, masked by
 * the object's class bit. IsSecretAttribute uses the secret mask. A type with no row is a byte
 * string that may change freely and is never secret. ClassBit turns a class into the bit the masks
 * hold, and classes past CKO_SECRET_KEY get no bit, so no class-limited rule applies to them.
 */
#include "p11/objects/attribute_rules.h"

#include <cstring>

#include "qvp11/pkcs11_vendor.h"

namespace {

// kAll in ucChangeIn makes a row's change rule hold in every class; kNone in ucSecretIn makes the
// value secret in no class.
constexpr uint8_t kAll = CLASS_BITS_ALL;
constexpr uint8_t kNone = 0;

// Unless a row says otherwise an attribute is a byte string, free to change
// and no secret. Key material never changes once a key exists; the private
// components and a secret or private key's value are its secrets.
constexpr AttributeRule kRules[] = {
    {CKA_CLASS, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_TOKEN, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_PRIVATE, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_MODIFIABLE, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_VALUE, AttrKind::kBytes, AttrChange::kNever, CLASS_BIT_CERTIFICATE | CLASS_BITS_KEYS,
     CLASS_BIT_PRIVATE_KEY | CLASS_BIT_SECRET_KEY},
    {CKA_CERTIFICATE_TYPE, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {0x85 /* CKA_ATTR_TYPES */, AttrKind::kULong, AttrChange::kFree, kNone, kNone},
    {CKA_KEY_TYPE, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_SUBJECT, AttrKind::kBytes, AttrChange::kNever, CLASS_BIT_CERTIFICATE, kNone},
    {CKA_SENSITIVE, AttrKind::kBool, AttrChange::kOnlyToTrue, CLASS_BIT_PRIVATE_KEY | CLASS_BIT_SECRET_KEY, kNone},
    {CKA_ENCRYPT, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_DECRYPT, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_WRAP, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_UNWRAP, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_SIGN, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_SIGN_RECOVER, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_VERIFY, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_VERIFY_RECOVER, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_DERIVE, AttrKind::kBool, AttrChange::kFree, kNone, kNone},
    {CKA_START_DATE, AttrKind::kDate, AttrChange::kFree, kNone, kNone},
    {CKA_END_DATE, AttrKind::kDate, AttrChange::kFree, kNone, kNone},
    {CKA_MODULUS, AttrKind::kBytes, AttrChange::kNever, kAll, kNone},
    {CKA_MODULUS_BITS, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_PUBLIC_EXPONENT, AttrKind::kBytes, AttrChange::kNever, kAll, kNone},
    {CKA_PRIVATE_EXPONENT, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_PRIME_1, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_PRIME_2, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_EXPONENT_1, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_EXPONENT_2, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_COEFFICIENT, AttrKind::kBytes, AttrChange::kNever, kAll, CLASS_BIT_PRIVATE_KEY},
    {CKA_PRIME, AttrKind::kBytes, AttrChange::kNever, kAll, kNone},
    {CKA_SUBPRIME, AttrKind::kBytes, AttrChange::kNever, kAll, kNone},
    {CKA_BASE, AttrKind::kBytes, AttrChange::kNever, kAll, kNone},
    {CKA_PRIME_BITS, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_SUB_PRIME_BITS, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_VALUE_BITS, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_VALUE_LEN, AttrKind::kULong, AttrChange::kNever, kAll, kNone},
    {CKA_EXTRACTABLE, AttrKind::kBool, AttrChange::kOnlyToFalse, CLASS_BIT_PRIVATE_KEY | CLASS_BIT_SECRET_KEY,
     kNone},
    {CKA_LOCAL, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_NEVER_EXTRACTABLE, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_ALWAYS_SENSITIVE, AttrKind::kBool, AttrChange::kNever, kAll, kNone},
    {CKA_CONTAINER_NAME, AttrKind::kContainerName, AttrChange::kNever, kAll, kNone},
};

// CKO_PRIVATE_KEY (3) gives 1 << 3, 0x08, the same bit as CLASS_BIT_PRIVATE_KEY. The range check
// keeps the shift at 4 or below so the result fits in a byte; any vendor class gets 0.
uint8_t ClassBit(CK_OBJECT_CLASS objectClass) {
  return objectClass <= CKO_SECRET_KEY ? static_cast<uint8_t>(1u << objectClass) : 0;
}

}  // namespace

// Returns the first row with the type; a type with no row gives null.
const AttributeRule* FindAttributeRule(CK_ATTRIBUTE_TYPE type) {
  for (const AttributeRule& rule : kRules)
    if (rule.type == type) return &rule;
  return nullptr;
}

AttrKind AttributeKindOf(CK_ATTRIBUTE_TYPE type) {
  const AttributeRule* pRule = FindAttributeRule(type);
  return pRule != nullptr ? pRule->kind : AttrKind::kBytes;
}

// A kULong is held in 4 bytes even when it is given in 8. kBytes and kContainerName have no fixed
// size and give 0.
uint32_t FixedSizeOf(AttrKind kind) {
  switch (kind) {
    case AttrKind::kBool: return 1;
    case AttrKind::kULong: return 4;
    case AttrKind::kDate: return 8;
    default: return 0;
  }
}

// The checks run in this order: the type's width, then the length's width and a null value, then
// the empty case, which comes before any kind lookup. So an empty value passes for every type,
// booleans included.
CK_RV CheckAttributeValue(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  if (type > 0xFFFFFFFFu) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (ulLength > 0xFFFFFFFFu || (pValue == nullptr && ulLength != 0)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (ulLength == 0) return CKR_OK;
  const AttrKind kind = AttributeKindOf(type);
  switch (kind) {
    case AttrKind::kULong: {
      if (ulLength == 4) return CKR_OK;
      if (ulLength != 8) return CKR_ATTRIBUTE_VALUE_INVALID;
      // An 8-byte CK_ULONG is read whole in host order: 5 passes, while 0x100000000 fails on its
      // high half.
      uint64_t value;
      std::memcpy(&value, pValue, sizeof value);
      return value >> 32 == 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    case AttrKind::kBool:
    // Only booleans and dates reach this size test: a 2-byte boolean fails, an 8-byte date passes.
    case AttrKind::kDate: return ulLength == FixedSizeOf(kind) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    // kBytes and kContainerName accept any non-empty length.
    default: return CKR_OK;
  }
}

AttrChange ChangeRuleOf(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
  const AttributeRule* pRule = FindAttributeRule(type);
  // CKA_SENSITIVE is kOnlyToTrue in a private key, whose bit is in its ucChangeIn, but kFree in a
  // certificate, whose bit is not. CKA_VALUE is kNever in certificates and keys and kFree in data
  // objects. The 0x85 row has no class bits, so it is kFree in every class.
  if (pRule == nullptr || (pRule->ucChangeIn & ClassBit(objectClass)) == 0) return AttrChange::kFree;
  return pRule->change;
}

bool IsSecretAttribute(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
  const AttributeRule* pRule = FindAttributeRule(type);
  // CKA_VALUE is secret in private and secret keys but not in certificates or public keys;
  // CKA_PRIVATE_EXPONENT is secret only in private keys.
  return pRule != nullptr && (pRule->ucSecretIn & ClassBit(objectClass)) != 0;
}
