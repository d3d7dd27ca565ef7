// The token access object against a daemon played by the test: the exact
// requests it sends, the replies it refuses, and what it does when the token
// goes away, a write-back fails or a cached PIN no longer works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <cstdio>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The KX31 token's own mechanism records.
Bytes Kx31Mechanisms() {
  const TOKEN_MECH_INFO rows[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                  {0x3, 512, 1024, 0xE7F01}, {0x4, 512, 1024, 0x2801},
                                  {0x5, 512, 1024, 0x2801},  {0x6, 512, 1024, 0x2801}};
  const auto* p = reinterpret_cast<const uint8_t*>(rows);
  return Bytes(p, p + sizeof rows);
}

class CryptTokenProtocol : public qvtest::IsolatedTest {
 protected:
  static constexpr uint32_t kSlot = ScriptedTokenDaemon::kSlotId;
  const std::string kUserPin = "1234";
  const std::string kSOPin = "87654321";

  void SetUp() override {
    mkdir(root_.File("conf").c_str(), 0755);
    qvtest::WriteFile(root_.File("conf/qvp11.ini"), "[TOKEN]\nDEFAULT_USER_PIN=24681357\n");
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    FormatVolumes();
    daemon_->SetPins(kUserPin, kSOPin);
    daemon_->SetProperty(TSP_PROP_SERIAL, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
    daemon_->SetProperty(TSP_PROP_LABEL, Text("scripted"));
    daemon_->SetProperty(TSP_PROP_MANUFACTURER, Text("Kestrix Technologies Co., Ltd."));
    daemon_->SetProperty(TSP_PROP_MODEL, Text("Okyra7400_KX31"));
    daemon_->SetProperty(TSP_PROP_PIN_INFO, {6, 6, 6, 6, 0x01, 0, 0, 0});
    daemon_->SetProperty(TSP_PROP_MAX_PIN_LEN, U32(16));
    daemon_->SetProperty(TSP_PROP_MIN_PIN_LEN, U32(4));
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, Kx31Mechanisms());
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    slot_ = std::make_unique<CTestSlot>(kSlot);
    token_ = std::make_unique<CCryptToken>(slot_.get(), slot_.get());
    ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), token_.get()));
    daemon_->ForgetRequests();
  }

  // The attach's reads and a lock after them, the reads answered `failure`
  // until the lock.
  void AttachFailingWith(uint32_t failure);

  void TearDown() override {
    token_.reset();
    slot_.reset();
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  // Both data files hold empty volumes before the module sees the token.
  void FormatVolumes() {
    CMemoryRealFile pub(daemon_->Token(), REAL_FILE_PUBLIC);
    CMemoryRealFile pri(daemon_->Token(), REAL_FILE_PRIVATE);
    CFAT8FileSystem fs;
    ASSERT_NE(fs.FormatVolume(&pub), nullptr);
    ASSERT_NE(fs.FormatVolume(&pri), nullptr);
  }

  template <typename Work>
  auto InBracket(Work work) {
    return InTokenBracket(slot_.get(), token_.get(), work);
  }

  // The last request of that code to the slot (notifications share codes).
  Bytes LastRequest(uint32_t ulCode) {
    Bytes last;
    for (const auto& request : daemon_->RequestsWithCode(ulCode))
      if (request.ulTarget == kSlot) last = request.payload;
    return last;
  }

  void AnswerWith(uint32_t ulCode, uint32_t ulReply, Bytes data) {
    daemon_->On(ulCode, [=](const Bytes&) { return ScriptedTokenDaemon::Answer{ulReply, data}; });
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CTestSlot> slot_;
  std::unique_ptr<CCryptToken> token_;
};

TEST_F(CryptTokenProtocol, RequestsAreLaidOutByteForByte) {
  const Bytes modulus = {0xC1, 0xC2, 0xC3, 0xC4};
  const Bytes exponent = {0xD1, 0xD2, 0xD3};
  const Bytes key16(16, 0x33);
  const uint8_t apdu[] = {0x00, 0x84};
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "New label", 9);
  struct Case {
    const char* what;
    std::function<void()> op;
    uint32_t ulCode;
    Bytes expected;
  };
  const Case cases[] = {
      {"key pair in slot 3 of 1024 bits", [&] { token_->cmd_GenKeyPair(3, 1024); }, CMD_GEN_KEY_PAIR,
       Cat({{3, 3, 0x00, 0x04, 0, 0}, Bytes(516, 0)})},
      {"private key without CRT parts",
       [&] {
         token_->cmd_WriteRSAPriKey(2, modulus.data(), 4, exponent.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, 0);
       },
       CMD_WRITE_KEY,
       Cat({U32(2), U32(2), U32(4), U32(0), U32(3), U32(0), U32(0), U32(0), U32(0), U32(0), modulus,
            exponent})},
      {"public key", [&] { token_->cmd_WriteRSAPubKey(5, modulus.data(), 4, exponent.data(), 3); }, CMD_WRITE_KEY,
       Cat({U32(5), U32(1), U32(4), U32(3), modulus, exponent})},
      {"SSF33 key", [&] { token_->cmd_WriteSSF33Key(CCryptToken::SSF33_KEY_INDEX, key16.data(), 16); },
       CMD_WRITE_KEY, Cat({U32(10), U32(8), key16})},
      {"PKCS#1 signature",
       [&] {
         CK_ULONG len = 0;
         token_->cmd_RSASignPKCS(1, exponent.data(), 3, nullptr, &len);
       },
       CMD_SIGN, Cat({{1}, U32(1), U32(3), exponent})},
      {"raw decryption",
       [&] {
         CK_ULONG len = 0;
         token_->cmd_RSADecryptRaw(7, modulus.data(), 4, nullptr, &len);
       },
       CMD_DECRYPT, Cat({{7}, U32(3), U32(4), modulus})},
      {"SCB2 block", [&] { token_->cmd_SCB2Encrypt(11, key16.data(), nullptr, 16); }, CMD_ENCRYPT,
       Cat({{11}, U32(0x8000002B), U32(16), key16})},
      {"public key read",
       [&] {
         uint8_t n[256], e[4];
         CK_ULONG nl = sizeof n, el = sizeof e;
         token_->cmd_ReadPubKey(4, n, &nl, e, &el);
       },
       CMD_READ_KEY, Cat({U32(4), U32(1), U32(256), U32(4)})},
      {"random", [&] { uint8_t r[16]; token_->cmd_GenRandom(r, 16); }, CMD_GEN_RANDOM, U32(16)},
      {"user PIN", [&] { token_->cmd_VerifyUPin(P(kUserPin), 4); }, CMD_VERIFY_PIN,
       Cat({U32(0), U32(4), Text(kUserPin)})},
      {"SO PIN change", [&] { token_->cmd_ChangeSOPin(P("ab"), 2, P("cde"), 3); }, CMD_CHANGE_PIN,
       Cat({U32(1), U32(2), U32(3), Text("abcde")})},
      {"user PIN set with the cached SO PIN",
       [&] {
         token_->CacheSOPin(P(kSOPin), 8);
         token_->cmd_InitUPin(P("9999"), 4);
       },
       CMD_INIT_PIN, Cat({U32(2), U32(8), U32(4), Text(kSOPin), Text("9999")})},
      {"label", [&] { token_->SetTokenLabel(label); }, CMD_SET_PROPERTY,
       Cat({U32(3), U32(32), Bytes(label, label + 32)})},
      {"extra command", [&] { token_->cmd_ExtraCommand(0x55, P("xy"), 2, nullptr, nullptr); }, CMD_EXTRA_COMMAND,
       Cat({U32(0x55), U32(2), Text("xy")})},
      {"direct command", [&] { token_->cmd_DirectCommand(apdu, 2, nullptr, nullptr); }, CMD_DIRECT_COMMAND,
       Cat({U32(0), U32(2), {0x00, 0x84}})},
  };
  for (const Case& c : cases) {
    InBracket([&] {
      c.op();
      return 0;
    });
    EXPECT_EQ(LastRequest(c.ulCode), c.expected) << c.what;
  }
}

TEST_F(CryptTokenProtocol, RepliesAreCheckedBeforeTheyAreUsed) {
  const Bytes data(32, 0x44);
  auto readKey = [&](Bytes reply, CK_ULONG* pExponentLen = nullptr) {
    AnswerWith(CMD_READ_KEY, CMDR_OK, reply);
    uint8_t n[256] = {}, e[4] = {};
    CK_ULONG nl = sizeof n, el = sizeof e;
    const CK_RV rv = token_->cmd_ReadPubKey(0, n, &nl, e, &el);
    if (pExponentLen != nullptr) *pExponentLen = el;
    return rv;
  };
  auto sign = [&](size_t replyLen, CK_ULONG room) {
    AnswerWith(CMD_SIGN, CMDR_OK, Bytes(replyLen, 0x5A));
    Bytes out(room);
    return token_->cmd_RSASignPKCS(0, data.data(), 20, out.data(), &room);
  };
  auto tokenId = [&](Bytes reply) {
    daemon_->SetProperty(TSP_PROP_TOKEN_ID, reply);
    uint8_t a[64], b[64];
    CK_ULONG al = sizeof a, bl = sizeof b;
    return token_->GetTokenIdInfo(a, &al, b, &bl);
  };
  Bytes idReply(130, 0);
  idReply[0] = 65;  // part 1 longer than its field
  struct Case {
    const char* what;
    std::function<CK_RV()> op;
    CK_RV expected;
  };
  const Case cases[] = {
      {"modulus longer than its room", [&] { return readKey(Cat({U32(300), U32(3), Bytes(303, 1)})); },
       CKR_FUNCTION_FAILED},
      {"stated lengths beyond the reply", [&] { return readKey(Cat({U32(128), U32(3), Bytes(100, 1)})); },
       CKR_FUNCTION_FAILED},
      {"reply shorter than its head", [&] { return readKey(Bytes(7, 0)); }, CKR_FUNCTION_FAILED},
      {"RSA output longer than any modulus", [&] { return sign(257, 512); }, CKR_FUNCTION_FAILED},
      {"RSA output longer than the room", [&] { return sign(128, 64); }, CKR_BUFFER_TOO_SMALL},
      {"RSA output that fits", [&] { return sign(128, 128); }, CKR_OK},
      {"block reply shorter than the input",
       [&] {
         AnswerWith(CMD_ENCRYPT, CMDR_OK, Bytes(16, 0));
         Bytes out(32);
         return token_->cmd_SSF33Encrypt(10, data.data(), out.data(), 32);
       },
       CKR_FUNCTION_FAILED},
      {"random reply one byte short",
       [&] {
         AnswerWith(CMD_GEN_RANDOM, CMDR_OK, Bytes(15, 0));
         uint8_t r[16];
         return token_->cmd_GenRandom(r, 16);
       },
       CKR_FUNCTION_FAILED},
      {"token id part over 64 bytes", [&] { return tokenId(idReply); }, CKR_FUNCTION_FAILED},
      {"token id reply too short", [&] { return tokenId(Bytes(129, 0)); }, CKR_FUNCTION_FAILED},
      {"PIN information of 7 bytes",
       [&] {
         daemon_->SetProperty(TSP_PROP_PIN_INFO, Bytes(7, 0));
         uint8_t info[8];
         return token_->GetPinInfo(info);
       },
       CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;

  CK_ULONG exponentLen = 0;
  EXPECT_EQ(readKey(Cat({U32(4), U32(5), Bytes{1, 2, 3, 4}, Bytes{9, 8, 7, 6, 5}}), &exponentLen), CKR_OK);
  EXPECT_EQ(exponentLen, 4u) << "an exponent is cut to four bytes";
}

// A reply without data (a decryption of an empty message, a block operation
// on no bytes) carries no data at all: nothing is copied, and the caller's
// buffer keeps what it held. Each runs on a token whose channel has never
// held a reply's data, where such a reply has no bytes to point to.
TEST_F(CryptTokenProtocol, AnEmptyReplyCopiesNothing) {
  const Bytes input(64, 0x21);
  struct Case {
    const char* what;
    uint32_t ulCode;
    std::function<CK_RV(CCryptToken&, uint8_t*, CK_ULONG*)> op;
  };
  const Case cases[] = {
      {"PKCS#1 decryption", CMD_DECRYPT,
       [&](CCryptToken& token, uint8_t* pOut, CK_ULONG* pLen) {
         return token.cmd_RSADecryptPKCS(1, input.data(), 64, pOut, pLen);
       }},
      {"raw signature", CMD_SIGN,
       [&](CCryptToken& token, uint8_t* pOut, CK_ULONG* pLen) {
         return token.cmd_RSASignRaw(1, input.data(), 64, pOut, pLen);
       }},
      {"SSF33 block of no bytes", CMD_ENCRYPT,
       [&](CCryptToken& token, uint8_t* pOut, CK_ULONG* pLen) {
         *pLen = 0;
         return token.cmd_SSF33Encrypt(CCryptToken::SSF33_KEY_INDEX, input.data(), pOut, 0);
       }},
      {"direct command", CMD_DIRECT_COMMAND,
       [&](CCryptToken& token, uint8_t* pOut, CK_ULONG* pLen) {
         return CK_RV{token.cmd_DirectCommand(input.data(), 5, pOut, pLen)};
       }},
  };
  for (const Case& c : cases) {
    AnswerWith(c.ulCode, CMDR_OK, {});
    CTestSlot slot(kSlot);
    CCryptToken token(&slot, &slot);
    Bytes out(64, 0xEE);
    CK_ULONG len = out.size();
    EXPECT_EQ(c.op(token, out.data(), &len), CKR_OK) << c.what;
    EXPECT_EQ(len, 0u) << c.what;
    EXPECT_EQ(out, Bytes(64, 0xEE)) << c.what;
  }
}

TEST_F(CryptTokenProtocol, TokenIdPartsAreServedEachByItsOwnBuffer) {
  Bytes reply(130, 0);
  reply[0] = 3;
  reply[1] = 'a', reply[2] = 'b', reply[3] = 'c';
  reply[65] = 10;
  daemon_->SetProperty(TSP_PROP_TOKEN_ID, reply);
  uint8_t a[8] = {}, b[8] = {};
  CK_ULONG al = sizeof a, bl = 4;
  EXPECT_EQ(token_->GetTokenIdInfo(a, &al, b, &bl), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(al, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 3), "abc");
  EXPECT_EQ(bl, 10u);
  EXPECT_EQ(token_->GetTokenIdInfo(nullptr, &al, nullptr, &bl), CKR_OK);
  EXPECT_EQ(al, 3u);
  EXPECT_EQ(bl, 10u);
}

TEST_F(CryptTokenProtocol, PassThroughKeepsTheDaemonsCodesAndBufferRules) {
  AnswerWith(CMD_DIRECT_COMMAND, CMDR_OK, {1, 2, 3, 4});
  const uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t out[4] = {};
  CK_ULONG len = 2;
  EXPECT_EQ(token_->cmd_DirectCommand(apdu, 5, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(out[0], 0) << "a reply that does not fit is not copied";
  len = 2;
  EXPECT_EQ(token_->cmd_DirectCommand(apdu, 5, nullptr, &len), CMDR_OK);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(token_->cmd_DirectCommand(apdu, 5, out, nullptr), CMDR_OK);
  EXPECT_EQ(out[0], 0);
  len = sizeof out;
  EXPECT_EQ(token_->cmd_DirectCommand(apdu, 5, out, &len), CMDR_OK);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));

  // A token that went away: the raw code for a management tool, and nothing
  // of this process's state is dropped for it.
  token_->CacheUserPin(P(kUserPin), 4);
  AnswerWith(CMD_DIRECT_COMMAND, CMDR_TOKEN_NOT_PRESENT, {});
  EXPECT_EQ(token_->cmd_DirectCommand(apdu, 5, out, &len), CMDR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK);
}

// A command deep inside a call learns that the token is gone: the PINs are
// forgotten at once, and the slot is asked to drop the rest when its
// transaction ends, not under the running call.
TEST_F(CryptTokenProtocol, TokenLossForgetsThePinsAndAsksTheSlotToUnloadLater) {
  AnswerWith(CMD_SIGN, CMDR_TOKEN_NOT_PRESENT, {});
  CScopedLockSlotHelper transaction(slot_.get());
  token_->CacheUserPin(P(kUserPin), 4);
  token_->CacheSOPin(P(kSOPin), 8);
  uint8_t out[128];
  CK_ULONG len = sizeof out;
  EXPECT_EQ(token_->cmd_RSASignPKCS(0, out, 20, out, &len), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slot_->UnloadRequests(), 1);
  daemon_->ForgetRequests();
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(token_->ReVerifySOPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_VERIFY_PIN).empty());
}

// Every change goes to the card at once; a failed one answers what the card
// holds: nothing changed (no room, a write before the commit failed), the
// token gone, or the committing write lost with the token still there (the
// card then holds the old or the new state). The next bracket reads the card.
TEST_F(CryptTokenProtocol, AFailedChangeAnswersWhatTheCardHolds) {
  using Stage = CMemoryToken::WriteStage;
  struct Case {
    const char* what;
    uint32_t k;  // the failing card write of the create: 1 the entry, 2 the header
    bool bPull;
    Stage stage;
    CK_RV expected;
    bool bThereAfter;
  };
  const Case cases[] = {
      {"the entry's write fails", 1, false, Stage::kSend, CKR_DEVICE_ERROR, false},
      {"the token goes at the entry", 1, true, Stage::kSend, CKR_DEVICE_REMOVED, false},
      {"the commit is not sent", 2, false, Stage::kSend, CKR_DEVICE_ERROR, false},
      {"the commit lands, its answer is lost", 2, false, Stage::kStatus, CKR_DEVICE_ERROR, true},
      {"the token goes after the commit lands", 2, true, Stage::kStatus, CKR_DEVICE_REMOVED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormatVolumes();
    InBracket([&] {
      EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
      daemon_->Token().FailWrite(c.k, c.bPull, c.stage);
      EXPECT_EQ(token_->fs_CreateFile(9, FAT8_ATTR_OBJECT_INDEX), c.expected);
      return 0;
    });
    daemon_->Token().Reinsert();
    EXPECT_EQ(InBracket([&] {
                token_->GetPublicVolume()->SetNeedsLoad();
                EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
                return token_->GetPublicVolume()->FileExists(9);
              }),
              c.bThereAfter);
    EXPECT_TRUE(CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC)).Sound());
  }

  // A rewrite without room for a second copy changes nothing.
  FormatVolumes();
  const Bytes big(2100, 0x5C);
  InBracket([&] {
    token_->GetPublicVolume()->SetNeedsLoad();
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, token_->fs_CreateFile(9, FAT8_ATTR_OBJECT_INDEX));
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(big.data(), static_cast<uint16_t>(big.size())));
    return 0;
  });
  const Bytes before = daemon_->Token().File(REAL_FILE_PUBLIC);
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, token_->fs_OpenFile(9));
    EXPECT_EQ(token_->fs_WriteFile(big.data(), static_cast<uint16_t>(big.size() - 1)), CKR_DEVICE_MEMORY);
    // A change the volume itself refuses, no card command failing, keeps
    // its own code.
    EXPECT_EQ(token_->fs_CreateFile(9, FAT8_ATTR_OBJECT_INDEX), CKR_GENERAL_ERROR) << "the file is there";
    return 0;
  });
  EXPECT_EQ(daemon_->Token().File(REAL_FILE_PUBLIC), before);
}

// Between two locks another process may write a volume: what this object
// held from its last bracket is read again, never written over the change.
TEST_F(CryptTokenProtocol, AnotherWritersChangesAreSeenAtTheNextLock) {
  InBracket([&] { return token_->fs_MountStorage(false); });
  CCryptToken other(slot_.get(), slot_.get());  // as another process holds it
  InTokenBracket(slot_.get(), &other, [&] {
    EXPECT_TRUE(other.InitializeFAT8FS());
    EXPECT_EQ(CKR_OK, other.fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, other.fs_CreateFile(7, FAT8_ATTR_OBJECT_INDEX));
    EXPECT_EQ(CKR_OK, other.UnMountPrivateStorage());
    return 0;
  });
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_TRUE(token_->GetPublicVolume()->FileExists(7));
    EXPECT_EQ(CKR_OK, token_->fs_CreateFile(8, FAT8_ATTR_OBJECT_INDEX));
    return 0;
  });
  InTokenBracket(slot_.get(), &other, [&] {
    EXPECT_EQ(CKR_OK, other.fs_MountStorage(false));
    EXPECT_TRUE(other.GetPublicVolume()->FileExists(7) && other.GetPublicVolume()->FileExists(8));
    return other.UnMountPrivateStorage();
  });
}

// With change stamps the token tells another writer's changes from its own:
// only a volume someone else wrote is read again, and the slot is asked to
// bring its objects up to date only then.
TEST_F(CryptTokenProtocol, ChangeStampsMarkOnlyTheVolumesAnotherProcessWrote) {
  daemon_->SendChangeStamps(7);
  auto volumeReads = [&](bool bPrivate) {
    daemon_->ForgetRequests();
    InBracket([&] { return token_->fs_MountStorage(bPrivate); });
    return daemon_->RequestsWithCode(CMD_READ_CACHE).size() + daemon_->RequestsWithCode(CMD_READ).size();
  };
  auto nextLock = [&] {
    InBracket([] { return 0; });
    return token_->TakeStaleVolumes();
  };
  // The first stamp: nothing is known of what came before it.
  EXPECT_EQ(volumeReads(false), 2u);
  EXPECT_EQ(slot_->Syncs(), 1);
  token_->TakeStaleVolumes();

  // This process's own writes.
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    return token_->fs_CreateFile(7, FAT8_ATTR_OBJECT_INDEX);
  });
  EXPECT_EQ(volumeReads(false), 0u) << "what this process wrote it holds";
  EXPECT_EQ(slot_->Syncs(), 1);

  // Another process's write to the private volume.
  CTestSlot otherSlot(kSlot);
  CCryptToken other(&otherSlot, &otherSlot);
  InTokenBracket(&otherSlot, &other, [&] {
    EXPECT_TRUE(other.InitializeFAT8FS());
    EXPECT_EQ(CKR_OK, other.fs_MountStorage(true));
    return other.fs_CreateFile(9, FAT8_ATTR_OBJECT_INDEX);
  });
  const CCryptToken::StaleVolumes stale = nextLock();
  EXPECT_FALSE(stale.bPublic);
  EXPECT_TRUE(stale.bPrivate);
  EXPECT_EQ(slot_->Syncs(), 2);
  EXPECT_EQ(volumeReads(false), 0u);
  EXPECT_EQ(volumeReads(true), 2u);

  // A reply without a stamp, then a token bound anew: nothing is known.
  AnswerWith(CMD_UNLOCK_TOKEN, CMDR_OK, {});
  InBracket([] { return 0; });
  daemon_->On(CMD_UNLOCK_TOKEN, nullptr);
  CCryptToken::StaleVolumes unknown = nextLock();
  EXPECT_TRUE(unknown.bPublic && unknown.bPrivate);
  daemon_->SendChangeStamps(8);
  unknown = nextLock();
  EXPECT_TRUE(unknown.bPublic && unknown.bPrivate);
  unknown = nextLock();
  EXPECT_FALSE(unknown.bPublic || unknown.bPrivate);
}

// The token's identity is read once per binding; what may change (label, PIN
// state, free space) at every refresh.
TEST_F(CryptTokenProtocol, TheTokensIdentityIsReadOncePerBinding) {
  auto manufacturerReads = [&] {
    size_t reads = 0;
    for (const auto& request : daemon_->RequestsWithCode(CMD_GET_PROPERTY))
      reads += request.payload == U32(TSP_PROP_MANUFACTURER) ? 1 : 0;
    return reads;
  };
  daemon_->SendChangeStamps(7);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_EQ(manufacturerReads(), 1u);
  daemon_->SetProperty(TSP_PROP_LABEL, Text("renamed"));
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token_->GetTokenInfo()->label), 7), "renamed");
  daemon_->SendChangeStamps(8);
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_EQ(manufacturerReads(), 2u) << "a new binding";
  daemon_->SendChangeStamps(0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_EQ(manufacturerReads(), 4u) << "without stamps nothing tells a token put back";
}

TEST_F(CryptTokenProtocol, StorageReleasedWithAnOpenFileAndReattachedReadsItsVersionAfresh) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, token_->fs_CreateFile(5, FAT8_ATTR_OBJECT_INDEX));
    EXPECT_EQ(token_->GetFSType(), FAT8_VERSION_3_2);
    token_->ReleaseFAT8FS();  // with the file still open
    EXPECT_EQ(token_->fs_MountStorage(false), CKR_TOKEN_NOT_RECOGNIZED);
    // Another process re-formatted the token in an older format meanwhile.
    const uint32_t older = FAT8_VERSION_2_2;
    std::memcpy(daemon_->Token().File(REAL_FILE_PUBLIC).data() + 4, &older, 4);
    EXPECT_TRUE(token_->InitializeFAT8FS());
    EXPECT_EQ(token_->GetFSType(), FAT8_VERSION_2_2);
    EXPECT_TRUE(token_->fs_format(false));
    EXPECT_EQ(token_->GetFSType(), FAT8_VERSION_3_2) << "formatting writes the current version";
    return 0;
  });
}

TEST_F(CryptTokenProtocol, FilesOfTheMountedVolume) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    // Ids 1 to 9: the key-slot index file, three object index files, part files.
    for (uint8_t id = 1; id <= 9; ++id) {
      const uint8_t attribute = id == 1 ? FAT8_ATTR_PLAIN
                                : id <= 4 ? FAT8_ATTR_OBJECT_INDEX
                                : id <= 6 ? FAT8_ATTR_OBJECT_PART
                                          : FAT8_ATTR_CONTAINER;
      EXPECT_EQ(CKR_OK, token_->fs_CreateFile(id, attribute));
    }
    uint8_t id = 0;
    EXPECT_EQ(token_->fs_GenFileID(&id), CKR_OK);
    EXPECT_EQ(id, 10);
    uint8_t count = 0;
    EXPECT_TRUE(token_->GetIndexFileList(false, nullptr, &count));
    EXPECT_EQ(count, 9);
    uint8_t ids[9] = {};
    EXPECT_TRUE(token_->GetIndexFileList(false, ids, &count));
    EXPECT_EQ(Bytes(ids, ids + count), (Bytes{2, 3, 4}));
    count = 2;
    EXPECT_FALSE(token_->GetContainerFileList(ids, &count)) << "three records do not fit two places";
    EXPECT_EQ(count, 2);

    const Bytes content(300, 0x6C);
    EXPECT_EQ(CKR_OK, token_->fs_OpenFile(2));
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(content.data(), 200));
    EXPECT_EQ(token_->fs_GetFileSize(), 200) << "a write gives the file its size";
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(content.data(), 300));
    EXPECT_EQ(token_->fs_GetFileSize(), 300);
    WipedBuffer back;
    EXPECT_TRUE(token_->LoadFile2Buf(back, 2));
    EXPECT_EQ(Bytes(back.begin(), back.end()), content);
    EXPECT_EQ(token_->i_GetObjFileSize(77), 0);

    // Mounting the private volume writes the public one back first.
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(true));
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPrivateVolume());
    CMemoryRealFile file(daemon_->Token(), REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    CFAT8Volume* volume = fs.OpenVolume(&file);
    EXPECT_TRUE(volume != nullptr && volume->Mount(false) && volume->FileExists(9));
    for (unsigned more = 2; more <= 255; ++more) EXPECT_EQ(CKR_OK, token_->fs_CreateFile(static_cast<uint8_t>(more), 1));
    EXPECT_EQ(token_->fs_GenFileID(&id), CKR_DEVICE_MEMORY) << "no id left";
    return 0;
  });

  // A public data file too small for a volume cannot be attached.
  daemon_->Token().File(REAL_FILE_PUBLIC).resize(287);
  InBracket([&] {
    token_->ReleaseFAT8FS();
    EXPECT_FALSE(token_->InitializeFAT8FS());
    EXPECT_EQ(token_->fs_MountStorage(false), CKR_TOKEN_NOT_RECOGNIZED);
    return 0;
  });
}

TEST_F(CryptTokenProtocol, ACachedPinTheTokenRefusesIsForgottenAndEndsItsLogin) {
  // Another process changed the user PIN: the cached one is wrong now.
  slot_->SetLogin(CTestSlot::Login::kUser);
  token_->CacheUserPin(P("1111"), 4);
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(daemon_->UserTriesLeft(), 2u);
  EXPECT_EQ(slot_->DoubtfulLogins(), std::vector<bool>{false}) << "the user's login ends";
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(daemon_->UserTriesLeft(), 2u) << "no further try is used up";

  // A PIN locked meanwhile is announced once, and forgotten as well.
  daemon_->SetPins(kUserPin, kSOPin);
  token_->CacheUserPin(P(kUserPin), 4);
  AnswerWith(CMD_VERIFY_PIN, CMDR_PIN_LOCKED, {});
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(slot_->Notifications(), std::vector<uint32_t>{NOTIFY_USER_PIN_LOCKED});

  // The SO's PIN alike.
  AnswerWith(CMD_VERIFY_PIN, CMDR_PIN_INCORRECT, {});
  slot_->SetLogin(CTestSlot::Login::kSO);
  token_->CacheSOPin(P(kSOPin), kSOPin.size());
  EXPECT_EQ(token_->ReVerifySOPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(slot_->DoubtfulLogins(), (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(slot_->IsSOLoggedIn());
}

// A card that fails the VERIFY (the daemon's reply 5) gives no verdict on
// the PIN: it stays cached, the login stands and the next re-proof presents
// it again.
TEST_F(CryptTokenProtocol, ACachedPinMeetingACardErrorStaysForTheNextProof) {
  slot_->SetLogin(CTestSlot::Login::kUser);
  token_->CacheUserPin(P(kUserPin), kUserPin.size());
  AnswerWith(CMD_VERIFY_PIN, CMDR_GENERAL_ERROR, {});
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_DEVICE_ERROR);
  EXPECT_TRUE(slot_->IsUserLoggedIn());
  daemon_->On(CMD_VERIFY_PIN, nullptr);
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK) << "the cached PIN is presented again";
  EXPECT_EQ(slot_->DoubtfulLogins(), std::vector<bool>{});
  EXPECT_EQ(daemon_->UserTriesLeft(), 3u);
}

TEST_F(CryptTokenProtocol, PinLengthRangeAndCache) {
  struct Case {
    const char* what;
    Bytes max, min;
    CK_ULONG ulMin, ulMax;
  };
  const Case cases[] = {
      {"properties missing", {}, {}, 4, 8},
      {"1000 and 2", U32(1000), U32(2), 2, 1000},
      {"short replies", {1, 0}, {1}, 4, 8},
      {"beyond what the module accepts", U32(5000), U32(4), 4, CCryptToken::MAX_PIN_LEN_LIMIT},
  };
  for (const Case& c : cases) {
    if (c.max.empty()) {
      daemon_->On(CMD_GET_PROPERTY, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_NOT_SUPPORTED, {}}; });
    } else {
      daemon_->On(CMD_GET_PROPERTY, nullptr);
      daemon_->SetProperty(TSP_PROP_MAX_PIN_LEN, c.max);
      daemon_->SetProperty(TSP_PROP_MIN_PIN_LEN, c.min);
    }
    token_->LoadPinLenRange();
    EXPECT_FALSE(token_->CheckPinLen(CKU_USER, c.ulMin - 1)) << c.what;
    EXPECT_TRUE(token_->CheckPinLen(CKU_USER, c.ulMin)) << c.what;
    EXPECT_TRUE(token_->CheckPinLen(CKU_SO, c.ulMax)) << c.what;
    EXPECT_FALSE(token_->CheckPinLen(CKU_SO, c.ulMax + 1)) << c.what;
  }
  // The longest PIN the token allows is cached and proved again as it is.
  daemon_->On(CMD_GET_PROPERTY, nullptr);
  daemon_->SetProperty(TSP_PROP_MAX_PIN_LEN, U32(1000));
  token_->LoadPinLenRange();
  const std::string longPin(1000, '7');
  daemon_->SetPins(longPin, kSOPin);
  token_->CacheUserPin(P(longPin), longPin.size());
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK);
  token_->CacheUserPin(P(longPin + "7"), longPin.size() + 1);
  EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK) << "a longer PIN leaves the cached one";
}

TEST_F(CryptTokenProtocol, PinStateWritersKeepTheOtherRolesBits) {
  struct Case {
    const char* what;
    uint8_t ucBefore;
    bool (CCryptToken::*writer)();
    uint8_t ucAfter;
    CK_FLAGS flags;
  };
  constexpr CK_FLAGS U = CKF_USER_PIN_INITIALIZED, C = CKF_USER_PIN_TO_BE_CHANGED, S = CKF_SO_PIN_TO_BE_CHANGED;
  const Case cases[] = {
      {"user PIN to be changed", 0x10, &CCryptToken::SetUserPinToBeChanged, 0x12, U | C | S},
      {"user PIN changed", 0x12, &CCryptToken::ClearUserPinToBeChanged, 0x10, U | S},
      {"SO PIN changed", 0x12, &CCryptToken::ClearSOPinToBeChanged, 0x02, U | C},
      {"after initialisation", 0x00, &CCryptToken::SetInitTokenPinState, 0x13, S},
      {"user PIN set after initialisation", 0x13, &CCryptToken::SetUserPinToBeChanged, 0x12, U | C | S},
  };
  for (const Case& c : cases) {
    daemon_->Token().File(REAL_FILE_PUBLIC)[11] = c.ucBefore;
    const bool bWritten = InBracket([&] { return (token_.get()->*c.writer)(); });
    EXPECT_TRUE(bWritten) << c.what;
    EXPECT_EQ(daemon_->Token().File(REAL_FILE_PUBLIC)[11], c.ucAfter) << c.what;
    EXPECT_EQ(token_->GetTokenInfo()->flags & (U | C | S), c.flags) << c.what;
  }
  AnswerWith(CMD_WRITE, CMDR_FUNCTION_FAILED, {});
  const CK_FLAGS flags = token_->GetTokenInfo()->flags;
  EXPECT_FALSE(InBracket([&] { return token_->SetUserPinToBeChanged(); }));
  EXPECT_EQ(token_->GetTokenInfo()->flags, flags) << "a failed write leaves the flags";
}

class IdleTimeout : public CryptTokenProtocol {
 protected:
  void SetUp() override {
    CryptTokenProtocol::SetUp();
    token_->SetClock([this] { return now_; });
    token_->StampActivity();
  }
  void Login() { slot_->SetLogin(CTestSlot::Login::kUser); }
  // One call's lock at a time given in seconds after the start.
  void LockAt(uint32_t ulSeconds) {
    now_ = kStart + ulSeconds;
    CScopedLockSlotHelper transaction(slot_.get());
    token_->LockToken();
  }
  static constexpr uint32_t kStart = 1700000000;
  uint32_t now_ = kStart;
};

TEST_F(IdleTimeout, ALoginIdleLongerThanTheTimeoutEnds) {
  ASSERT_TRUE(InBracket([&] { return token_->SetIdleTimeout(1); }));
  Login();
  LockAt(60);
  EXPECT_TRUE(slot_->IsUserLoggedIn()) << "60 seconds do not exceed one minute";
  EXPECT_EQ(token_->GetLastActivity(), kStart + 60);
  LockAt(121);
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  ASSERT_EQ(slot_->Logouts().size(), 1u);
  EXPECT_FALSE(slot_->Logouts()[0].bLockToken) << "the caller holds the lock";
  EXPECT_EQ(token_->GetLastActivity(), kStart + 60) << "an expired login is not stamped";
}

TEST_F(IdleTimeout, WithoutATimeoutNothingEndsAndAClockSetBackEndsIt) {
  Login();
  LockAt(100000);
  EXPECT_TRUE(slot_->IsUserLoggedIn()) << "without a timeout a login never ends";
  ASSERT_TRUE(InBracket([&] { return token_->SetIdleTimeout(255); }));
  LockAt(100001);
  EXPECT_TRUE(slot_->IsUserLoggedIn());
  LockAt(100000);
  EXPECT_FALSE(slot_->IsUserLoggedIn()) << "a clock set back ends the login";
}

TEST_F(IdleTimeout, TheCheckOfSessionInformationNeverStampsAndTakesTheTokenLockToLogOut) {
  ASSERT_TRUE(InBracket([&] { return token_->SetIdleTimeout(1); }));
  Login();
  auto check = [&] {
    CScopedLockSlotHelper transaction(slot_.get());
    token_->CheckIdleTimeout(true);
  };
  now_ = kStart + 30;
  check();
  EXPECT_EQ(token_->GetLastActivity(), kStart);
  EXPECT_TRUE(slot_->IsUserLoggedIn());
  now_ = kStart + 61;
  check();
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  ASSERT_EQ(slot_->Logouts().size(), 1u);
  EXPECT_TRUE(slot_->Logouts()[0].bLockToken) << "the logout takes the token lock itself";
  EXPECT_TRUE(slot_->Logouts()[0].bInTransaction);
}

// Token initialisation on tokens the real driver does not stand for: the
// key-slot index files by model, and refusals that leave the token as it was.
TEST_F(CryptTokenProtocol, InitTokenWritesKeySlotIndexFilesByModel) {
  struct Case {
    const char* model;
    bool bKeyPairs;
    Bytes names;
  };
  const Case cases[] = {
      {"Okyra4k_spk 2", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"Okyra4k_tidecos", true, {0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C}},
      {"Okyra7400_KX31", true, Bytes(9, 0)},
      {"Okyra4k_spk", false, {}},
  };
  for (const Case& c : cases) {
    daemon_->SetProperty(TSP_PROP_MODEL, Text(c.model));
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, c.bKeyPairs ? Kx31Mechanisms() : Bytes{});
    const CK_RV rv = InBracket([&] {
      token_->LoadMechanismTable();
      EXPECT_EQ(CKR_OK, token_->RefreshTokenInfo());
      return token_->InitToken(P(kSOPin), 8);
    });
    ASSERT_EQ(rv, CKR_OK) << c.model;
    for (const uint8_t index : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      CMemoryRealFile file(daemon_->Token(), index);
      CFAT8FileSystem fs;
      CFAT8Volume* volume = fs.OpenVolume(&file);
      ASSERT_TRUE(volume != nullptr && volume->Mount(false)) << c.model;
      Bytes kid;
      EXPECT_EQ(LoadFile(volume, 1, &kid), c.bKeyPairs) << c.model;
      if (c.bKeyPairs) {
        EXPECT_EQ(kid, Cat({c.names, Bytes(9, 0)})) << c.model;
      }
    }
    EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK) << "the default user PIN is cached";
  }
}

// What the token's attach reads and the card or the daemon failed to give
// (the storage, the mechanism table, the PIN lengths), or that met the
// token gone (a token put back at once stays the slot's), is not taken for
// an answer: it is read again at the next token lock, and the mechanism
// list reads its table itself, answering the failure while it lasts.
TEST_F(CryptTokenProtocol, WhatTheAttachFailedToReadIsReadAgainAtTheNextLock) {
  for (const uint32_t failure : {CMDR_GENERAL_ERROR, CMDR_TOKEN_NOT_PRESENT}) {
    SCOPED_TRACE(failure);
    AttachFailingWith(failure);
  }
}

void CryptTokenProtocol::AttachFailingWith(uint32_t failure) {
  const auto deviceFailure = [failure](const Bytes&) { return ScriptedTokenDaemon::Answer{failure, {}}; };
  CCryptToken token(slot_.get(), slot_.get());
  daemon_->On(CMD_GET_PROPERTY, deviceFailure);
  daemon_->On(CMD_OPEN_FILE, deviceFailure);
  {
    // As the slot attaches a token.
    CScopedLockSlotHelper transaction(slot_.get());
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_FALSE(token.AttachStorage());
    EXPECT_EQ(token.fs_MountStorage(false), CKR_DEVICE_ERROR) << "no storage of another kind";
    token.UnlockToken();
    EXPECT_FALSE(token.LoadMechanismTable());
    EXPECT_FALSE(token.LoadPinLenRange());
    EXPECT_FALSE(token.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
    CK_ULONG ulCount = 0;
    EXPECT_EQ(token.GetMechanismList(nullptr, &ulCount), CKR_DEVICE_ERROR) << "while the failure lasts";
  }
  daemon_->On(CMD_GET_PROPERTY, nullptr);
  daemon_->On(CMD_OPEN_FILE, nullptr);
  {
    CScopedLockSlotHelper transaction(slot_.get());
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(token.fs_MountStorage(false), CKR_OK);
    EXPECT_TRUE(token.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
    EXPECT_TRUE(token.CheckPinLen(CKU_USER, 16)) << "the token's maximum, not the default 8";
    token.UnlockToken();
  }

  // The mechanism list reads the table when no lock came first.
  CCryptToken listing(slot_.get(), slot_.get());
  daemon_->On(CMD_GET_PROPERTY, deviceFailure);
  {
    CScopedLockSlotHelper transaction(slot_.get());
    EXPECT_FALSE(listing.LoadMechanismTable());
  }
  daemon_->On(CMD_GET_PROPERTY, nullptr);
  CScopedLockSlotHelper transaction(slot_.get());
  CK_ULONG ulCount = 0;
  EXPECT_EQ(listing.GetMechanismList(nullptr, &ulCount), CKR_OK);
  EXPECT_NE(ulCount, 0u);
}

// Whatever card write cuts the initialisation short, at its send or at its
// status, the default user PIN opens the private volume only once the old
// private contents are wiped: until then the card holds the old owner's PIN
// or the one-time PIN, and the cache never holds the one-time PIN.
TEST_F(CryptTokenProtocol, AnInitialisationCutAtAnyCardWriteGivesTheDefaultPinOnlyAWipedPrivateVolume) {
  const Bytes kOld = Text("an old private secret");
  const Bytes kDefault = Text("24681357");
  const auto init = [&] {
    return InBracket([&] {
      token_->LoadMechanismTable();
      return token_->InitToken(P(kSOPin), 8);
    });
  };
  const uint32_t ulWritesBefore = daemon_->Token().m_ulWrites;
  ASSERT_EQ(init(), CKR_OK);
  const uint32_t ulWrites = daemon_->Token().m_ulWrites - ulWritesBefore;
  ASSERT_GT(ulWrites, 8u) << "the initialisation's card writes";
  for (uint32_t k = 1; k <= ulWrites; ++k) {
    for (const auto stage : {CMemoryToken::WriteStage::kSend, CMemoryToken::WriteStage::kStatus}) {
      SCOPED_TRACE("card write " + std::to_string(k) +
                   (stage == CMemoryToken::WriteStage::kSend ? " failing at its send" : " losing its status"));
      daemon_->SetPins("owner-pin", kSOPin);
      Bytes& file = daemon_->Token().File(REAL_FILE_PRIVATE);
      std::copy(kOld.begin(), kOld.end(), file.end() - static_cast<long>(kOld.size()));
      token_->ClearUserPin();
      daemon_->Token().FailWrite(k, false, stage);
      const CK_RV rv = init();
      daemon_->Token().FailWrite(0, false);
      const Bytes& after = daemon_->Token().File(REAL_FILE_PRIVATE);
      const bool bOldLeft = std::search(after.begin(), after.end(), kOld.begin(), kOld.end()) != after.end();

      daemon_->ForgetRequests();
      InBracket([&] { return token_->ReVerifyUPin(); });
      for (const auto& request : daemon_->RequestsWithCode(CMD_VERIFY_PIN))
        EXPECT_EQ(request.payload, Cat({U32(0), U32(8), kDefault})) << "a PIN cached but the default";
      const CK_RV byDefault = InBracket([&] { return token_->cmd_VerifyUPin(kDefault.data(), kDefault.size()); });
      if (bOldLeft) {
        EXPECT_EQ(byDefault, CKR_PIN_INCORRECT) << "the default opens old private contents";
      }
      if (rv == CKR_OK) {
        EXPECT_FALSE(bOldLeft);
        EXPECT_EQ(byDefault, CKR_OK);
      }
    }
  }
}

// The daemon's file cache is best effort: while it fails every cache write,
// the initialisation (whose format offers the new directory to the cache)
// and another token object's attach (whose mount reads the directory from
// the card) answer as with the cache.
TEST_F(CryptTokenProtocol, ACacheWriteTheDaemonFailsChangesNoAnswer) {
  daemon_->On(CMD_WRITE_CACHE, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}}; });
  EXPECT_EQ(InBracket([&] {
              token_->LoadMechanismTable();
              return token_->InitToken(P(kSOPin), 8);
            }),
            CKR_OK);
  EXPECT_FALSE(daemon_->RequestsWithCode(CMD_WRITE_CACHE).empty()) << "the format offered nothing to the cache";
  daemon_->ForgetRequests();
  CCryptToken fresh(slot_.get(), slot_.get());
  EXPECT_EQ(AttachToken(slot_.get(), &fresh), CKR_OK);
  EXPECT_FALSE(daemon_->RequestsWithCode(CMD_WRITE_CACHE).empty()) << "the mount offered nothing to the cache";
}

TEST_F(CryptTokenProtocol, InitTokenRefusedLeavesTheTokenAsItWas) {
  const Bytes before = daemon_->Token().File(REAL_FILE_PUBLIC);
  EXPECT_EQ(InBracket([&] { return token_->InitToken(P("00000000"), 8); }), CKR_PIN_INCORRECT);
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE).empty());
  EXPECT_EQ(daemon_->Token().File(REAL_FILE_PUBLIC), before);
}

// The user PIN initialisation gives a token is the installation's setting,
// whatever it is; a setting that is not eight digits stops the
// initialisation before anything is even tried.
TEST_F(CryptTokenProtocol, InitTokenGivesTheConfiguredDefaultUserPin) {
  const struct {
    const char* what;
    const char* settings;  // conf/qvp11.ini, or none
    CK_RV rv;
  } cases[] = {
      {"no settings file", nullptr, CKR_FUNCTION_FAILED},
      {"no value", "[TOKEN]\n", CKR_FUNCTION_FAILED},
      {"another section", "[OTHER]\nDEFAULT_USER_PIN=24681357\n", CKR_FUNCTION_FAILED},
      {"seven digits", "[TOKEN]\nDEFAULT_USER_PIN=2468135\n", CKR_FUNCTION_FAILED},
      {"nine digits", "[TOKEN]\nDEFAULT_USER_PIN=246813579\n", CKR_FUNCTION_FAILED},
      {"not only digits", "[TOKEN]\nDEFAULT_USER_PIN=2468135x\n", CKR_FUNCTION_FAILED},
      {"eight digits", "[TOKEN]\nDEFAULT_USER_PIN=24681357\n", CKR_OK},
      {"eight digits again", "[TOKEN]\nDEFAULT_USER_PIN=24681357\n", CKR_OK},
  };
  Bytes previousOneTime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.settings != nullptr) {
      qvtest::WriteFile(root_.File("conf/qvp11.ini"), c.settings);
    } else {
      std::remove(root_.File("conf/qvp11.ini").c_str());
    }
    const Bytes before = daemon_->Token().File(REAL_FILE_PUBLIC);
    daemon_->ForgetRequests();
    EXPECT_EQ(InBracket([&] { return token_->InitToken(P(kSOPin), 8); }), c.rv);
    if (c.rv != CKR_OK) {
      EXPECT_TRUE(daemon_->RequestsWithCode(CMD_VERIFY_PIN).empty());
      EXPECT_EQ(daemon_->Token().File(REAL_FILE_PUBLIC), before);
      continue;
    }
    // The user PIN is a one-time PIN while the private volume is wiped, then
    // changed from it to the default.
    const Bytes init = LastRequest(CMD_INIT_PIN);
    const size_t ulHead = 3 * sizeof(uint32_t) + kSOPin.size();
    ASSERT_GT(init.size(), ulHead);
    const Bytes oneTime(init.begin() + static_cast<long>(ulHead), init.end());
    EXPECT_EQ(init, Cat({U32(PIN_TYPE_INIT_USER), U32(8), U32(oneTime.size()), Text(kSOPin), oneTime}));
    EXPECT_EQ(oneTime.size(), 16u) << "the longest PIN the token takes, up to 16";
    EXPECT_TRUE(std::all_of(oneTime.begin(), oneTime.end(), [](uint8_t ch) { return std::isalnum(ch) || ch == '+' || ch == '/'; }));
    EXPECT_EQ(LastRequest(CMD_CHANGE_PIN),
              Cat({U32(0), U32(oneTime.size()), U32(8), oneTime, Text("24681357")}));
    EXPECT_NE(oneTime, previousOneTime) << "a one-time PIN made afresh";
    previousOneTime = oneTime;
    daemon_->ForgetRequests();
    EXPECT_EQ(token_->ReVerifyUPin(), CKR_OK);
    EXPECT_EQ(LastRequest(CMD_VERIFY_PIN), Cat({U32(0), U32(8), Text("24681357")})) << "the PIN cached";
  }
}

TEST_F(CryptTokenProtocol, TokenInformationWithoutAndWithALogin) {
  daemon_->SetProperty(TSP_PROP_PIN_INFO, {6, 6, 6, 1, 0x00, 0x00, 0x02, 0x00});  // user PIN final try
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  const CK_TOKEN_INFO* info = token_->GetTokenInfo();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->label), 32), "scripted" + std::string(24, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->serialNumber), 16), "A1B2C3D4E5F60718");
  EXPECT_EQ(info->flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_FINAL_TRY |
                             CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(info->ulSessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_GT(info->ulTotalPublicMemory, info->ulFreePublicMemory);
  EXPECT_EQ(info->ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info->hardwareVersion.major, 1) << "no card-OS version: 1.0";
  EXPECT_EQ(info->hardwareVersion.minor, 0);

  slot_->SetLogin(CTestSlot::Login::kUser);
  daemon_->SetProperty(TSP_PROP_COS_VERSION, {2, 1, 3, 4});
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_EQ(info->ulTotalPrivateMemory, info->ulTotalPublicMemory) << "both data files are alike here";
  EXPECT_EQ(info->firmwareVersion.major, 3);

  daemon_->SetProperty(TSP_PROP_SERIAL, Bytes(9, 0));
  EXPECT_EQ(InBracket([&] { return token_->RefreshTokenInfo(); }), CKR_FUNCTION_FAILED);
}

}  // namespace
