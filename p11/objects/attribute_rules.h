// What the object layer knows of each attribute type, as data: the shape of
// its value, how C_SetAttributeValue may change it on an existing object, and
// in which object classes its value is a secret. One table, read by the
// value checks, the change rules and whoever hands values to an application;
// a type the table does not name is a byte string that may change freely.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

// The shape of an attribute's value.
enum class AttrKind : uint8_t {
  kBytes,          // any length
  kBool,           // CK_BBOOL: 1 byte, 0 false, anything else true
  kULong,          // a CK_ULONG: 4 bytes little-endian on the token and in the object
  kDate,           // CK_DATE: 8 bytes
  kContainerName,  // text; on the token the file id of the container's record
};

// How C_SetAttributeValue may change an attribute of an existing object.
enum class AttrChange : uint8_t {
  kFree,
  kNever,        // CKR_ATTRIBUTE_READ_ONLY
  kOnlyToTrue,   // from true it cannot go back (CKA_SENSITIVE)
  kOnlyToFalse,  // from false it cannot go back (CKA_EXTRACTABLE)
};

// Object classes as bits, for the rules that hold in some classes only.
enum : uint8_t {
  CLASS_BIT_DATA = 1u << CKO_DATA,
  CLASS_BIT_CERTIFICATE = 1u << CKO_CERTIFICATE,
  CLASS_BIT_PUBLIC_KEY = 1u << CKO_PUBLIC_KEY,
  CLASS_BIT_PRIVATE_KEY = 1u << CKO_PRIVATE_KEY,
  CLASS_BIT_SECRET_KEY = 1u << CKO_SECRET_KEY,
  CLASS_BITS_KEYS = CLASS_BIT_PUBLIC_KEY | CLASS_BIT_PRIVATE_KEY | CLASS_BIT_SECRET_KEY,
  CLASS_BITS_ALL = CLASS_BIT_DATA | CLASS_BIT_CERTIFICATE | CLASS_BITS_KEYS,
};

struct AttributeRule {
  CK_ATTRIBUTE_TYPE type;
  AttrKind kind;
  AttrChange change;
  uint8_t ucChangeIn;  // classes in which `change` holds; kFree in the others
  uint8_t ucSecretIn;  // classes in which the value is secret
};

// The rule of a type; null for a type the table does not name.
const AttributeRule* FindAttributeRule(CK_ATTRIBUTE_TYPE type);
AttrKind AttributeKindOf(CK_ATTRIBUTE_TYPE type);
// The fixed size of a kind's value as held; 0 for the kinds of any length.
uint32_t FixedSizeOf(AttrKind kind);

// Whether a value may be given for the type at all: CKR_ATTRIBUTE_TYPE_INVALID
// for a type above 32 bits; CKR_ATTRIBUTE_VALUE_INVALID for a length above
// 32 bits, a null value with a length, or a non-empty value of the wrong
// size: a boolean not of 1 byte, a 32-bit-valued type not of 4 or 8 bytes
// (8 with a non-zero high half), a date not of 8. An empty value is always
// accepted: it empties the attribute.
CK_RV CheckAttributeValue(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength);

// The change rule of the type in an object of that class.
AttrChange ChangeRuleOf(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type);
// Whether the type holds a secret in an object of that class: an application
// never sees it while the key is sensitive or cannot be extracted.
bool IsSecretAttribute(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type);
