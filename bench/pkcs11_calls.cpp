/*
 * Measures PKCS#11 calls through one loaded module with CallLoop. Run prepares lazily,
 * initialising the module, finding the slot by its trimmed label, opening a read-write session,
 * logging in as the user, finding the token key and creating two session keys, then repeats Once
 * until both the time window and the minimum count are met. Set-up codes are kept per key, so a
 * missing key fails only the calls that use it.
 */
#include "bench/pkcs11_calls.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/write_calls.h"

namespace qvbench {

namespace {

const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
const CK_OBJECT_CLASS kDataClass = CKO_DATA, kPrivateKeyClass = CKO_PRIVATE_KEY, kSecretKeyClass = CKO_SECRET_KEY;
const CK_KEY_TYPE kDes3 = CKK_DES3;
// The size of every generated RSA key and the check on a signature's length: 1024 / 8 = 128 bytes.
const CK_ULONG kModulusBits = 1024;
const uint8_t kExponent[] = {0x01, 0x00, 0x01};
const uint8_t kDesKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                             0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const uint8_t kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// All inputs are prefixes of input_, which is kEncryptedBytes long: a signature takes its first 64
// bytes and a digest its first 1024.
constexpr size_t kSignedBytes = 64;
constexpr size_t kDigestedBytes = 1024;
constexpr size_t kEncryptedBytes = 64 * 1024;

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), sizeof(CK_BBOOL)};
}
template <typename T>
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const T& value) {
  return {type, const_cast<T*>(&value), sizeof value};
}
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const char* text) {
  return {type, const_cast<char*>(text), std::strlen(text)};
}

// The processor time of every thread of this process so far.
double CpuSeconds() {
  timespec now = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A PKCS#11 text field: blank-padded, not terminated.
std::string Field(const CK_UTF8CHAR* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

}  // namespace

const std::vector<CallInfo>& AllCalls() {
  static const std::vector<CallInfo> calls = {
      {Call::kInitializeFinalize, "C_Initialize + C_Finalize"},
      {Call::kGetTokenInfo, "C_GetTokenInfo"},
      {Call::kOpenCloseSession, "C_OpenSession + C_CloseSession"},
      {Call::kLoginLogout, "C_Login + C_Logout"},
      {Call::kFindObjects, "C_FindObjects, 50 objects"},
      {Call::kGenerateRandom, "C_GenerateRandom, 32 bytes"},
      {Call::kSignOnToken, "C_Sign SHA1-RSA-1024, token key"},
      {Call::kSignInSoftware, "C_Sign SHA1-RSA-1024, session key"},
      {Call::kDigest, "C_Digest SHA-1, 1 KiB"},
      {Call::kEncrypt, "C_Encrypt 3DES-CBC, 64 KiB"},
      {Call::kGenerateKeyPair, "C_GenerateKeyPair RSA-1024 + 2 C_DestroyObject"},
      {Call::kCreateDestroyObject, "C_CreateObject + C_DestroyObject, data object"},
  };
  return calls;
}

// key_ keeps a reference, so `key` must outlive the loop.
CallLoop::CallLoop(const std::string& modulePath, const std::string& tokenLabel, const std::string& userPin,
                   const RsaKeyNumbers& key)
    : module_(modulePath), tokenLabel_(tokenLabel), userPin_(userPin), key_(key), input_(kEncryptedBytes, 0x5A),
      output_(kEncryptedBytes + 64) {}

CallLoop::~CallLoop() {
  // ready_ is true only between a successful C_Initialize and the next C_Finalize, so each
  // initialisation is finalised once.
  if (ready_) module_->C_Finalize(nullptr);
}

CallResult CallLoop::Run(Call call, double windowSeconds, uint64_t minimum) {
  using Clock = std::chrono::steady_clock;
  CallResult result;
  if (!module_.Ok()) {
    result.rv = CKR_GENERAL_ERROR;
    return result;
  }
  // The round calls C_Initialize itself, which needs an uninitialised module; clearing ready_
  // makes the next other call prepare again from scratch, with a new session, login and keys.
  if (call == Call::kInitializeFinalize && ready_) {
    module_->C_Finalize(nullptr);
    ready_ = false;
  }
  // Another process's C_Initialize or C_Finalize may disturb a module
  // that keeps its tokens in files: the set-up gets a few tries.
  for (int tries = 0; call != Call::kInitializeFinalize && !ready_ && tries < 5; ++tries) {
    if ((prepareRv_ = Prepare()) == CKR_OK) break;
    if (ready_) module_->C_Finalize(nullptr);
    ready_ = false;
  }
  // kInitializeFinalize needs no prepared session, so a set-up failure never stops it.
  if (call != Call::kInitializeFinalize) result.rv = prepareRv_;
  // A call that needs a key fails with the code of that key's set-up, while calls without it still
  // run.
  if (result.rv == CKR_OK && call == Call::kSignOnToken) result.rv = tokenKeyRv_;
  if (result.rv == CKR_OK && call == Call::kSignInSoftware) result.rv = softwareKeyRv_;
  if (result.rv == CKR_OK && call == Call::kEncrypt) result.rv = desKeyRv_;
  if (result.rv != CKR_OK) return result;
  const uint64_t writesBefore = WriteCalls();
  const double cpuBefore = CpuSeconds();
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  // Stops only when both limits are met: with a window of 0.25 s, a minimum of 5 and rounds of 0.1
  // s, the window is past after 3 rounds but the loop goes on to 5; window 0 and minimum 3 give
  // exactly 3 rounds.
  while (elapsed < windowSeconds || result.count < minimum) {
    // A failed round leaves count at the successful rounds and elapsed at the time after the last
    // of them, 0 when the first one fails.
    if ((result.rv = Once(call)) != CKR_OK) break;
    ++result.count;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  result.seconds = elapsed;
  result.cpuSeconds = CpuSeconds() - cpuBefore;
  result.writes = WriteCalls() - writesBefore;
  // A logout leaves every handle to a private object invalid.
  if (call == Call::kLoginLogout) FindKeys();
  return result;
}

CK_RV CallLoop::Prepare() {
  CK_RV rv = module_->C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  // Set before the later steps so that any failure after initialisation still leads to C_Finalize,
  // in Run's retries or in the destructor.
  ready_ = true;
  if ((rv = FindSlot()) != CKR_OK) return rv;
  rv = module_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
  if (rv != CKR_OK) return rv;
  auto* pin = reinterpret_cast<CK_UTF8CHAR*>(userPin_.data());
  if ((rv = module_->C_Login(session_, CKU_USER, pin, userPin_.size())) != CKR_OK) return rv;
  FindKeys();
  return CKR_OK;
}

void CallLoop::FindKeys() {
  tokenKeyRv_ = FindTokenKey();
  CreateSessionKeys();
}

// Takes the first present slot whose trimmed label equals tokenLabel_; slots whose token info
// cannot be read are skipped, and no match gives CKR_TOKEN_NOT_PRESENT.
CK_RV CallLoop::FindSlot() {
  CK_SLOT_ID slots[32];
  CK_ULONG count = 32;
  CK_RV rv = module_->C_GetSlotList(CK_TRUE, slots, &count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (module_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    if (Field(info.label, sizeof info.label) != tokenLabel_) continue;
    slot_ = slots[i];
    return CKR_OK;
  }
  return CKR_TOKEN_NOT_PRESENT;
}

CK_RV CallLoop::FindTokenKey() {
  CK_ATTRIBUTE search[] = {Value(CKA_CLASS, kPrivateKeyClass), Text(CKA_LABEL, kTokenKeyLabel)};
  CK_RV rv = module_->C_FindObjectsInit(session_, search, 2);
  if (rv != CKR_OK) return rv;
  CK_ULONG found = 0;
  // Asks for one handle only; a private key is found only while the session is logged in as the
  // user.
  rv = module_->C_FindObjects(session_, &tokenKey_, 1, &found);
  // The search is ended even when C_FindObjects failed, so the session can start another; the
  // end's own code is ignored.
  module_->C_FindObjectsFinal(session_);
  if (rv != CKR_OK) return rv;
  return found == 1 ? CKR_OK : kKeyNotFound;
}

void CallLoop::CreateSessionKeys() {
  // Both keys are session objects (CKA_TOKEN false), gone with the session; each keeps its own
  // code, so a module without 3DES still signs with the software key.
  std::vector<CK_ATTRIBUTE> rsa = key_.PrivateTemplate(
      {Flag(CKA_TOKEN, false), Flag(CKA_PRIVATE, true), Flag(CKA_SIGN, true), Text(CKA_LABEL, "session-rsa")});
  softwareKeyRv_ = module_->C_CreateObject(session_, rsa.data(), rsa.size(), &softwareKey_);
  CK_ATTRIBUTE des[] = {Value(CKA_CLASS, kSecretKeyClass), Value(CKA_KEY_TYPE, kDes3),
                        Flag(CKA_TOKEN, false),           Flag(CKA_ENCRYPT, true),
                        {CKA_VALUE, const_cast<uint8_t*>(kDesKey), sizeof kDesKey}};
  desKeyRv_ = module_->C_CreateObject(session_, des, sizeof des / sizeof des[0], &desKey_);
}

CK_RV CallLoop::Sign(CK_OBJECT_HANDLE hKey) {
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_RV rv = module_->C_SignInit(session_, &mechanism, hKey);
  if (rv != CKR_OK) return rv;
  // The buffer's size goes in and the signature's length comes back; anything but 128 bytes for
  // the 1024-bit key counts as kWrongAnswer.
  CK_ULONG length = output_.size();
  rv = module_->C_Sign(session_, input_.data(), kSignedBytes, output_.data(), &length);
  if (rv != CKR_OK) return rv;
  return length == kModulusBits / 8 ? CKR_OK : kWrongAnswer;
}

CK_RV CallLoop::Once(Call call) {
  CK_RV rv = CKR_OK;
  switch (call) {
    case Call::kInitializeFinalize:
      if ((rv = module_->C_Initialize(nullptr)) != CKR_OK) return rv;
      return module_->C_Finalize(nullptr);
    case Call::kGetTokenInfo: {
      CK_TOKEN_INFO info;
      return module_->C_GetTokenInfo(slot_, &info);
    }
    case Call::kOpenCloseSession: {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      rv = module_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession);
      return rv != CKR_OK ? rv : module_->C_CloseSession(hSession);
    }
    case Call::kLoginLogout: {
      // Logs out and back in on the measured session, so it ends logged in, as the next round
      // requires.
      if ((rv = module_->C_Logout(session_)) != CKR_OK) return rv;
      auto* pin = reinterpret_cast<CK_UTF8CHAR*>(userPin_.data());
      return module_->C_Login(session_, CKU_USER, pin, userPin_.size());
    }
    case Call::kFindObjects: {
      CK_ATTRIBUTE search[] = {Value(CKA_CLASS, kDataClass)};
      if ((rv = module_->C_FindObjectsInit(session_, search, 1)) != CKR_OK) return rv;
      // Room for twice the expected 50 handles, so a search that finds too many returns more than
      // 50 and counts as a wrong answer instead of being cut off at 50.
      CK_OBJECT_HANDLE found[2 * kDataObjects];
      CK_ULONG count = 0;
      rv = module_->C_FindObjects(session_, found, 2 * kDataObjects, &count);
      // The search is ended before either code is checked; the find's failure takes precedence
      // over the end's.
      const CK_RV ended = module_->C_FindObjectsFinal(session_);
      if (rv != CKR_OK) return rv;
      if (ended != CKR_OK) return ended;
      return count == kDataObjects ? CKR_OK : kWrongAnswer;
    }
    case Call::kGenerateRandom:
      return module_->C_GenerateRandom(session_, output_.data(), 32);
    case Call::kSignOnToken:
      return Sign(tokenKey_);
    case Call::kSignInSoftware:
      return Sign(softwareKey_);
    case Call::kDigest: {
      CK_MECHANISM mechanism = {CKM_SHA_1, nullptr, 0};
      if ((rv = module_->C_DigestInit(session_, &mechanism)) != CKR_OK) return rv;
      CK_ULONG length = output_.size();
      rv = module_->C_Digest(session_, input_.data(), kDigestedBytes, output_.data(), &length);
      return rv != CKR_OK ? rv : length == 20 ? CKR_OK : kWrongAnswer;
    }
    case Call::kEncrypt: {
      // CBC without padding keeps the length: 65536 bytes are 8192 blocks of 8, so the ciphertext
      // must be exactly 65536 bytes.
      CK_MECHANISM mechanism = {CKM_DES3_CBC, const_cast<uint8_t*>(kIv), sizeof kIv};
      if ((rv = module_->C_EncryptInit(session_, &mechanism, desKey_)) != CKR_OK) return rv;
      CK_ULONG length = output_.size();
      rv = module_->C_Encrypt(session_, input_.data(), kEncryptedBytes, output_.data(), &length);
      return rv != CKR_OK ? rv : length == kEncryptedBytes ? CKR_OK : kWrongAnswer;
    }
    case Call::kGenerateKeyPair: {
      CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE publicTemplate[] = {Flag(CKA_TOKEN, true), Flag(CKA_VERIFY, true),
                                       Value(CKA_MODULUS_BITS, kModulusBits),
                                       {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(kExponent), sizeof kExponent}};
      CK_ATTRIBUTE privateTemplate[] = {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, true), Flag(CKA_SIGN, true)};
      CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
      rv = module_->C_GenerateKeyPair(session_, &mechanism, publicTemplate, 4, privateTemplate, 3, &hPublic,
                                      &hPrivate);
      if (rv != CKR_OK) return rv;
      // The token has few key slots: the pair goes again at once.
      if ((rv = module_->C_DestroyObject(session_, hPrivate)) != CKR_OK) return rv;
      return module_->C_DestroyObject(session_, hPublic);
    }
    case Call::kCreateDestroyObject: {
      // The destroy has the daemon pass its notice on to every other
      // process before the token is unlocked.
      CK_ATTRIBUTE entries[] = {Value(CKA_CLASS, kDataClass), Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, false),
                                Text(CKA_LABEL, "created-and-destroyed")};
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      if ((rv = module_->C_CreateObject(session_, entries, 4, &hObject)) != CKR_OK) return rv;
      return module_->C_DestroyObject(session_, hObject);
    }
  }
  return CKR_GENERAL_ERROR;
}

std::string CodeName(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case kWrongAnswer: return "a wrong answer";
    case kKeyNotFound: return "no token key found";
    default: break;
  }
  // Unnamed codes print as at least eight hex digits, e.g. 0x150 becomes "0x00000150"; 24 bytes
  // also hold the 18 characters of a 64-bit value.
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

}  // namespace qvbench
