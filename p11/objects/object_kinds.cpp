/*
 * Holds the table that maps a PKCS#11 class and key type to the C++ class that builds and loads
 * it. Kind makes each row by instantiating Make and Load for that class, so the row stores plain
 * function pointers. FindObjectKind scans the rows in order, and MakeSecretKey builds a secret key
 * through the same table.
 */
#include "p11/objects/object_kinds.h"

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_cipher_keys.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

// Builds T with the template arguments as constructor arguments, such as the bool the RSA and DSA
// rows pass, which is true in their private-key rows. It then names the object szName.
template <typename T, const char* szName, auto... arguments>
std::unique_ptr<CObjectBase> Make() {
  auto object = std::make_unique<T>(arguments...);
  object->SetObjName(szName);
  return object;
}

// Casts down to T to reach its own LoadTokenObject. This holds only for an object built by the
// same row's make.
template <typename T>
CK_RV Load(CObjectBase& object, uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  return static_cast<T&>(object).LoadTokenObject(ucIndexFileId, pContents, ulLength);
}

template <typename T, const char* szName, auto... arguments>
constexpr ObjectKind Kind(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
  return {objectClass, keyType, szName, Make<T, szName, arguments...>, Load<T>};
}

// These are arrays rather than literals because a string literal cannot be a template argument.
constexpr char kData[] = "Data";
constexpr char kCert[] = "Cert";
constexpr char kRSAPublic[] = "RSA PubKey";
constexpr char kRSAPrivate[] = "RSA PriKey";
constexpr char kDSAPublic[] = "DSA PubKey";
constexpr char kDSAPrivate[] = "DSA PriKey";
constexpr char kRC2[] = "RC2";
constexpr char kRC4[] = "RC4";
constexpr char kDES[] = "DES";
constexpr char k2DES[] = "2DES";
constexpr char k3DES[] = "3DES";
constexpr char kSSF33[] = "SSF33";
constexpr char kSCB2[] = "SCB2";

const ObjectKind kKinds[] = {
    Kind<CDataObject, kData>(CKO_DATA, 0),
    Kind<CCertObject, kCert>(CKO_CERTIFICATE, 0),
    Kind<CRSAKeyObj, kRSAPublic, false>(CKO_PUBLIC_KEY, CKK_RSA),
    Kind<CRSAKeyObj, kRSAPrivate, true>(CKO_PRIVATE_KEY, CKK_RSA),
    Kind<CDSAKeyObj, kDSAPublic, false>(CKO_PUBLIC_KEY, CKK_DSA),
    Kind<CDSAKeyObj, kDSAPrivate, true>(CKO_PRIVATE_KEY, CKK_DSA),
    Kind<CRC2KeyObj, kRC2>(CKO_SECRET_KEY, CKK_RC2),
    Kind<CRC4KeyObj, kRC4>(CKO_SECRET_KEY, CKK_RC4),
    Kind<CDESKeyObj, kDES>(CKO_SECRET_KEY, CKK_DES),
    Kind<C2DESKeyObj, k2DES>(CKO_SECRET_KEY, CKK_DES2),
    Kind<C3DESKeyObj, k3DES>(CKO_SECRET_KEY, CKK_DES3),
    Kind<CSSF33KeyObj, kSSF33>(CKO_SECRET_KEY, CKK_SSF33),
    Kind<CSCB2KeyObj, kSCB2>(CKO_SECRET_KEY, CKK_SCB2),
};

}  // namespace

bool IsKeyClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

const ObjectKind* FindObjectKind(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
  const bool bKey = IsKeyClass(objectClass);
  for (const ObjectKind& kind : kKinds)
    if (kind.objectClass == objectClass && (!bKey || kind.keyType == keyType)) return &kind;
  return nullptr;
}

std::unique_ptr<CSecretKeyObj> MakeSecretKey(CK_KEY_TYPE keyType) {
  const ObjectKind* pKind = FindObjectKind(CKO_SECRET_KEY, keyType);
  if (pKind == nullptr) return nullptr;
  // Every secret-key row of the table makes a CSecretKeyObj.
  return std::unique_ptr<CSecretKeyObj>(static_cast<CSecretKeyObj*>(pKind->make().release()));
}
