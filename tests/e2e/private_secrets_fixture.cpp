/*
 * Helpers for tests of secrets held on a virtual token. The tests create private objects through
 * the module in this process. They then inspect the token's data files raw from its card image,
 * read through vtoken::TokenDirectory each time it is asked for. Card writes are counted by arming
 * a fault that never fires and measuring how far its trigger has counted down. A child process
 * logs in afresh and writes every object it finds to a file; the parent reads the file back and
 * sorts the lines so they can be compared with ListingOf.
 */
#include "tests/e2e/private_secrets_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "tests/support/child_process.h"
#include "vtoken/fault.h"

namespace qvtest {

namespace {

// The run length that RunFound tests for, in bytes.
constexpr size_t kRun = 8;
// A trigger that never strikes: how far it got counts the writes.
constexpr uint32_t kCountingTrigger = 1000000;
const CK_BBOOL kTrue = CK_TRUE;

}  // namespace

// A fixed mt19937 seed gives the same bytes in every process. Each byte is the top 8 bits of one
// 32-bit draw.
Bytes Secret(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

// Tries every start from 0 to size−8. For a 24-byte secret that is starts 0 to 16. A secret
// shorter than 8 bytes never enters the loop and gives −1.
long RunFound(const Bytes& file, const Bytes& secret) {
  for (size_t i = 0; i + kRun <= secret.size(); ++i) {
    if (std::search(file.begin(), file.end(), secret.begin() + static_cast<long>(i),
                    secret.begin() + static_cast<long>(i + kRun)) != file.end())
      return static_cast<long>(i);
  }
  return -1;
}

// An empty part always counts as held, because std::search returns the first position for an empty
// pattern.
bool Holds(const Bytes& bytes, const Bytes& part) {
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The const_cast is there because CK_ATTRIBUTE's pValue is not const. The caller's storage must
// outlive every use of the attribute.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

bool OpenUserSession(CK_SESSION_HANDLE* phSession) {
  const char* pPin = TokenStack::kDefaultUserPin;
  // The `&&` means C_Login is tried only if C_OpenSession succeeded; *phSession is written by the
  // open call either way.
  return C_OpenSession(TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, phSession) ==
             CKR_OK &&
         C_Login(*phSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pPin)), std::strlen(pPin)) ==
             CKR_OK;
}

void PrivateSecretsTest::SetUp() {
  ModuleTest::SetUp();
  CheckAnswers();
  ASSERT_TRUE(StartWithInitialisedToken("secrets")) << stack_.Daemon().Output();
}

// The ASSERT returns from LogIn only; callers that must stop need to check HasFatalFailure
// themselves.
void PrivateSecretsTest::LogIn() {
  Initialize();
  ASSERT_TRUE(OpenUserSession(&hSession_));
}

void PrivateSecretsTest::Finish() {
  C_Finalize(nullptr);
  // Clears ModuleTest's flag that records the module as initialised.
  bInitialized_ = false;
}

Bytes PrivateSecretsTest::DataFile(uint16_t usFid) {
  // Reads the token's image anew on each call. A file the image does not hold gives empty bytes.
  const vtoken::CardImage image = Tokens().read(kToken);
  const vtoken::ElementaryFile* pFile = image.find_file(usFid);
  return pFile != nullptr ? pFile->data : Bytes{};
}

void PrivateSecretsTest::SetDataFile(uint16_t usFid, const Bytes& bytes) {
  // find_file's result is dereferenced directly, so usFid must name a file the image holds.
  Tokens().update(kToken, [&](vtoken::CardImage& image) { image.find_file(usFid)->data = bytes; });
}

void PrivateSecretsTest::ArmFault(const std::string& text) {
  Tokens().update(kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(text)); });
}

CK_OBJECT_HANDLE PrivateSecretsTest::CreateTripleDesKey(const Bytes& value, const std::string& label) {
  const CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  const CK_KEY_TYPE keyType = CKK_DES3;
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                            Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType), Attribute(CKA_TOKEN, &kTrue, 1),
                            Attribute(CKA_PRIVATE, &kTrue, 1), Attribute(CKA_VALUE, value.data(), value.size()),
                            Attribute(CKA_LABEL, label.data(), label.size())};
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  // The count of 6 must match entries[]. On failure EXPECT lets the test continue, and the
  // returned handle stays CK_INVALID_HANDLE.
  EXPECT_EQ(C_CreateObject(hSession_, entries, 6, &hKey), CKR_OK) << label;
  return hKey;
}

CK_OBJECT_HANDLE PrivateSecretsTest::CreateData(const Bytes& value, const std::string& label, bool bPrivate) {
  const CK_OBJECT_CLASS dataClass = CKO_DATA;
  const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &dataClass, sizeof dataClass), Attribute(CKA_TOKEN, &kTrue, 1),
                            Attribute(CKA_PRIVATE, &isPrivate, 1), Attribute(CKA_VALUE, value.data(), value.size()),
                            Attribute(CKA_LABEL, label.data(), label.size())};
  CK_OBJECT_HANDLE hData = CK_INVALID_HANDLE;
  EXPECT_EQ(C_CreateObject(hSession_, entries, 5, &hData), CKR_OK) << label;
  return hData;
}

CK_OBJECT_HANDLE PrivateSecretsTest::Find(const std::string& label) {
  CK_ATTRIBUTE match = Attribute(CKA_LABEL, label.data(), label.size());
  CK_OBJECT_HANDLE hFound = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  EXPECT_EQ(C_FindObjectsInit(hSession_, &match, 1), CKR_OK);
  // Asks for a single handle, so count is 0 or 1. With 0, hFound stays CK_INVALID_HANDLE.
  EXPECT_EQ(C_FindObjects(hSession_, &hFound, 1, &count), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
  EXPECT_EQ(count, 1u) << label;
  return hFound;
}

uint32_t PrivateSecretsTest::CardWritesOf(const std::function<void()>& call) {
  // Arms a "busy" fault on D6 commands whose trigger is set to kCountingTrigger.
  ArmFault("busy:0@D6#" + std::to_string(kCountingTrigger));
  call();
  uint32_t writes = 0;
  Tokens().update(kToken, [&](vtoken::CardImage& image) {
    // The trigger counts down by one per write. After 3 writes it reads 999997, giving 1000000 −
    // 999997 = 3. If the image no longer holds exactly one fault, the count stays 0.
    if (image.faults.size() == 1) writes = kCountingTrigger - image.faults[0].trigger_writes;
    // Clearing the faults afterwards stops the counting fault from carrying over into later calls.
    image.faults.clear();
  });
  return writes;
}

CK_RV PrivateSecretsTest::Counted(const std::string& what, const std::function<CK_RV()>& call) {
  CK_RV rv = CKR_GENERAL_ERROR;
  const uint32_t writes = CardWritesOf([&] { rv = call(); });
  std::cout << what << " makes " << writes << " card writes" << std::endl;
  return rv;
}

std::vector<std::string> PrivateSecretsTest::FreshListing() {
  const std::string path = dir_.File("listing");
  ChildProcess fresh([&] {
    std::ofstream out(path);
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    // Lists at most 256 objects from the one C_FindObjects call.
    std::vector<CK_OBJECT_HANDLE> found(256);
    CK_ULONG count = 0;
    if (C_Initialize(nullptr) != CKR_OK || !OpenUserSession(&hSession) ||
        C_FindObjectsInit(hSession, nullptr, 0) != CKR_OK ||
        C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
      return 1;
    for (CK_ULONG i = 0; i < count; ++i) {
      char label[64];
      Bytes value(4096);
      CK_ATTRIBUTE entries[] = {Attribute(CKA_LABEL, label, sizeof label),
                                Attribute(CKA_VALUE, value.data(), value.size())};
      const CK_RV rv = C_GetAttributeValue(hSession, found[i], entries, 2);
      // Lengths are used only when rv is CKR_OK. A failed read gives an empty label and "!"
      // followed by the decimal rv.
      value.resize(rv == CKR_OK ? entries[1].ulValueLen : 0);
      out << std::string(label, rv == CKR_OK ? entries[0].ulValueLen : 0) << ' '
          << (rv == CKR_OK ? Hex(value) : "!" + std::to_string(rv)) << '\n';
    }
    C_Finalize(nullptr);
    return 0;
  });
  // Any failure in the child's setup makes it exit with 1, which gives the single line "FAILED".
  if (fresh.Wait() != 0) return {"FAILED"};
  std::vector<std::string> listing;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) listing.push_back(line);
  // Sorting removes the search order, so the listing can be compared with ListingOf.
  std::sort(listing.begin(), listing.end());
  return listing;
}

std::vector<std::string> PrivateSecretsTest::ListingOf(const std::vector<std::pair<std::string, Bytes>>& objects) {
  std::vector<std::string> listing;
  // Builds each line with the same `label + ' ' + Hex(value)` format as FreshListing, so equal
  // object sets give equal sorted vectors.
  for (const auto& [label, value] : objects) listing.push_back(label + ' ' + Hex(value));
  std::sort(listing.begin(), listing.end());
  return listing;
}

}  // namespace qvtest
