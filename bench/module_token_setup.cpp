/*
 * Prepares tokens through a module's own PKCS#11 functions, each entry point loading and
 * initialising the module through one Initialised object and finalising it when that object goes.
 * InitialiseToken picks a slot, writes the blank-padded label with C_InitToken and, given a user
 * PIN, sets it in an SO session. CreateObjects finds the token by its trimmed label, logs in as
 * the user and creates the public data objects, then the private RSA key.
 */
#include "bench/module_token_setup.h"

#include <cstring>
#include <vector>

#include "bench/pkcs11_calls.h"
#include "bench/pkcs11_module.h"

namespace qvbench {

namespace {

// Attributes point at these constants rather than at temporaries, so the pointers stay valid for
// as long as a template is used; the const_cast only meets CK_ATTRIBUTE's non-const pValue.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
const CK_OBJECT_CLASS kDataClass = CKO_DATA;

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), sizeof(CK_BBOOL)};
}
// The attribute points into `text` with no terminator, so the string must outlive every call that
// reads the template.
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
  return {type, const_cast<char*>(text.data()), text.size()};
}
CK_UTF8CHAR* Chars(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

// The code is written in decimal, e.g. Failed("C_Login", 0xA0) gives "C_Login failed with 160".
std::string Failed(const std::string& what, CK_RV rv) { return what + " failed with " + std::to_string(rv); }

// The module initialised for one piece of work and finalised after it.
class Initialised {
 public:
  explicit Initialised(const std::string& path) : module_(path) {
    // A module that did not load gets CKR_GENERAL_ERROR here, so the destructor skips C_Finalize;
    // only a successful C_Initialize is matched by one.
    rv_ = module_.Ok() ? module_->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
  }
  ~Initialised() {
    if (rv_ == CKR_OK) module_->C_Finalize(nullptr);
  }
  Initialised(const Initialised&) = delete;
  Initialised& operator=(const Initialised&) = delete;

  std::string Error() const {
    return !module_.Ok() ? module_.Error() : rv_ != CKR_OK ? Failed("C_Initialize", rv_) : std::string();
  }
  const Pkcs11Module& operator*() const { return module_; }

 private:
  Pkcs11Module module_;
  CK_RV rv_;
};

// The slot holding the token labelled `label` or, for an empty label, the
// first whose token is not initialised; CK_UNAVAILABLE_INFORMATION for none.
CK_SLOT_ID FindSlot(const Pkcs11Module& module, const std::string& label) {
  CK_SLOT_ID slots[32];
  CK_ULONG count = 32;
  if (module->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return CK_UNAVAILABLE_INFORMATION;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (module->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // The 32-byte label field is blank-padded, so "qv-bench-0" plus 22 blanks trims to
    // "qv-bench-0", and an all-blank field becomes empty because npos + 1 wraps to 0.
    text.erase(text.find_last_not_of(' ') + 1);
    // An empty label never matches by text: it selects the first slot whose token lacks
    // CKF_TOKEN_INITIALIZED.
    const bool bMatch = label.empty() ? (info.flags & CKF_TOKEN_INITIALIZED) == 0 : text == label;
    if (bMatch) return slots[i];
  }
  return CK_UNAVAILABLE_INFORMATION;
}

}  // namespace

std::string InitialiseToken(const std::string& modulePath, CK_SLOT_ID slot, const std::string& label,
                            const std::string& soPin, const std::string& userPin) {
  Initialised module(modulePath);
  if (!module.Error().empty()) return module.Error();
  const Pkcs11Module& m = *module;
  if (slot == CK_UNAVAILABLE_INFORMATION) slot = FindSlot(m, "");
  if (slot == CK_UNAVAILABLE_INFORMATION) return "no slot holds a token to initialise";
  CK_UTF8CHAR padded[32];
  // The label is blank-padded to 32 bytes and cut off after 32: "qv-bench-0" fills 10 bytes,
  // followed by 22 blanks.
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, label.data(), label.size() < sizeof padded ? label.size() : sizeof padded);
  CK_RV rv = m->C_InitToken(slot, Chars(soPin), soPin.size(), padded);
  if (rv != CKR_OK) return Failed("C_InitToken", rv);
  if (userPin.empty()) return {};
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  rv = m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
  // Each step runs only when the one before it succeeded, so the code reported is that of the
  // first failure.
  if (rv == CKR_OK) rv = m->C_Login(hSession, CKU_SO, Chars(soPin), soPin.size());
  if (rv == CKR_OK) rv = m->C_InitPIN(hSession, Chars(userPin), userPin.size());
  return rv == CKR_OK ? std::string() : Failed("setting the user PIN", rv);
}

std::string CreateObjects(const std::string& modulePath, const std::string& label, const std::string& userPin,
                          const RsaKeyNumbers& key, int dataObjects) {
  Initialised module(modulePath);
  if (!module.Error().empty()) return module.Error();
  const Pkcs11Module& m = *module;
  const CK_SLOT_ID slot = FindSlot(m, label);
  if (slot == CK_UNAVAILABLE_INFORMATION) return "no token labelled " + label;
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  CK_RV rv = m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
  if (rv == CKR_OK) rv = m->C_Login(hSession, CKU_USER, Chars(userPin), userPin.size());
  if (rv != CKR_OK) return Failed("the user's session", rv);
  // Labels run from kDataLabelPrefix + "0" upwards, e.g. "bench-data-0" to "bench-data-49" for 50
  // objects; the first failure returns at once, leaving the objects already made on the token.
  for (int i = 0; i < dataObjects; ++i) {
    const std::string objectLabel = kDataLabelPrefix + std::to_string(i);
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kDataClass), sizeof kDataClass},
                              Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, false), Text(CKA_LABEL, objectLabel)};
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    if ((rv = m->C_CreateObject(hSession, entries, 4, &hObject)) != CKR_OK) return Failed("a data object", rv);
  }
  std::vector<CK_ATTRIBUTE> entries = key.PrivateTemplate(
      {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, true), Flag(CKA_SIGN, true), Text(CKA_LABEL, kTokenKeyLabel)});
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  rv = m->C_CreateObject(hSession, entries.data(), entries.size(), &hKey);
  return rv == CKR_OK ? std::string() : Failed("the key", rv);
}

}  // namespace qvbench
