// The PKCS#11 calls a user pays for, run over and over against one token of
// a loaded module, as one application process runs them: logged in as the
// user in a read-write session, with the benchmark's objects on the token
// (the data objects and the RSA key below, made by module_token_setup.h) and
// two session keys it creates itself (the same RSA key, computing in
// software, and a triple DES key).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "bench/pkcs11_module.h"
#include "bench/rsa_key_numbers.h"

namespace qvbench {

enum class Call : int32_t {
  kInitializeFinalize,
  kGetTokenInfo,
  kOpenCloseSession,
  kLoginLogout,
  kFindObjects,
  kGenerateRandom,
  kSignOnToken,
  kSignInSoftware,
  kDigest,
  kEncrypt,
  kGenerateKeyPair,
  kCreateDestroyObject,
};

// Every call, in the order a run measures them, and what one round is.
struct CallInfo {
  Call call;
  const char* name;
};
const std::vector<CallInfo>& AllCalls();

// How many data objects the search finds, and the labels of the token's
// objects: the data objects' (numbered from 0) and the RSA private key's.
constexpr int kDataObjects = 50;
constexpr const char* kDataLabelPrefix = "bench-data-";
constexpr const char* kTokenKeyLabel = "bench-rsa";

// What one process measured: `count` rounds in `seconds`, during which the
// process made `writes` write system calls (for this system's module: one
// per request to the daemon, each answered by one reply) and its threads
// used `cpuSeconds` of processor time. A round that failed stops the loop,
// with its code in rv (kWrongAnswer: the call succeeded but its output was
// not what it must be).
struct CallResult {
  uint64_t count = 0;
  double seconds = 0;
  uint64_t writes = 0;
  double cpuSeconds = 0;
  CK_RV rv = CKR_OK;
};
constexpr CK_RV kWrongAnswer = CKR_VENDOR_DEFINED | 0x0B;
// The token's key is not among the objects the user sees.
constexpr CK_RV kKeyNotFound = CKR_VENDOR_DEFINED | 0x0C;

class CallLoop {
 public:
  // Loads the module; the token is the one whose label is `tokenLabel`.
  CallLoop(const std::string& modulePath, const std::string& tokenLabel, const std::string& userPin,
           const RsaKeyNumbers& key);
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Runs the call's round until at least `windowSeconds` have passed and it
  // ran at least `minimum` times. The first call other than
  // kInitializeFinalize initialises the module, opens the session, logs in
  // and makes the session keys; kInitializeFinalize finalises the module
  // first when it is initialised.
  CallResult Run(Call call, double windowSeconds, uint64_t minimum);

 private:
  // Initialises the module, opens the session and logs in.
  CK_RV Prepare();
  CK_RV FindSlot();
  // Finds the token's key and makes the session keys, keeping the codes of
  // what fails for the calls that need them.
  void FindKeys();
  CK_RV FindTokenKey();
  void CreateSessionKeys();
  // One round of the call.
  CK_RV Once(Call call);
  CK_RV Sign(CK_OBJECT_HANDLE hKey);

  Pkcs11Module module_;
  std::string tokenLabel_, userPin_;
  const RsaKeyNumbers& key_;
  bool ready_ = false;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_RV prepareRv_ = CKR_OK;
  // The keys, or why they could not be had.
  CK_OBJECT_HANDLE tokenKey_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE softwareKey_ = CK_INVALID_HANDLE, desKey_ = CK_INVALID_HANDLE;
  CK_RV tokenKeyRv_ = CKR_OK, softwareKeyRv_ = CKR_OK, desKeyRv_ = CKR_OK;
  std::vector<uint8_t> input_, output_;
};

// A code as its PKCS#11 name where the benchmark knows it, else in hex.
std::string CodeName(CK_RV rv);

}  // namespace qvbench
