// Loads tsp_kx31 the way the daemon does and checks what it describes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kx31/kx31_token.h"
#include "library_interfaces/tsp_interface.h"
#include "runtime/process_mutex.h"
#include "tests/support/ipc_isolation.h"

namespace {

class LoadedDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at a later call.
    handle_ = dlopen(TSP_KX31_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    getLibInfo_ = reinterpret_cast<TSP_GetLibInfo_t>(dlsym(handle_, TSP_EXPORT_GET_LIB_INFO));
    ASSERT_NE(getLibInfo_, nullptr);
    setEnvRoot_ = reinterpret_cast<TSP_SetEnvRoot_t>(dlsym(handle_, TSP_EXPORT_SET_ENV_ROOT));
    ASSERT_NE(setEnvRoot_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* Symbol(const char* name) { return dlsym(handle_, name); }

  void* handle_ = nullptr;
  TSP_GetLibInfo_t getLibInfo_ = nullptr;
  TSP_SetEnvRoot_t setEnvRoot_ = nullptr;
};

TEST_F(LoadedDriver, NullOutPointersAreRefusedAndNothingIsWritten) {
  _TSP_FUNCTION_LIST* list = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  EXPECT_EQ(getLibInfo_(nullptr, &info), TSPR_INVALID_PARAM);
  // Each refused call leaves the other out pointer untouched.
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(getLibInfo_(&list, nullptr), TSPR_INVALID_PARAM);
  EXPECT_EQ(list, nullptr);
}

// Every entry is exported by its name as well; the table must hold each at
// its fixed position, so the order is checked against the exported names.
TEST_F(LoadedDriver, TableHoldsEveryEntryAtItsPosition) {
  static const char* const kOrder[31] = {
      "TSPGetLibInfo",  "TSPInitialize",     "TSPFinalize",        "TSPGetVersion",
      "TSPInitRoot",    "TSPInitPin",        "TSPChangePin",       "TSPVerifyPin",
      "TSPGetProperty", "TSPSetProperty",    "TSPLockToken",       "TSPUnlockToken",
      "TSPResetStatus", "TSPCreatePKIApp",   "TSPCreateFile",      "TSPChangeToPKIApp",
      "TSPCreatePKIAppEnd", "TSPOpenFile",   "TSPReadBinary",      "TSPWriteBinary",
      "TSPGenRandom",   "TSPEncrypt",        "TSPDecrypt",         "TSPSign",
      "TSPVerify",      "TSPGenKey",         "TSPGenKeyPair",      "TSPReadKey",
      "TSPWriteKey",    "TSPDirectCmd",      "TSPExtraCmd"};
  _TSP_FUNCTION_LIST* list = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  ASSERT_EQ(getLibInfo_(&list, &info), TSPR_OK);
  void* entries[31];
  // The function list must be exactly 31 pointer-sized slots, so copying it into void* slots gives
  // one pointer per position.
  static_assert(sizeof entries == sizeof *list);
  std::memcpy(entries, list, sizeof entries);
  for (int pos = 0; pos < 31; ++pos) {
    void* exported = Symbol(kOrder[pos]);
    ASSERT_NE(exported, nullptr) << kOrder[pos];
    EXPECT_EQ(entries[pos], exported) << "position " << pos << " is not " << kOrder[pos];
  }
}

TEST_F(LoadedDriver, DescribesTheKX31AndAnswersAlikeTwice) {
  _TSP_FUNCTION_LIST* list = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  ASSERT_EQ(getLibInfo_(&list, &info), TSPR_OK);
  _TSP_FUNCTION_LIST* list2 = nullptr;
  _TSP_LIB_INFO* info2 = nullptr;
  ASSERT_EQ(getLibInfo_(&list2, &info2), TSPR_OK);
  // A second call returns the same pointers, so the table and description are fixed objects, not
  // rebuilt per call.
  EXPECT_EQ(list, list2);
  EXPECT_EQ(info, info2);

  EXPECT_STREQ(info->szLibName, "Okyra7400KX31 TSP");
  EXPECT_EQ(std::memcmp(info->ID, KX31_PROVIDER_ID, 16), 0);
  ASSERT_EQ(info->ulTokenTypeCount, 1u);
  const _TSP_TOKEN_TYPE_INFO& type = info->pTokenTypes[0];
  EXPECT_STREQ(type.szModelName, "Okyra7400_KX31");
  EXPECT_EQ(type.ulATRLen, 18u);

  // The daemon's matching rule: equal length, equal wherever the mask is set.
  // The token's ATR form must match, also with another version byte, and a
  // token of another model must not.
  auto matches = [&](const uint8_t* form) {
    for (uint32_t i = 0; i < type.ulATRLen; ++i)
      if ((form[i] & type.ATRMask[i]) != (type.ATR[i] & type.ATRMask[i])) return false;
    return true;
  };
  // The form has byte 0 set to zero, with the token's 17-byte ATR copied into bytes 1 to 17,
  // making the 18 bytes the description claims.
  uint8_t form[18] = {0};
  std::memcpy(form + 1, KX31_ATR, 17);
  EXPECT_TRUE(matches(form));
  // Changing the version byte still matches, so the mask does not cover that position.
  form[1 + KX31_ATR_VERSION_INDEX] = 0x35;
  EXPECT_TRUE(matches(form));
  // Flipping one bit of byte 3 must break the match, so the mask covers that bit.
  form[3] ^= 0x01;
  EXPECT_FALSE(matches(form));
  // Past the 18 used bytes, ATR and mask stay zero up to byte 63.
  for (uint32_t i = 18; i < 64; ++i) {
    EXPECT_EQ(type.ATR[i], 0) << i;
    EXPECT_EQ(type.ATRMask[i], 0) << i;
  }
}

TEST_F(LoadedDriver, VersionAndFixedAnswers) {
  _TSP_FUNCTION_LIST* list = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  ASSERT_EQ(getLibInfo_(&list, &info), TSPR_OK);
  // Every selector from 0 to TSP_GET_VER_TSP reports version 1.0.
  for (uint32_t selector = 0; selector <= TSP_GET_VER_TSP; ++selector) {
    uint8_t version[2] = {0xEE, 0xEE};
    EXPECT_EQ(list->TSPGetVersion(selector, version), TSPR_OK);
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(version[1], 0);
  }
  uint8_t version[2] = {0xEE, 0xEE};
  // Selector 4 is refused and leaves the buffer as it was; a null buffer is refused too.
  EXPECT_EQ(list->TSPGetVersion(4, version), TSPR_INVALID_PARAM);
  EXPECT_EQ(version[0], 0xEE);
  EXPECT_EQ(list->TSPGetVersion(TSP_GET_VER_TSP, nullptr), TSPR_INVALID_PARAM);

  // The unsupported entries answer 1 for any handle, without looking at it.
  const TSP_HANDLE garbage = 0xDEADBEEF;
  EXPECT_EQ(list->TSPInitRoot(garbage, 0, nullptr, 0, nullptr, 0), TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPResetStatus(garbage, 0), TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPCreatePKIApp(garbage, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr),
            TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPCreateFile(garbage, 0, 0, 0), TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPCreatePKIAppEnd(garbage), TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPVerify(garbage, 0, 0, nullptr, 0, nullptr, 0), TSPR_NOT_SUPPORTED);
  EXPECT_EQ(list->TSPGenKey(garbage, 0, 0, 0), TSPR_NOT_SUPPORTED);
}

// Without a token on the bus: handles that TSPInitialize never returned.
class UnknownHandles : public LoadedDriver {
 protected:
  // The USB_FIND semaphore is removed in case the lookup created it, so it does not carry into the
  // next test.
  void TearDown() override {
    our_test_namespace::CProcessMutex::ReMove("USB_FIND");
    LoadedDriver::TearDown();
  }
  qvtest::IpcIsolation isolation_;
};

TEST_F(UnknownHandles, InitializeFindsNothingAndEveryTokenEntryAnswers41) {
  _TSP_FUNCTION_LIST* f = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  ASSERT_EQ(getLibInfo_(&f, &info), TSPR_OK);

  TSP_HANDLE h = 0x1234;
  EXPECT_EQ(f->TSPInitialize(&h, "KX 0", nullptr, 0), TSPR_INVALID_PARAM);
  // The id has the same layout as DeviceId builds: "006", NUL, "002". With no token on the bus the
  // call answers TSPR_TOKEN_NOT_PRESENT and h keeps its old value.
  const uint8_t id[] = {'0', '0', '6', 0, '0', '0', '2'};
  EXPECT_EQ(f->TSPInitialize(&h, "KX 0", id, sizeof id), TSPR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(h, 0x1234u);

  uint8_t buf[300] = {};
  uint32_t len = sizeof buf;
  _TSP_FILE_INFO fileInfo;
  _TSP_PUBLIC_KEY key{};
  // 0x1234 was never issued by TSPInitialize, so every entry must reject it by handle, including
  // the size-only TSPDirectCmd query.
  const TSP_RESULT results[] = {
      f->TSPFinalize(h),
      f->TSPInitPin(h, buf, 4, buf, 4),
      f->TSPChangePin(h, 0, buf, 4, buf, 4),
      f->TSPVerifyPin(h, 0, buf, 4),
      f->TSPGetProperty(h, TSP_PROP_SERIAL, buf, &len),
      f->TSPSetProperty(h, TSP_PROP_LABEL, buf, 32),
      f->TSPLockToken(h),
      f->TSPUnlockToken(h),
      f->TSPChangeToPKIApp(h),
      f->TSPOpenFile(h, TSP_FILE_INDEX_PUBLIC, &fileInfo),
      f->TSPReadBinary(h, 0, &len, buf),
      f->TSPWriteBinary(h, 0, &len, buf),
      f->TSPGenRandom(h, &len, buf),
      f->TSPEncrypt(h, 0, 1, buf, 4, buf, &len),
      f->TSPDecrypt(h, 0, 1, buf, 4, buf, &len),
      f->TSPSign(h, 0, 1, buf, 4, buf, &len),
      f->TSPGenKeyPair(h, 0, &key, nullptr),
      f->TSPReadKey(h, 0, TSP_KEY_TYPE_RSA_PUBLIC, &key),
      f->TSPWriteKey(h, 0, TSP_KEY_TYPE_RSA_PUBLIC, &key),
      f->TSPDirectCmd(h, buf, 5, nullptr, &len),
      f->TSPExtraCmd(h, 0, buf, 4, buf, &len),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
    EXPECT_EQ(results[i], TSPR_INVALID_HANDLE) << "entry #" << i;
}

TEST(DriverExports, OnlyTheTspEntriesAreExported) {
  FILE* nm = popen("nm -D --defined-only " TSP_KX31_PATH, "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  int count = 0;
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::string symbol = line;
    // nm prints the symbol name as the last field of each line, so the text after the last space
    // is kept and the newline stripped.
    symbol = symbol.substr(symbol.rfind(' ') + 1);
    symbol.erase(symbol.find_last_not_of('\n') + 1);
    EXPECT_EQ(symbol.rfind("TSP", 0), 0u) << "exported: " << symbol;
    ++count;
  }
  EXPECT_EQ(pclose(nm), 0);
  // 33 exported symbols means nothing beyond the 31 table entries and the two extra TSP functions
  // is exported.
  EXPECT_EQ(count, 33);  // the 31 entries, TSPSetEnvRoot and TSPRemoveLeftoverLocks
}

}  // namespace
