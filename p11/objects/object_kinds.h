// The PKCS#11 objects the module builds, one row per (class, key type): the
// one place where the C++ class of an object is chosen, for an object read
// back from the token and for one the application creates.
#pragma once

#include <cstdint>
#include <memory>

#include <p11-kit/pkcs11.h>

class CObjectBase;
class CSecretKeyObj;

struct ObjectKind {
  CK_OBJECT_CLASS objectClass;
  CK_KEY_TYPE keyType;  // keys only
  const char* szName;   // the object's name in log lines
  // A new object of the kind, named, before InitObject.
  std::unique_ptr<CObjectBase> (*make)();
  // The kind's loader (LoadTokenObject) over an object make gave.
  CK_RV (*load)(CObjectBase& object, uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);
};

// The kind of a data object or a certificate (whatever keyType), or of a
// key of that class and type; null for one the module does not build.
const ObjectKind* FindObjectKind(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);

// Whether the class has a key type (its objects are keys).
bool IsKeyClass(CK_OBJECT_CLASS objectClass);

// A new secret key of a type the table holds, named as its kind, before
// InitObject; null for any other type.
std::unique_ptr<CSecretKeyObj> MakeSecretKey(CK_KEY_TYPE keyType);
