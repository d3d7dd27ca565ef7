// How many requests the module sends the daemon for the calls an application
// makes most, in one process with nothing changed by others, over a daemon
// that sends change stamps (played by the test, which counts the requests):
// what the module already holds of the token it does not read again. And
// what each call that changes the token sends, by kind of request.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "daemon_protocol/ipc_codes.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/objects/tests/scripted_key_slots.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "qvp11/extension_interface.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Text;
using qvtest::U32;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";
const std::string kSOPin = "87654321";
constexpr int kDataObjects = 50;

CK_UTF8CHAR_PTR P(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

class RequestsPerCall : public qvtest::IsolatedTest {
 protected:
  void SetUp() override { Start(false); }

  // With bKeySlots the token keeps RSA keys in its key slots, as the KX31
  // does: its mechanism list says so, both volumes hold their key-slot
  // index, and the test plays the key slots.
  void Start(bool bKeySlots) {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, kSOPin);
    ASSERT_NE(daemon_, nullptr);
    if (bKeySlots) {
      const TOKEN_MECH_INFO kx31[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                      {0x3, 512, 1024, 0xE7F01}};
      const auto* p = reinterpret_cast<const uint8_t*>(kx31);
      daemon_->SetProperty(TSP_PROP_ALGORITHMS, std::vector<uint8_t>(p, p + sizeof kx31));
      for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE})
        ASSERT_TRUE(Bracket(
            daemon_->Token(),
            [](CFAT8Volume* v) {
              return SaveFile(v, KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN, std::vector<uint8_t>(KEY_SLOT_INDEX_SIZE, 0));
            },
            ucIndex));
      slots_ = std::make_unique<CScriptedKeySlots>(*daemon_);
    }
    daemon_->SendChangeStamps(0x5EED0002);
    daemon_->SendStateCounts(true);
    daemon_->SetProperty(TSP_PROP_LABEL, Text("requests"));
    daemon_->SetProperty(TSP_PROP_MANUFACTURER, Text("Kestrix Technologies Co., Ltd."));
    daemon_->SetProperty(TSP_PROP_MODEL, Text("Okyra7400_KX31"));
    daemon_->SetProperty(TSP_PROP_SERIAL, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
    daemon_->SetProperty(TSP_PROP_PIN_INFO, {6, 6, 6, 6, 0x01, 0, 0, 0});
    daemon_->SetProperty(TSP_PROP_COS_VERSION, {2, 1, 3, 4});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    ASSERT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    slots_.reset();
    daemon_.reset();
  }

  // The requests to the slot one run of the calls sends, after a first run
  // that reads whatever is read once.
  template <typename Calls>
  size_t Requests(Calls calls) {
    calls();
    daemon_->ForgetRequests();
    calls();
    size_t count = 0;
    for (const auto& request : daemon_->Requests()) count += request.ulTarget == kSlot ? 1 : 0;
    return count;
  }

  CK_RV GeneratePair(CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    static const CK_ULONG kBits = 1024;
    static const CK_BBOOL kTrue = CK_TRUE;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicEntries[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                    {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&kBits), sizeof kBits}};
    CK_ATTRIBUTE privateEntries[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    return C_GenerateKeyPair(session_, &mechanism, publicEntries, 2, privateEntries, 1, phPublic, phPrivate);
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CScriptedKeySlots> slots_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

class RequestsPerCallWithKeySlots : public RequestsPerCall {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(RequestsPerCall, WhatTheModuleHoldsOfTheTokenItDoesNotReadAgain) {
  static const CK_OBJECT_CLASS kData = CKO_DATA;
  static const CK_BBOOL kTrue = CK_TRUE;
  for (int i = 0; i < kDataObjects; ++i) {
    const std::string label = "data-" + std::to_string(i);
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData},
                              {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                              {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(session_, entries, 3, &hObject), CKR_OK) << i;
  }

  EXPECT_EQ(Requests([&] {
              CK_TOKEN_INFO info;
              EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
            }),
            2u)
      << "C_GetTokenInfo: the token lock and unlock";
  EXPECT_LE(Requests([&] {
              CK_SESSION_HANDLE hOther = CK_INVALID_HANDLE;
              EXPECT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hOther), CKR_OK);
              EXPECT_EQ(C_CloseSession(hOther), CKR_OK);
            }),
            5u)
      << "C_OpenSession and C_CloseSession";
  EXPECT_LE(Requests([&] {
              EXPECT_EQ(C_Logout(session_), CKR_OK);
              EXPECT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
            }),
            13u)
      << "C_Logout and C_Login";
  EXPECT_LE(Requests([&] {
              CK_ATTRIBUTE search[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData}};
              CK_OBJECT_HANDLE found[2 * kDataObjects];
              CK_ULONG count = 0;
              EXPECT_EQ(C_FindObjectsInit(session_, search, 1), CKR_OK);
              EXPECT_EQ(C_FindObjects(session_, found, 2 * kDataObjects, &count), CKR_OK);
              EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
              EXPECT_EQ(count, static_cast<CK_ULONG>(kDataObjects));
            }),
            4u)
      << "a search over " << kDataObjects << " objects";
}

// The key slots are collected at the login only where the private volume
// says a slot may hold a key no object names: with key pairs made and
// destroyed cleanly nothing says so. The private keys the login loads take
// their material, which tells each from a key made later in its slot, from
// what the token object read of their slots, while the stamps show no
// command that may have changed them: the login reads no key slot, and
// makes the 15 requests it made before key slots were collected.
TEST_F(RequestsPerCallWithKeySlots, ALoginWithNothingToClearReadsNoKeySlot) {
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(GeneratePair(&hPublic, &hPrivate), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session_, hPrivate), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session_, hPublic), CKR_OK);
  EXPECT_LE(Requests([&] {
              EXPECT_EQ(C_Logout(session_), CKR_OK);
              EXPECT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
            }),
            15u)
      << "C_Logout and C_Login";
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_READ_KEY).empty());
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE_KEY).empty());
}

// A key command of another client into one key slot, with no file written
// (a raw request, a cut generation): the next token lock reads that slot
// again, once for both halves of its pair, and no other.
TEST_F(RequestsPerCallWithKeySlots, AKeySlotAnotherClientChangedIsReadAgainAndNoOther) {
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(GeneratePair(&hPublic, &hPrivate), CKR_OK);
  // The keys made here were never read from their slots: the login reads
  // each once.
  ASSERT_EQ(C_Logout(session_), CKR_OK);
  ASSERT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  daemon_->ForgetRequests();
  GEN_KEY_PAIR_REQUEST foreign{};
  foreign.ucPubKeyIndex = foreign.ucPrvKeyIndex = 1;
  const auto* p = reinterpret_cast<const uint8_t*>(&foreign);
  daemon_->CountForeignCommand(CMD_GEN_KEY_PAIR, std::vector<uint8_t>(p, p + sizeof foreign));
  ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  const auto reads = daemon_->RequestsWithCode(CMD_READ_KEY);
  ASSERT_EQ(reads.size(), 1u) << "the slot's public half, for both keys of its pair";
  READ_KEY_REQUEST read{};
  ASSERT_GE(reads[0].payload.size(), sizeof read);
  std::memcpy(&read, reads[0].payload.data(), sizeof read);
  EXPECT_EQ(read.ulKeyIndex, 1u);
}

// Token information over an older daemon, whose stamps carry no counts of
// the token's state, reads the card at every call, as before.
TEST_F(RequestsPerCall, TokenInformationFromADaemonWithoutStateCountsIsReadAtEveryCall) {
  daemon_->SendStateCounts(false);
  EXPECT_EQ(Requests([&] {
              CK_TOKEN_INFO info;
              EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
            }),
            8u);
}

// Another client's command of each kind that may change what the token
// information reports has the next C_GetTokenInfo read it again, and gives
// what the token holds; the call after it sends the lock and unlock alone.
// The line printed is the call's cost.
TEST_F(RequestsPerCall, TokenInformationIsReadAgainAfterEachKindOfChange) {
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const auto foreign = [&](uint32_t ulCode, std::vector<uint8_t> payload) {
    daemon_->CountForeignCommand(ulCode, payload);
  };
  const Change changes[] = {
      {"a VERIFY", [&] { foreign(CMD_VERIFY_PIN, U32(0)); }},
      {"a label write",
       [&] {
         daemon_->SetProperty(TSP_PROP_LABEL, Text("relabelled"));
         foreign(CMD_SET_PROPERTY, U32(TSP_PROP_LABEL));
       }},
      {"a write of the public data file",
       [&] {
         ASSERT_TRUE(Bracket(
             daemon_->Token(),
             [](CFAT8Volume* v) { return SaveFile(v, 0x40, FAT8_ATTR_PLAIN, std::vector<uint8_t>(100, 0x5A)); },
             REAL_FILE_PUBLIC));
       }},
      {"a write of the private data file",
       [&] {
         ASSERT_TRUE(Bracket(
             daemon_->Token(),
             [](CFAT8Volume* v) { return SaveFile(v, 0x40, FAT8_ATTR_PLAIN, std::vector<uint8_t>(100, 0x5A)); },
             REAL_FILE_PRIVATE));
       }},
      {"a change of the SO PIN", [&] { foreign(CMD_CHANGE_PIN, qvtest::Cat({U32(1), U32(0), U32(0)})); }},
      {"a direct command", [&] { foreign(CMD_DIRECT_COMMAND, {}); }},
  };
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const CK_TOKEN_INFO before = info;
    change.make();
    daemon_->ForgetRequests();
    ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
    size_t requests = 0;
    for (const auto& request : daemon_->Requests()) requests += request.ulTarget == kSlot ? 1 : 0;
    std::printf("C_GetTokenInfo after %s of another client: %zu requests\n", change.name, requests);
    EXPECT_GT(requests, 2u) << "read again";
    const std::string name = change.name;
    if (name == "a label write") {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 10), "relabelled");
    } else if (name == "a write of the public data file") {
      EXPECT_LT(info.ulFreePublicMemory, before.ulFreePublicMemory);
    } else if (name == "a write of the private data file") {
      EXPECT_LT(info.ulFreePrivateMemory, before.ulFreePrivateMemory);
    }
    EXPECT_EQ(Requests([&] { EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK); }), 2u) << "the call after";
  }
}

// The requests one call sends the slot, by kind.
struct RequestKinds {
  size_t total = 0;
  size_t cardReads = 0;    // CMD_READ
  size_t cacheReads = 0;   // CMD_READ_CACHE
  size_t cacheWrites = 0;  // CMD_WRITE_CACHE
  size_t cardWrites = 0;   // CMD_WRITE
  size_t keyCommands = 0;  // CMD_GEN_KEY_PAIR, CMD_WRITE_KEY, CMD_READ_KEY
  size_t others = 0;
};

class RequestsPerChangingCall;

// A call that changes the token, made after a set-up that leaves the object
// (or nothing) it acts on.
struct ChangingCall {
  const char* szName;
  bool bKeySlots;
  CK_OBJECT_HANDLE (*target)(RequestsPerChangingCall&);
  CK_RV (*call)(RequestsPerChangingCall&, CK_OBJECT_HANDLE);
};

void PrintTo(const ChangingCall& row, std::ostream* os) {
  *os << row.szName;
}

template <typename T>
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const T& value) {
  return {type, const_cast<T*>(&value), sizeof value};
}
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& bytes) {
  return {type, const_cast<uint8_t*>(bytes.data()), bytes.size()};
}
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::string& text) {
  return {type, const_cast<char*>(text.data()), text.size()};
}

const CK_BBOOL kYes = CK_TRUE;
const CK_BBOOL kNo = CK_FALSE;
const CK_OBJECT_CLASS kDataClass = CKO_DATA;
const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
const CK_KEY_TYPE kRsa = CKK_RSA;
const CK_OBJECT_CLASS kSecretKeyClass = CKO_SECRET_KEY;
const CK_KEY_TYPE kDes3 = CKK_DES3;
const std::vector<uint8_t> kDes3Value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                         0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const std::vector<uint8_t> kIv = {1, 2, 3, 4, 5, 6, 7, 8};

// The token holds public and private data objects and a certificate in its
// own container besides the object the call acts on, and the module has
// read them all before the call.
class RequestsPerChangingCall : public RequestsPerCall, public testing::WithParamInterface<ChangingCall> {
 public:
  void SetUp() override {
    Start(GetParam().bKeySlots);
    ASSERT_EQ(E_GetAuxFunctionList(&aux_), CKR_OK);
    for (int i = 0; i < 4; ++i) DataObject("kept-" + std::to_string(i), false);
    DataObject("kept-private", true);
    Certificate(EcTestCertificate(), "kept-id");
    target_ = GetParam().target != nullptr ? GetParam().target(*this) : CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjects(session_, found, std::size(found), &count), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(session_), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
      ASSERT_EQ(C_GetAttributeValue(session_, found[i], &label, 1), CKR_OK);
    }
  }

  // The requests the call sends the slot, by kind.
  template <typename Call>
  RequestKinds RequestsByKind(Call call) {
    daemon_->ForgetRequests();
    call();
    RequestKinds kinds;
    for (const auto& request : daemon_->Requests()) {
      if (request.ulTarget != kSlot) continue;
      ++kinds.total;
      switch (request.ulCode) {
        case CMD_READ: ++kinds.cardReads; break;
        case CMD_READ_CACHE: ++kinds.cacheReads; break;
        case CMD_WRITE_CACHE: ++kinds.cacheWrites; break;
        case CMD_WRITE: ++kinds.cardWrites; break;
        case CMD_GEN_KEY_PAIR:
        case CMD_WRITE_KEY:
        case CMD_READ_KEY: ++kinds.keyCommands; break;
        default: ++kinds.others;
      }
    }
    return kinds;
  }

  CK_RV CreateObject(std::vector<CK_ATTRIBUTE> entries) {
    return C_CreateObject(session_, entries.data(), entries.size(), &created_);
  }
  CK_OBJECT_HANDLE Created(std::vector<CK_ATTRIBUTE> entries) {
    EXPECT_EQ(CreateObject(std::move(entries)), CKR_OK);
    return created_;
  }
  CK_OBJECT_HANDLE DataObject(const std::string& label, bool bPrivate) {
    return Created({Entry(CKA_CLASS, kDataClass), Entry(CKA_TOKEN, kYes), Entry(CKA_PRIVATE, bPrivate ? kYes : kNo),
                    Entry(CKA_LABEL, label)});
  }
  CK_OBJECT_HANDLE Certificate(const TestCertificate& certificate, const std::string& id) {
    return Created({Entry(CKA_CLASS, kCertificateClass), Entry(CKA_CERTIFICATE_TYPE, kX509), Entry(CKA_TOKEN, kYes),
                    Entry(CKA_ID, id), Entry(CKA_VALUE, certificate.der)});
  }
  // A key pair made on the token: the public half, or the private one.
  CK_OBJECT_HANDLE GeneratedKey(bool bPrivate) {
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    EXPECT_EQ(GeneratePair(&hPublic, &hPrivate), CKR_OK);
    return bPrivate ? hPrivate : hPublic;
  }
  CK_RV GenerateKeyPair() {
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    return GeneratePair(&hPublic, &hPrivate);
  }
  // A public triple-DES key that unwraps, its value length read by the
  // application (so its value part is held).
  CK_OBJECT_HANDLE UnwrappingKey() {
    const CK_OBJECT_HANDLE hKey =
        Created({Entry(CKA_CLASS, kSecretKeyClass), Entry(CKA_KEY_TYPE, kDes3), Entry(CKA_TOKEN, kYes),
                 Entry(CKA_PRIVATE, kNo), Entry(CKA_UNWRAP, kYes), Entry(CKA_VALUE, kDes3Value)});
    CK_ULONG ulValueLen = 0;
    CK_ATTRIBUTE entry = Entry(CKA_VALUE_LEN, ulValueLen);
    EXPECT_EQ(C_GetAttributeValue(session_, hKey, &entry, 1), CKR_OK);
    return hKey;
  }
  CK_RV UnwrapRsaKey(CK_OBJECT_HANDLE hKey) {
    const std::vector<uint8_t> wrapped = keytest::OracleWrapPkcs8(keytest::Rsa1024(), kDes3Value, kIv);
    CK_MECHANISM des3 = {CKM_DES3_CBC, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_CLASS, kPrivateKeyClass), Entry(CKA_KEY_TYPE, kRsa),
                                         Entry(CKA_TOKEN, kYes)};
    CK_OBJECT_HANDLE hNew = CK_INVALID_HANDLE;
    return C_UnwrapKey(session_, &des3, hKey, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), entries.data(),
                       entries.size(), &hNew);
  }
  CK_RV Destroy(CK_OBJECT_HANDLE hObject) { return C_DestroyObject(session_, hObject); }
  CK_RV Set(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE entry) { return C_SetAttributeValue(session_, hObject, &entry, 1); }
  AUX_FUNCTION_LIST* Aux() { return aux_; }
  CK_OBJECT_HANDLE Target() const { return target_; }

 private:
  AUX_FUNCTION_LIST* aux_ = nullptr;
  CK_OBJECT_HANDLE target_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE created_ = CK_INVALID_HANDLE;
};

using Fixture = RequestsPerChangingCall;

const ChangingCall kChangingCalls[] = {
    {"C_GenerateKeyPair RSA-1024", true, nullptr, [](Fixture& f, CK_OBJECT_HANDLE) { return f.GenerateKeyPair(); }},
    {"C_CreateObject RSA public key", true, nullptr,
     [](Fixture& f, CK_OBJECT_HANDLE) {
       const keytest::RsaKey& key = keytest::Rsa1024();
       return f.CreateObject({Entry(CKA_CLASS, kPublicKeyClass), Entry(CKA_KEY_TYPE, kRsa), Entry(CKA_TOKEN, kYes),
                              Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e)});
     }},
    {"C_CreateObject RSA private key", true, nullptr,
     [](Fixture& f, CK_OBJECT_HANDLE) {
       const keytest::RsaKey& key = keytest::Rsa1024();
       return f.CreateObject({Entry(CKA_CLASS, kPrivateKeyClass), Entry(CKA_KEY_TYPE, kRsa), Entry(CKA_TOKEN, kYes),
                              Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e),
                              Entry(CKA_PRIVATE_EXPONENT, key.d), Entry(CKA_PRIME_1, key.p), Entry(CKA_PRIME_2, key.q),
                              Entry(CKA_EXPONENT_1, key.dmp1), Entry(CKA_EXPONENT_2, key.dmq1),
                              Entry(CKA_COEFFICIENT, key.iqmp)});
     }},
    {"C_DestroyObject public data object", false, [](Fixture& f) { return f.DataObject("target", false); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Destroy(h); }},
    {"C_DestroyObject certificate", false, [](Fixture& f) { return f.Certificate(RsaTestCertificate(), "target-id"); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Destroy(h); }},
    {"C_DestroyObject RSA public key", true, [](Fixture& f) { return f.GeneratedKey(false); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Destroy(h); }},
    {"C_DestroyObject RSA private key", true, [](Fixture& f) { return f.GeneratedKey(true); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Destroy(h); }},
    {"C_SetAttributeValue CKA_LABEL of a data object", false, [](Fixture& f) { return f.DataObject("target", false); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Set(h, Entry(CKA_LABEL, std::string("renamed"))); }},
    {"C_SetAttributeValue CKA_ID of a certificate", false,
     [](Fixture& f) { return f.Certificate(RsaTestCertificate(), "target-id"); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Set(h, Entry(CKA_ID, std::string("renamed-id"))); }},
    {"C_SetAttributeValue CKA_LABEL of an RSA public key", true, [](Fixture& f) { return f.GeneratedKey(false); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.Set(h, Entry(CKA_LABEL, std::string("renamed"))); }},
    {"C_UnwrapKey RSA private key with a public DES3 key", false, [](Fixture& f) { return f.UnwrappingKey(); },
     [](Fixture& f, CK_OBJECT_HANDLE h) { return f.UnwrapRsaKey(h); }},
    {"E_CreateContainer", false, nullptr,
     [](Fixture& f, CK_OBJECT_HANDLE) { return f.Aux()->E_CreateContainer(kSlot, "new-box"); }},
    {"E_DeleteContainer", false,
     [](Fixture& f) {
       EXPECT_EQ(f.Aux()->E_CreateContainer(kSlot, "spare-box"), CKR_OK);
       return CK_OBJECT_HANDLE{CK_INVALID_HANDLE};
     },
     [](Fixture& f, CK_OBJECT_HANDLE) { return f.Aux()->E_DeleteContainer(kSlot, "spare-box"); }},
};

// Nothing the daemon's file cache holds, which any local user can write,
// decides a change of the token: the call reads the files it changes from
// the card. The line printed is the call's cost.
TEST_P(RequestsPerChangingCall, AChangeReadsNothingFromTheFileCache) {
  const ChangingCall& row = GetParam();
  const RequestKinds kinds = RequestsByKind([&] { EXPECT_EQ(row.call(*this, Target()), CKR_OK) << row.szName; });
  std::printf(
      "%s: %zu requests, %zu card reads, %zu cache reads, %zu cache writes, %zu card writes, "
      "%zu key commands, %zu others\n",
      row.szName, kinds.total, kinds.cardReads, kinds.cacheReads, kinds.cacheWrites, kinds.cardWrites,
      kinds.keyCommands, kinds.others);
  EXPECT_EQ(kinds.cacheReads, 0u) << row.szName;
}

INSTANTIATE_TEST_SUITE_P(Calls, RequestsPerChangingCall, testing::ValuesIn(kChangingCalls),
                         [](const testing::TestParamInfo<ChangingCall>& call) {
                           std::string name = call.param.szName;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
