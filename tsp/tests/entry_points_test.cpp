// The 31 entries as the daemon reaches them: tsp_kx31.so loaded with dlopen,
// virtual tokens behind the libusb stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "runtime/process_mutex.h"
#include "tsp/tests/driver_token_fixture.h"
#include "vtoken/bytes.h"
#include "vtoken/fault.h"

namespace tsptest {
namespace {

// Loads the driver with dlopen in SetUp and closes it in TearDown. Every call goes through the
// function table f_ from TSPGetLibInfo, on top of the fixture's virtual tokens and root.
class EntryPoints : public DriverTokenTest {
 protected:
  void SetUp() override {
    DriverTokenTest::SetUp();
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the driver's symbols out
    // of the global namespace.
    lib_ = dlopen(TSP_KX31_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    setRoot_ = reinterpret_cast<TSP_SetEnvRoot_t>(dlsym(lib_, TSP_EXPORT_SET_ENV_ROOT));
    auto getInfo = reinterpret_cast<TSP_GetLibInfo_t>(dlsym(lib_, TSP_EXPORT_GET_LIB_INFO));
    // The loaded library is handed the fixture's root through its own exported setter before any
    // entry runs, so the key file the fixture wrote is found.
    setRoot_(EnvRoot().c_str());
    _TSP_LIB_INFO* info = nullptr;
    // TSPGetLibInfo refuses a null info pointer, so one is passed even though only the function
    // table is kept.
    ASSERT_EQ(getInfo(&f_, &info), TSPR_OK);
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
    DriverTokenTest::TearDown();
  }
  // h stays 0 unless TSPInitialize succeeds, so a failed initialisation yields handle 0.
  TSP_HANDLE Initialize(const std::string& name) {
    const std::string id = DeviceId(name);
    TSP_HANDLE h = 0;
    EXPECT_EQ(f_->TSPInitialize(&h, "KX 0", reinterpret_cast<const uint8_t*>(id.data()),
                                uint32_t(id.size())),
              TSPR_OK);
    return h;
  }

  void* lib_ = nullptr;
  TSP_SetEnvRoot_t setRoot_ = nullptr;
  _TSP_FUNCTION_LIST* f_ = nullptr;
};

// Once finalized, the handle is gone everywhere: a second TSPFinalize, later entries, and even a
// size-only property query answer TSPR_INVALID_HANDLE.
TEST_F(EntryPoints, HandleLifeCycle) {
  CreateToken("a");
  const TSP_HANDLE h = Initialize("a");
  EXPECT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
  EXPECT_EQ(f_->TSPLockToken(h), TSPR_OK);
  EXPECT_EQ(f_->TSPLockToken(h), TSPR_OK);  // recursive for the holder
  EXPECT_EQ(f_->TSPUnlockToken(h), TSPR_OK);
  EXPECT_EQ(f_->TSPUnlockToken(h), TSPR_OK);
  EXPECT_EQ(f_->TSPFinalize(h), TSPR_OK);
  EXPECT_EQ(f_->TSPFinalize(h), TSPR_INVALID_HANDLE);
  EXPECT_EQ(f_->TSPChangeToPKIApp(h), TSPR_INVALID_HANDLE);
  uint32_t len = 0;
  EXPECT_EQ(f_->TSPGetProperty(h, TSP_PROP_SERIAL, nullptr, &len), TSPR_INVALID_HANDLE);
}

// A daemon without an environment root hands the driver null: the empty
// root, under which the driver's files are those of the built-in root, and
// no longer those of a root handed over before. The user PIN's
// initialisation shows it: it needs the key file.
TEST_F(EntryPoints, ANullEnvironmentRootIsTheEmptyOne) {
  CreateToken("a");
  // Each call uses a new handle: it enters the application, sets the user PIN to the 5 bytes
  // "fresh" with the SO PIN, and finalizes. It returns only the TSPInitPin result, so the two runs
  // under different roots can be compared.
  const auto initUserPin = [&] {
    const TSP_HANDLE h = Initialize("a");
    EXPECT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
    const TSP_RESULT rv = f_->TSPInitPin(h, Text(kSoPin), uint32_t(std::strlen(kSoPin)), Text("fresh"), 5);
    EXPECT_EQ(f_->TSPFinalize(h), TSPR_OK);
    return rv;
  };
  ASSERT_EQ(initUserPin(), TSPR_OK) << "under the test's root, which holds the key file";
  setRoot_(nullptr);
  EXPECT_EQ(initUserPin(), TSPR_DEVICE_ERROR) << "the key file of the earlier root is still read";
}

TEST_F(EntryPoints, PropertiesFollowTheTwoCallRule) {
  // The image gets OEM id 01 02 03 04 so the property can be compared byte for byte.
  CreateToken("a", [](vtoken::CardImage& image) { image.oem_id = {1, 2, 3, 4}; });
  const TSP_HANDLE h = Initialize("a");
  ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
  // size is the exact length the driver must report; an empty data string means only the size is
  // checked, as for the label, token id and algorithms.
  struct Case { TSP_PROPERTY id; uint32_t size; std::string data; };
  const vtoken::CardImage image = Tokens().read("a");
  const Case cases[] = {
      {TSP_PROP_CONST_1, 4, "00 80 00 00"},
      {TSP_PROP_SERIAL, 8, vtoken::to_hex(image.serial.data(), 8)},
      {TSP_PROP_LABEL, 32, ""},
      {TSP_PROP_TOKEN_ID, 130, ""},
      {TSP_PROP_CONST_5, 18, "FF FF FF FF FF FF FF 00 FF FF FF FF FF FF FF 00 00 00"},
      {TSP_PROP_MANUFACTURER, 32, HexOf(Text("Kestrix Technologies Co., Ltd.  "), 32)},
      {TSP_PROP_PIN_INFO, 8, "0A 0A 0A 0A 04 00 00 00"},
      {TSP_PROP_CONST_8, 4, "E8 03 00 00"},
      {TSP_PROP_CONST_9, 4, "02 00 00 00"},
      {TSP_PROP_MAX_PIN_LEN, 4, "E8 03 00 00"},
      {TSP_PROP_MIN_PIN_LEN, 4, "02 00 00 00"},
      {TSP_PROP_MODEL, 14, HexOf(Text("Okyra7400_KX31"), 14)},
      {TSP_PROP_ALGORITHMS, 96, ""},
      {TSP_PROP_OEM_ID, 4, "01 02 03 04"},
      {TSP_PROP_COS_VERSION, 4, "02 01 02 01"},
  };
  for (const Case& c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(f_->TSPGetProperty(h, c.id, nullptr, &size), TSPR_OK) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
    uint8_t data[200];
    // One byte short must fail and still report the full size: the serial's 8 becomes 7, the call
    // answers TSPR_BUFFER_TOO_SMALL, and size is set back to 8.
    size = c.size - 1;
    EXPECT_EQ(f_->TSPGetProperty(h, c.id, data, &size), TSPR_BUFFER_TOO_SMALL) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
    // The 200-byte buffer exceeds the largest expected property, the 130-byte token id.
    size = sizeof data;
    ASSERT_EQ(f_->TSPGetProperty(h, c.id, data, &size), TSPR_OK) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
    if (!c.data.empty()) {
      EXPECT_EQ(HexOf(data, c.size), c.data) << c.id;
    }
  }
  // Unknown ids are refused without touching size, which keeps its 77.
  for (TSP_PROPERTY unknown : {0u, 15u, 16u, 18u}) {
    uint32_t size = 77;
    EXPECT_EQ(f_->TSPGetProperty(h, unknown, nullptr, &size), TSPR_INVALID_PARAM);
    EXPECT_EQ(size, 77u);
  }
  // The label set and read back; other ids and lengths are refused.
  const char label[] = "Entry label                     ";
  EXPECT_EQ(f_->TSPSetProperty(h, TSP_PROP_LABEL, Text(label), 32), TSPR_OK);
  uint8_t back[32];
  uint32_t size = sizeof back;
  ASSERT_EQ(f_->TSPGetProperty(h, TSP_PROP_LABEL, back, &size), TSPR_OK);
  EXPECT_EQ(std::memcmp(back, label, 32), 0);
  // The label is written only at exactly 32 bytes, and the serial cannot be written at all.
  EXPECT_EQ(f_->TSPSetProperty(h, TSP_PROP_LABEL, Text(label), 31), TSPR_INVALID_PARAM);
  EXPECT_EQ(f_->TSPSetProperty(h, TSP_PROP_LABEL, Text(label), 33), TSPR_INVALID_PARAM);
  EXPECT_EQ(f_->TSPSetProperty(h, TSP_PROP_SERIAL, Text(label), 32), TSPR_INVALID_PARAM);
  EXPECT_EQ(f_->TSPFinalize(h), TSPR_OK);
}

TEST_F(EntryPoints, OemIdFailureAndOldCardOs) {
  // "old" has no OEM id and reads as zeros, while "bad" answers INS 0xFC with 6F 00 and reads as
  // FF bytes. Both still return TSPR_OK, without entering the PKI application.
  CreateToken("old", [](vtoken::CardImage& image) { image.has_oem_id = false; });
  CreateToken("bad");
  uint8_t oem[4];
  uint32_t size = 4;
  const TSP_HANDLE old = Initialize("old");
  ASSERT_EQ(f_->TSPGetProperty(old, TSP_PROP_OEM_ID, oem, &size), TSPR_OK);
  EXPECT_EQ(HexOf(oem, 4), "00 00 00 00");
  const TSP_HANDLE bad = Initialize("bad");
  // The fault is armed after TSPInitialize, so the initialisation's own exchanges are untouched.
  ArmFault("bad", ReplyFault(0xFC, "6F 00"));
  ASSERT_EQ(f_->TSPGetProperty(bad, TSP_PROP_OEM_ID, oem, &size), TSPR_OK);
  EXPECT_EQ(HexOf(oem, 4), "FF FF FF FF");
  f_->TSPFinalize(old);
  f_->TSPFinalize(bad);
}

TEST_F(EntryPoints, ArgumentChecksComeInTheirOrder) {
  CreateToken("a");
  const TSP_HANDLE h = Initialize("a");
  ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
  // The transcript is cleared after entering the application, so the final check sees only
  // commands sent by the calls below.
  ClearTranscript("a");
  uint8_t buf[256];
  uint32_t len = sizeof buf;
  uint32_t zero = 0;
  _TSP_PUBLIC_KEY key{};
  // A braced initializer evaluates its elements left to right, so the calls run in the listed
  // order. Each must be refused by its argument check; TSPEncrypt answers TSPR_NOT_SUPPORTED even
  // with well-formed arguments.
  const struct { TSP_RESULT got; TSP_RESULT expected; const char* what; } cases[] = {
      {f_->TSPChangePin(h, 3, nullptr, 0, nullptr, 0), TSPR_INVALID_PARAM, "change flags"},
      {f_->TSPChangePin(h, 0, nullptr, 4, Text("ab"), 2), TSPR_INVALID_PARAM, "change old"},
      {f_->TSPChangePin(h, 0, Text("ab"), 2, Text("ab"), 0), TSPR_INVALID_PARAM, "change new"},
      {f_->TSPVerifyPin(h, 2, Text("ab"), 2), TSPR_INVALID_PARAM, "verify flags"},
      {f_->TSPVerifyPin(h, 0, Text("ab"), 0), TSPR_INVALID_PARAM, "verify length"},
      {f_->TSPInitPin(h, Text("ab"), 2, nullptr, 2), TSPR_INVALID_PARAM, "init user"},
      {f_->TSPGenRandom(h, &zero, nullptr), TSPR_INVALID_PARAM, "random zero"},
      {f_->TSPGenRandom(h, &len, nullptr), TSPR_INVALID_PARAM, "random buffer"},
      {f_->TSPReadKey(h, 10, TSP_KEY_TYPE_RSA_PUBLIC, &key), TSPR_INVALID_PARAM, "read index 10"},
      {f_->TSPReadKey(h, 9, TSP_KEY_TYPE_RSA_PUBLIC, &key), TSPR_INVALID_PARAM, "read index 9"},
      {f_->TSPReadKey(h, 0, TSP_KEY_TYPE_RSA_PRIVATE, &key), TSPR_INVALID_PARAM, "read type"},
      {f_->TSPWriteKey(h, 0, 8, &key), TSPR_INVALID_PARAM, "write type 8"},
      {f_->TSPWriteKey(h, 9, TSP_KEY_TYPE_RSA_PUBLIC, &key), TSPR_INVALID_PARAM, "write 9"},
      {f_->TSPWriteKey(h, 10, TSP_KEY_TYPE_RSA_PUBLIC, &key), TSPR_INVALID_PARAM, "write 10"},
      {f_->TSPDecrypt(h, 0, 1, nullptr, 4, buf, &len), TSPR_INVALID_PARAM, "decrypt input"},
      {f_->TSPSign(h, 0, 1, buf, 0, buf, &len), TSPR_INVALID_PARAM, "sign input"},
      {f_->TSPGenKeyPair(h, 0, nullptr, nullptr), TSPR_INVALID_PARAM, "generate record"},
      {f_->TSPEncrypt(h, 0, 1, buf, 4, buf, &len), TSPR_NOT_SUPPORTED, "encrypt"},
      {f_->TSPExtraCmd(h, 0, buf, 4, buf, &len), TSPR_INVALID_PARAM, "extra"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_TRUE(Commands("a").empty());  // refused before the card is asked
  f_->TSPFinalize(h);
}

TEST_F(EntryPoints, FileAndRandomResultsAreMapped) {
  CreateToken("a");
  const TSP_HANDLE h = Initialize("a");
  _TSP_FILE_INFO info;
  // Opening a file fails before the PKI application is selected.
  EXPECT_EQ(f_->TSPOpenFile(h, TSP_FILE_INDEX_PUBLIC, &info), TSPR_OPEN_FILE_FAILED);  // outside
  ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
  uint8_t buf[16];
  uint32_t len = sizeof buf;
  // With no file open, reading and writing fail with their own codes.
  EXPECT_EQ(f_->TSPReadBinary(h, 0, &len, buf), TSPR_READ_FAILED);  // nothing open
  EXPECT_EQ(f_->TSPWriteBinary(h, 0, &len, buf), TSPR_WRITE_FAILED);
  ASSERT_EQ(f_->TSPOpenFile(h, TSP_FILE_INDEX_PUBLIC, &info), TSPR_OK);
  EXPECT_EQ(info.ulFileSize, 16384u);
  // 16 bytes at 0xFFF8 would end at 0x10008, beyond 0x10000.
  EXPECT_EQ(f_->TSPReadBinary(h, 0xFFF8, &len, buf), TSPR_READ_FAILED);  // past 64 KiB
  // Instruction 0x84 is answered with an error status. TSPGenRandom maps it to TSPR_RANDOM_FAILED
  // and leaves len as it was.
  ArmFault("a", ReplyFault(0x84, "6A 86"));
  EXPECT_EQ(f_->TSPGenRandom(h, &len, buf), TSPR_RANDOM_FAILED);
  EXPECT_EQ(len, sizeof buf);

  // Pass-through: a size query sends nothing.
  ClearTranscript("a");
  uint32_t respLen = 0;
  EXPECT_EQ(f_->TSPDirectCmd(h, Text("\x80\xEA\x00\x00\x08"), 5, nullptr, &respLen), TSPR_OK);
  EXPECT_EQ(respLen, 258u);
  EXPECT_TRUE(Commands("a").empty());
  uint8_t resp[258];
  respLen = sizeof resp;
  EXPECT_EQ(f_->TSPDirectCmd(h, Text("\x80\xEA\x00\x00\x08"), 5, resp, &respLen), TSPR_OK);
  // The real exchange sets respLen to the 10 bytes actually returned, not the 258-byte ceiling the
  // size query reported.
  EXPECT_EQ(respLen, 10u);
  f_->TSPFinalize(h);
}

// A write cut off by the token's removal answers "not present", before or
// after the card applied it; one cut off by any other USB failure stays a
// failed write.
TEST_F(EntryPoints, AWriteCutOffByTheTokensRemovalAnswersNotPresent) {
  // Each case runs on its own token, because a pulled token is not reinserted.
  const struct Case {
    const char* name;  // also the token's
    vtoken::Fault::Kind kind;
    vtoken::UsbStage stage;
    TSP_RESULT expected;
  } cases[] = {
      {"pulled-at-send", vtoken::Fault::Kind::remove, vtoken::UsbStage::send, TSPR_TOKEN_NOT_PRESENT},
      {"pulled-at-status", vtoken::Fault::Kind::remove, vtoken::UsbStage::status, TSPR_TOKEN_NOT_PRESENT},
      {"usb-error", vtoken::Fault::Kind::usb_error, vtoken::UsbStage::status, TSPR_WRITE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateToken(c.name);
    const TSP_HANDLE h = Initialize(c.name);
    ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
    _TSP_FILE_INFO info;
    ASSERT_EQ(f_->TSPOpenFile(h, TSP_FILE_INDEX_PUBLIC, &info), TSPR_OK);
    vtoken::Fault fault;
    fault.kind = c.kind;
    fault.stage = c.stage;
    fault.value = 5;  // EIO, for the USB error
    ArmFault(c.name, fault);
    uint8_t buf[16] = {};
    uint32_t len = sizeof buf;
    // The write is the first exchange after the fault is armed, so the fault hits the write
    // itself.
    EXPECT_EQ(f_->TSPWriteBinary(h, 0, &len, buf), c.expected);
    f_->TSPFinalize(h);
  }
}

// The PIN commands too: a PIN command whose exchange the token's removal cut
// off, before or after the card ran it, answers "not present", not a wrong
// PIN.
TEST_F(EntryPoints, APinCommandCutOffByTheTokensRemovalAnswersNotPresent) {
  const size_t userLen = std::strlen(kUserPin), soLen = std::strlen(kSoPin);
  const struct Command {
    const char* name;
    std::function<TSP_RESULT(TSP_HANDLE)> run;
  } commands[] = {
      {"verify", [&](TSP_HANDLE h) { return f_->TSPVerifyPin(h, TSP_PIN_USER, Text(kUserPin), uint32_t(userLen)); }},
      {"change",
       [&](TSP_HANDLE h) {
         return f_->TSPChangePin(h, TSP_PIN_USER, Text(kUserPin), uint32_t(userLen), Text("new-pin"), 7);
       }},
      {"init",
       [&](TSP_HANDLE h) { return f_->TSPInitPin(h, Text(kSoPin), uint32_t(soLen), Text("new-pin"), 7); }},
  };
  for (const Command& command : commands) {
    for (const vtoken::UsbStage stage : {vtoken::UsbStage::send, vtoken::UsbStage::status}) {
      // A fresh token per command and stage, named from both, keeps a changed PIN or a pulled
      // token out of the next run.
      const std::string name = std::string(command.name) + "-" + vtoken::stage_name(stage);
      SCOPED_TRACE(name);
      CreateToken(name);
      const TSP_HANDLE h = Initialize(name);
      ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
      vtoken::Fault fault;
      fault.kind = vtoken::Fault::Kind::remove;
      fault.stage = stage;
      ArmFault(name, fault);
      EXPECT_EQ(command.run(h), TSPR_TOKEN_NOT_PRESENT);
      f_->TSPFinalize(h);
    }
  }
}

// Once its device has gone, every entry that reaches the card answers
// "not present", whichever exchange found it gone: a token pulled out before
// the entry, or at the send of its first command (the card never ran it) or
// at its status (its answer lost). PIN information and the OEM id, which
// stand in for what they cannot read, included.
TEST_F(EntryPoints, EveryEntryThatReachesTheCardAnswersItsRemovalNotPresent) {
  // The modulus has non-zero top and bottom bytes, so it is a full 128-byte value. buf's 300 bytes
  // exceed any output these entries return.
  uint8_t buf[300] = {};
  uint32_t len = 0;
  uint8_t modulus[128] = {}, exponent[3] = {1, 0, 1};
  modulus[0] = 0xC1;
  modulus[127] = 0x01;
  _TSP_PUBLIC_KEY key{sizeof modulus, sizeof exponent, modulus, exponent};
  const uint8_t label[32] = {'L'};
  const uint8_t block[128] = {0x00, 0x01};
  // The outer lambda's id parameter ends when it returns, so the inner callable copies id and
  // shares only buf and len.
  const auto property = [&](TSP_PROPERTY id) {
    return [&, id](TSP_HANDLE h) {
      len = sizeof buf;
      return f_->TSPGetProperty(h, id, buf, &len);
    };
  };
  const size_t userLen = std::strlen(kUserPin), soLen = std::strlen(kSoPin);
  const struct Entry {
    const char* name;
    std::function<TSP_RESULT(TSP_HANDLE)> call;
  } entries[] = {
      {"TSPChangeToPKIApp", [&](TSP_HANDLE h) { return f_->TSPChangeToPKIApp(h); }},
      {"TSPOpenFile",
       [&](TSP_HANDLE h) {
         _TSP_FILE_INFO info;
         return f_->TSPOpenFile(h, TSP_FILE_INDEX_PRIVATE, &info);
       }},
      {"TSPReadBinary",
       [&](TSP_HANDLE h) {
         len = 16;
         return f_->TSPReadBinary(h, 0, &len, buf);
       }},
      {"TSPWriteBinary",
       [&](TSP_HANDLE h) {
         len = 16;
         return f_->TSPWriteBinary(h, 0, &len, buf);
       }},
      {"TSPGenRandom",
       [&](TSP_HANDLE h) {
         len = 16;
         return f_->TSPGenRandom(h, &len, buf);
       }},
      {"TSPVerifyPin", [&](TSP_HANDLE h) { return f_->TSPVerifyPin(h, TSP_PIN_USER, Text(kUserPin), uint32_t(userLen)); }},
      {"TSPChangePin",
       [&](TSP_HANDLE h) {
         return f_->TSPChangePin(h, TSP_PIN_USER, Text(kUserPin), uint32_t(userLen), Text("new-pin"), 7);
       }},
      {"TSPInitPin", [&](TSP_HANDLE h) { return f_->TSPInitPin(h, Text(kSoPin), uint32_t(soLen), Text("new-pin"), 7); }},
      {"TSPGetProperty(serial)", property(TSP_PROP_SERIAL)},
      {"TSPGetProperty(label)", property(TSP_PROP_LABEL)},
      {"TSPGetProperty(PIN information)", property(TSP_PROP_PIN_INFO)},
      {"TSPGetProperty(OEM id)", property(TSP_PROP_OEM_ID)},
      {"TSPSetProperty", [&](TSP_HANDLE h) { return f_->TSPSetProperty(h, TSP_PROP_LABEL, label, sizeof label); }},
      {"TSPSign",
       [&](TSP_HANDLE h) {
         len = sizeof buf;
         return f_->TSPSign(h, 0, TSP_PAD_RSA_PKCS, Text("digest"), 6, buf, &len);
       }},
      {"TSPDecrypt",
       [&](TSP_HANDLE h) {
         len = sizeof buf;
         return f_->TSPDecrypt(h, 0, TSP_PAD_RSA_X509, block, sizeof block, buf, &len);
       }},
      {"TSPGenKeyPair",
       [&](TSP_HANDLE h) {
         _TSP_PUBLIC_KEY generated{1024, sizeof exponent, modulus, exponent};
         return f_->TSPGenKeyPair(h, 0x0201, &generated, nullptr);
       }},
      {"TSPReadKey", [&](TSP_HANDLE h) { return f_->TSPReadKey(h, 0, TSP_KEY_TYPE_RSA_PUBLIC, &key); }},
      {"TSPWriteKey", [&](TSP_HANDLE h) { return f_->TSPWriteKey(h, 2, TSP_KEY_TYPE_RSA_PUBLIC, &key); }},
      {"TSPDirectCmd",
       [&](TSP_HANDLE h) {
         len = sizeof buf;
         return f_->TSPDirectCmd(h, Text("\x00\x84\x00\x00\x08"), 5, buf, &len);
       }},
  };
  CreateToken("a");
  for (const Entry& entry : entries) {
    // There are 19 entries and three ways for each, so 57 runs on the one token "a".
    for (const std::string way : {"before", "remove:send", "remove:status"}) {
      SCOPED_TRACE(std::string(entry.name) + ", pulled " + way);
      const TSP_HANDLE h = Initialize("a");
      _TSP_FILE_INFO info;
      // The application and public file are set up before the token is pulled or the fault armed.
      // Those exchanges succeed, the file-reading entries have an open file, and the entry's own
      // exchange meets the removal.
      ASSERT_EQ(f_->TSPChangeToPKIApp(h), TSPR_OK);
      ASSERT_EQ(f_->TSPOpenFile(h, TSP_FILE_INDEX_PUBLIC, &info), TSPR_OK);
      if (way == "before") {
        Tokens().remove("a");
      } else {
        ArmFault("a", vtoken::parse_fault(way));
      }
      // TSPReadKey writes into key, so key is reset before each call to the 128-byte modulus and
      // 3-byte exponent that TSPWriteKey is handed.
      key = {sizeof modulus, sizeof exponent, modulus, exponent};
      EXPECT_EQ(entry.call(h), TSPR_TOKEN_NOT_PRESENT);
      // A token that is no longer inserted shows that the armed removal fired during the entry, so
      // the entry did exchange with the card.
      EXPECT_FALSE(Tokens().list().at(0).inserted) << "the entry sent nothing";
      EXPECT_EQ(f_->TSPFinalize(h), TSPR_OK);
      // The token is reinserted and its faults cleared, so a fault that never fired cannot hit the
      // next run.
      if (!Tokens().list().at(0).inserted) Tokens().insert("a");
      Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });
    }
  }
}

// What the driver serves without the card (the token lock, fixed
// properties, the entry it does not support) names the removal once an
// exchange has found the device gone; the token is unlocked and its handle
// ended as ever.
TEST_F(EntryPoints, AnEntryThatDoesNotReachTheCardAnswersAKnownRemovalNotPresent) {
  CreateToken("a");
  const TSP_HANDLE h = Initialize("a");
  // The lock is taken before the removal; it must still be released afterwards.
  ASSERT_EQ(f_->TSPLockToken(h), TSPR_OK);
  Tokens().remove("a");
  EXPECT_EQ(f_->TSPChangeToPKIApp(h), TSPR_TOKEN_NOT_PRESENT) << "the exchange that finds it gone";
  EXPECT_EQ(f_->TSPUnlockToken(h), TSPR_OK);
  // Once the removal is known, entries served without the card also answer TSPR_TOKEN_NOT_PRESENT.
  // TSPEncrypt answers it instead of TSPR_NOT_SUPPORTED.
  EXPECT_EQ(f_->TSPLockToken(h), TSPR_TOKEN_NOT_PRESENT);
  uint8_t buf[300];
  uint32_t len = sizeof buf;
  EXPECT_EQ(f_->TSPEncrypt(h, 0, 0, buf, 16, buf, &len), TSPR_TOKEN_NOT_PRESENT);
  for (const TSP_PROPERTY id :
       {TSP_PROP_CONST_1, TSP_PROP_TOKEN_ID, TSP_PROP_CONST_5, TSP_PROP_MANUFACTURER, TSP_PROP_CONST_8,
        TSP_PROP_CONST_9, TSP_PROP_MAX_PIN_LEN, TSP_PROP_MIN_PIN_LEN, TSP_PROP_MODEL, TSP_PROP_ALGORITHMS,
        TSP_PROP_COS_VERSION}) {
    len = sizeof buf;
    EXPECT_EQ(f_->TSPGetProperty(h, id, buf, &len), TSPR_TOKEN_NOT_PRESENT) << "property " << id;
  }
  EXPECT_EQ(f_->TSPFinalize(h), TSPR_OK);
}

// TSPInitialize for a device that went before or while it was opened
// answers "not present"; one that is there and cannot be opened, or whose
// ATR cannot be read, keeps its own code.
TEST_F(EntryPoints, InitializeAnswersADeviceThatWentNotPresent) {
  CreateToken("a");
  const struct Case {
    const char* way;
    TSP_RESULT expected;
  } cases[] = {
      {"before", TSPR_TOKEN_NOT_PRESENT},
      {"remove:atr", TSPR_TOKEN_NOT_PRESENT},
      {"error:open:5", TSPR_INVALID_HANDLE},
      {"error:atr:5:always", TSPR_ATR_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    // DeviceId looks only at tokens on the bus, so the id is taken before "before" removes the
    // token.
    const std::string id = DeviceId("a");
    if (std::string(c.way) == "before") {
      Tokens().remove("a");
    } else {
      ArmFault("a", vtoken::parse_fault(c.way));
    }
    TSP_HANDLE h = 0;
    // An open error answers TSPR_INVALID_HANDLE, and an ATR error kept armed with "always" answers
    // TSPR_ATR_ERROR; a removal answers TSPR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(f_->TSPInitialize(&h, "KX 0", reinterpret_cast<const uint8_t*>(id.data()), uint32_t(id.size())),
              c.expected);
    // A failed initialisation leaves the handle at 0.
    EXPECT_EQ(h, 0u);
    // The token is restored to present and fault-free for the next case.
    if (!Tokens().list().at(0).inserted) Tokens().insert("a");
    Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });
  }
}

TEST_F(EntryPoints, TwoTokensFromTwoThreadsAtOnce) {
  // Separate buses give the two tokens different device ids and different lock names.
  CreateToken("a", {}, [](vtoken::TokenSetup& s) { s.bus = 1; });
  CreateToken("b", {}, [](vtoken::TokenSetup& s) { s.bus = 2; });
  const std::string ids[2] = {DeviceId("a"), DeviceId("b")};
  // Each thread writes only its own element. A failing result is kept even if later rounds
  // succeed, because only failures are stored.
  TSP_RESULT failures[2] = {0, 0};
  auto run = [&](int which) {
    for (int round = 0; round < 10; ++round) {
      TSP_HANDLE h = 0;
      const std::string& id = ids[which];
      TSP_RESULT rv = f_->TSPInitialize(&h, "KX", reinterpret_cast<const uint8_t*>(id.data()),
                                        uint32_t(id.size()));
      if (rv == TSPR_OK) rv = f_->TSPChangeToPKIApp(h);
      uint8_t random[16];
      uint32_t len = sizeof random;
      if (rv == TSPR_OK) rv = f_->TSPGenRandom(h, &len, random);
      if (rv == TSPR_OK) rv = f_->TSPFinalize(h);
      if (rv != TSPR_OK) failures[which] = rv;
    }
  };
  // The threads start together, and each runs 10 rounds of initialise, enter, draw 16 random bytes
  // and finalize on its own token.
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures[0], TSPR_OK);
  EXPECT_EQ(failures[1], TSPR_OK);
}

TEST_F(EntryPoints, SharedScanLockIsReplacedByAPrivateOne) {
  CreateToken("a");
  // A world-accessible USB_FIND semaphore is left in place before the driver runs.
  our_test_namespace::CProcessMutex stale;
  ASSERT_EQ(stale.Create("USB_FIND", 0666), 0);
  stale.Close();
  const TSP_HANDLE h = Initialize("a");
  // semget with flags 0 only looks the key up and creates nothing, so the semaphore found is the
  // one present after TSPInitialize.
  const int id = semget(our_test_namespace::CProcessMutex::KeyOf("USB_FIND"), 0, 0);
  ASSERT_GE(id, 0);
  struct semid_ds ds;
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  // Only the permission bits are compared; the semaphore under that key must now be owner-only.
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600);
  f_->TSPFinalize(h);
}

}  // namespace
}  // namespace tsptest
