/*
 * Builds text descriptions of token objects by asking C_GetAttributeValue for each attribute type,
 * and can do so from a forked child that starts the module on its own. DescribeAttribute makes one
 * line per type and DescribeObject joins them. DescribeTokenObjects keys each object by its class
 * and label. FreshDescriptions has a child write these descriptions to a temporary file, which the
 * parent parses back into the same map.
 */
#include "p11/api/tests/object_descriptions.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

namespace {

// Types are asked in this order, so every description lists its attributes in it and two
// descriptions compare line by line.
const CK_ATTRIBUTE_TYPE kEveryType[] = {
    CKA_CLASS,           CKA_TOKEN,          CKA_PRIVATE,          CKA_LABEL,           CKA_APPLICATION,
    CKA_VALUE,           CKA_OBJECT_ID,      CKA_CERTIFICATE_TYPE, CKA_ISSUER,          CKA_SERIAL_NUMBER,
    CKA_AC_ISSUER,       CKA_OWNER,          CKA_ATTR_TYPES,       CKA_TRUSTED,         CKA_KEY_TYPE,
    CKA_SUBJECT,         CKA_ID,             CKA_SENSITIVE,        CKA_ENCRYPT,         CKA_DECRYPT,
    CKA_WRAP,            CKA_UNWRAP,         CKA_SIGN,             CKA_SIGN_RECOVER,    CKA_VERIFY,
    CKA_VERIFY_RECOVER,  CKA_DERIVE,         CKA_START_DATE,       CKA_END_DATE,        CKA_MODULUS,
    CKA_MODULUS_BITS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,        CKA_PRIME_2,
    CKA_EXPONENT_1,      CKA_EXPONENT_2,     CKA_COEFFICIENT,      CKA_PRIME,           CKA_SUBPRIME,
    CKA_BASE,            CKA_PRIME_BITS,     CKA_SUB_PRIME_BITS,   CKA_VALUE_BITS,      CKA_VALUE_LEN,
    CKA_EXTRACTABLE,     CKA_LOCAL,          CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,      CKA_EC_PARAMS,      CKA_EC_POINT,         CKA_SECONDARY_AUTH,  CKA_AUTH_PIN_FLAGS,
    CKA_HW_FEATURE_TYPE, CKA_RESET_ON_INIT,  CKA_HAS_RESET,        CKA_CONTAINER_NAME,
};

// Hex in upper case with a 0x prefix: 255 gives "0xFF"; 24 bytes hold any 64-bit value with its
// prefix and terminator.
std::string Number(unsigned long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lX", value);
  return text;
}

// One line of the description; empty for a type the object lacks, "gone"
// for an object that is not there.
std::string DescribeAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
  // The first call passes no buffer and asks only for the length; the second reads into a buffer
  // of that size.
  CK_ATTRIBUTE entry = {type, nullptr, 0};
  CK_RV rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
  std::vector<uint8_t> value;
  if (rv == CKR_OK) {
    value.resize(entry.ulValueLen);
    entry.pValue = value.data();
    rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
    // When the second call fails, the value is dropped and its code decides the line.
    value.resize(rv == CKR_OK ? entry.ulValueLen : 0);
  }
  const std::string name = Number(type);
  switch (rv) {
    case CKR_OK: return name + "=" + Hex(value);
    case CKR_ATTRIBUTE_TYPE_INVALID: return "";
    case CKR_ATTRIBUTE_SENSITIVE: return name + " sensitive";
    case CKR_OBJECT_HANDLE_INVALID: return "gone";
    default: return name + " answers " + Number(rv);
  }
}

// The key of an object: its class and label.
std::string KeyOf(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CK_OBJECT_CLASS objectClass = 0;
  char label[256] = {};
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_LABEL, label, sizeof label}};
  // A label longer than the 256-byte buffer makes the call fail, and the object is then keyed by
  // its handle.
  if (C_GetAttributeValue(hSession, hObject, entries, 2) != CKR_OK) return "unreadable " + Number(hObject);
  return "class " + Number(objectClass) + " " + std::string(label, entries[1].ulValueLen);
}

}  // namespace

std::string DescribeObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  std::string description;
  for (const CK_ATTRIBUTE_TYPE type : kEveryType) {
    const std::string line = DescribeAttribute(hSession, hObject, type);
    // The "gone" marker empties the whole description, even when earlier lines were read.
    if (line == "gone") return "";
    if (!line.empty()) description += line + "\n";
  }
  return description;
}

std::map<std::string, std::string> DescribeTokenObjects(CK_SESSION_HANDLE hSession) {
  CK_BBOOL bToken = CK_TRUE;
  CK_ATTRIBUTE search = {CKA_TOKEN, &bToken, sizeof bToken};
  // One C_FindObjects call with room for 1024 handles: any objects beyond that are not described.
  std::vector<CK_OBJECT_HANDLE> found(1024);
  CK_ULONG count = 0;
  CK_RV rv = C_FindObjectsInit(hSession, &search, 1);
  if (rv == CKR_OK) {
    rv = C_FindObjects(hSession, found.data(), found.size(), &count);
    C_FindObjectsFinal(hSession);
  }
  if (rv != CKR_OK) return {{"FAILED", Number(rv)}};
  std::map<std::string, std::string> descriptions;
  // Two objects with the same class and label share a key, and their descriptions are appended
  // under it.
  for (CK_ULONG i = 0; i < count; ++i) descriptions[KeyOf(hSession, found[i])] += DescribeObject(hSession, found[i]);
  return descriptions;
}

std::map<std::string, std::string> FreshDescriptions(CK_SLOT_ID slot, const std::string& userPin) {
  const TempDir dir;
  const std::string path = dir.File("descriptions");
  // The child initialises its own module, so this process must not have one initialised; exit
  // status 1, 2 or 3 marks a failed start, login or write.
  ChildProcess fresh([&] {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_Initialize(nullptr) != CKR_OK ||
        C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) != CKR_OK)
      return 1;
    CK_UTF8CHAR* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(userPin.data()));
    if (!userPin.empty() && C_Login(hSession, CKU_USER, pin, userPin.size()) != CKR_OK) return 2;
    std::ofstream out(path);
    for (const auto& [key, description] : DescribeTokenObjects(hSession))
      out << "OBJECT " << key << "\n" << description << "END\n";
    C_Finalize(nullptr);
    return out ? 0 : 3;
  });
  if (fresh.Wait() != 0) return {{"FAILED", "a fresh process could not list the token"}};
  std::map<std::string, std::string> descriptions;
  std::ifstream in(path);
  std::string key;
  for (std::string line; std::getline(in, line);) {
    // "OBJECT " is seven characters, so substr(7) is the key; touching the entry keeps an object
    // whose description is empty.
    if (line.rfind("OBJECT ", 0) == 0) {
      key = line.substr(7);
      descriptions[key];
    } else if (line != "END") {
      // Every line other than END belongs to the latest key, which rebuilds what
      // DescribeTokenObjects gave in the child.
      descriptions[key] += line + "\n";
    }
  }
  return descriptions;
}

}  // namespace qvtest
