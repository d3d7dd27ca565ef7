// The token access object against the real lower half: qvslotd with the token
// driver and the KX31 slot-monitor plug-in, over a virtual token.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/token_stack.h"
#include "vtoken/provisioning.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::TokenStack;

// Views the string's bytes as uint8_t without copying, so the pointer lasts only while the string
// lives unchanged; there is no terminator in the count, so every caller passes the length beside
// it.
const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Each test gets a freshly created virtual token with the daemon already started, but connects
// this process itself through Connect, which lets a test fork a child before this process's client
// starts.
class TokenOnTheRealStack : public qvtest::IsolatedTest {
 protected:
  const std::string kUserPin = "4711-user";
  const std::string kSOPin = "so-secret-1";
  const std::string kDefaultPin = TokenStack::kDefaultUserPin;
  // The info test expects the token's serialNumber field to read as these eight bytes written out
  // as sixteen hex digits.
  static constexpr std::array<uint8_t, 8> kSerial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

  void SetUp() override {
    // Three user tries: the PIN test sees the third wrong PIN lock, and the reverification test
    // finds two tries left after one refusal.
    stack_.CreateToken("first", kUserPin, kSOPin, kSerial, [](vtoken::TokenSetup& setup) { setup.user_tries = 3; });
    // A failed ASSERT in SetUp skips the test body; the daemon's output is attached to help find
    // why.
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    // No test connects until slot 0 reports the token present.
    ASSERT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true)) << stack_.Daemon().Output();
  }

  // Only a test that called Connect has a client to stop. The token goes first because it was
  // built with raw pointers to slot_.
  void TearDown() override {
    if (slot_ != nullptr) {
      token_.reset();
      slot_.reset();
      IpcClient::GetInstance()->Stop();
    }
  }

  // This process's module: the client, the slot, the token attached.
  void Connect() {
    // Start returns 0 on success; the name must be set before it.
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    // The slot object all later calls share; Attach replaces only the token.
    slot_ = std::make_unique<CTestSlot>(TokenStack::kSlot0);
    Attach();
  }

  // A new token object attached as a slot does when a token comes; the
  // result says whether the token holds volumes.
  CK_RV Attach() {
    // The old token object is dropped first, so only one token object refers to the slot. The
    // login is reset to nobody, as for a newly inserted token.
    token_.reset();
    slot_->SetLogin(CTestSlot::Login::kNobody);
    // The one slot object fills both constructor arguments.
    token_ = std::make_unique<CCryptToken>(slot_.get(), slot_.get());
    return AttachToken(slot_.get(), token_.get());
  }

  template <typename Work>
  auto InBracket(Work work) {
    return InTokenBracket(slot_.get(), token_.get(), work);
  }

  // What C_InitToken does around the token object's part.
  CK_RV InitToken(const std::string& label) {
    // The label is blank-padded to 32 bytes with no terminator. For example, "Formatted" (9 bytes)
    // is followed by 23 spaces, which the info test checks.
    CK_UTF8CHAR padded[32];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, label.data(), label.size());
    return InBracket([&] {
      // A failed InitToken returns at once, so no SO PIN is cached and no label is written.
      CK_RV rv = token_->InitToken(P(kSOPin), kSOPin.size());
      if (rv != CKR_OK) return rv;
      // SetTokenLabel runs only after the SO PIN is cached.
      token_->CacheSOPin(P(kSOPin), kSOPin.size());
      rv = token_->SetTokenLabel(padded);
      // Whatever the label write returned, the slot ends up logged in as nobody, and that result
      // is what the caller sees.
      slot_->SetLogin(CTestSlot::Login::kNobody);
      return rv;
    });
  }

  // Writes a whole file into the mounted volume.
  void Save(uint8_t id, uint8_t attribute, const Bytes& content) {
    // The file is created, then filled in one write, then closed, so the next Save can create
    // another file on the same volume.
    ASSERT_EQ(CKR_OK, token_->fs_CreateFile(id, attribute));
    ASSERT_EQ(CKR_OK, token_->fs_WriteFile(content.data(), static_cast<uint16_t>(content.size())));
    token_->CloseFile();
  }

  // Mounts the public volume (false) or the private one (true) and lists its file ids in the order
  // reported. There are 255 entries, the most a uint8_t count can report. EXPECT rather than
  // ASSERT lets the calling test go on.
  Bytes FileIds(bool bPrivate) {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(bPrivate));
    uint8_t count = 0;
    uint8_t ids[255];
    EXPECT_TRUE(token_->GetCurrentVolume()->GetFileList(&count, ids));
    return Bytes(ids, ids + count);
  }

  // Members are destroyed in reverse order: token_, then slot_, then stack_. The daemon therefore
  // stops only after the objects that talk to it are gone.
  qvtest::TokenStack stack_;
  std::unique_ptr<CTestSlot> slot_;
  std::unique_ptr<CCryptToken> token_;
};

TEST_F(TokenOnTheRealStack, InitialisationLeavesAnEmptyUsableTokenWithTheDefaultUserPin) {
  Connect();
  // Before InitToken, Attach finds no volume to open.
  ASSERT_EQ(token_->GetPublicVolume(), nullptr) << "a factory-fresh token holds no volume";
  ASSERT_EQ(CKR_OK, InitToken("with objects"));
  // Objects on both volumes.
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->ReVerifyUPin());
    // The public volume gets an index file and a 300-byte part, and the private volume gets a
    // 700-byte index, so the second InitToken has objects on both volumes to remove.
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    Save(2, FAT8_ATTR_OBJECT_INDEX, Bytes(40, 0x21));
    Save(3, FAT8_ATTR_OBJECT_PART, Bytes(300, 0x22));
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(true));
    Save(2, FAT8_ATTR_OBJECT_INDEX, Bytes(700, 0x23));
    return 0;
  });
  // Attaching again returns CKR_OK only now that the first initialisation created volumes.
  ASSERT_EQ(CKR_OK, Attach()) << "the token now holds volumes";
  // Re-initialises a token that holds objects; what follows checks that it wipes both volumes.
  ASSERT_EQ(CKR_OK, InitToken("emptied"));

  ASSERT_EQ(CKR_OK, Attach());
  InBracket([&] {
    // The token generates key pairs itself: a key-slot index file is all
    // each volume holds, with no key slot in use.
    EXPECT_EQ(FileIds(false), Bytes{1});
    // File 1 is the key-slot index; 18 zero bytes mean no key slot in use.
    WipedBuffer kid;
    EXPECT_TRUE(token_->LoadFile2Buf(kid, 1));
    EXPECT_EQ(Bytes(kid.begin(), kid.end()), Bytes(18, 0));
    // Initialisation replaces the user PIN with the default, so the PIN given at creation is
    // refused. The later right PIN restores the try this costs.
    EXPECT_EQ(token_->cmd_VerifyUPin(P(kUserPin), kUserPin.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(kDefaultPin), kDefaultPin.size()), CKR_OK);
    // The private volume is listed only after the default PIN is verified.
    EXPECT_EQ(FileIds(true), Bytes{1});
    // And usable.
    Save(2, FAT8_ATTR_OBJECT_INDEX, Bytes(500, 0x31));
    WipedBuffer back;
    EXPECT_TRUE(token_->LoadFile2Buf(back, 2));
    EXPECT_EQ(Bytes(back.begin(), back.end()), Bytes(500, 0x31));
    return 0;
  });
}

TEST_F(TokenOnTheRealStack, AttachAndTokenInformationOfAFormattedToken) {
  Connect();
  ASSERT_EQ(CKR_OK, InitToken("Formatted"));
  ASSERT_EQ(CKR_OK, Attach());

  // GetTokenInfo returns a pointer into the token object, and the refresh after the login change
  // rewrites it in place. The same info pointer is read again below without calling GetTokenInfo a
  // second time.
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  const CK_TOKEN_INFO* info = token_->GetTokenInfo();
  auto text = [](const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  EXPECT_EQ(text(info->label, 32), "Formatted" + std::string(23, ' '));
  EXPECT_EQ(text(info->manufacturerID, 32), "Kestrix Technologies Co., Ltd.  ");
  EXPECT_EQ(text(info->model, 16), "Okyra7400_KX31  ");
  EXPECT_EQ(text(info->serialNumber, 16), "A1B2C3D4E5F60718");
  // Initialisation leaves the user PIN to C_InitPIN and the SO PIN to be changed.
  const CK_FLAGS expected = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_SO_PIN_TO_BE_CHANGED;
  EXPECT_EQ(info->flags, expected);
  EXPECT_EQ(info->ulMaxPinLen, 1000u);
  EXPECT_EQ(info->ulMinPinLen, 2u);
  EXPECT_GT(info->ulTotalPublicMemory, 16000u);
  EXPECT_LT(info->ulFreePublicMemory, info->ulTotalPublicMemory) << "the key-slot index file takes room";
  // While nobody is logged in, the private volume's sizes are reported as unavailable. Once the
  // slot reports a user login, the next refresh fills them in.
  EXPECT_EQ(info->ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info->ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);

  slot_->SetLogin(CTestSlot::Login::kUser);
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
  EXPECT_GT(info->ulTotalPrivateMemory, 16000u);
  EXPECT_LT(info->ulFreePrivateMemory, info->ulTotalPrivateMemory);

  // The token's six RSA mechanisms, merged with the software ones.
  CK_ULONG count = 0;
  EXPECT_EQ(CKR_OK, token_->GetMechanismList(nullptr, &count));
  // The same count as the software rows alone (25 in the mechanism table test), so the token's
  // records add no mechanism type here.
  EXPECT_EQ(count, 25u);
  CK_MECHANISM_INFO rsa{};
  EXPECT_EQ(CKR_OK, token_->GetMechanismInfo(CKM_RSA_PKCS, &rsa));
  EXPECT_EQ(rsa.ulMinKeySize, 512u);
  EXPECT_EQ(rsa.ulMaxKeySize, 1024u) << "the token's limits";
  // 0x67B00 is the software row's flag set for CKM_RSA_PKCS, as the mechanism table test also
  // expects; the merge keeps it and adds CKF_HW.
  EXPECT_EQ(rsa.flags & 0x67B00u, 0x67B00u) << "the software's flags stay";
  EXPECT_TRUE(rsa.flags & CKF_HW);
  // IsTokenMechanism asks only the token's own list, while IsMechanismSupported asks the merged
  // list, where DES3 CBC comes from the software rows.
  EXPECT_TRUE(token_->IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
  EXPECT_FALSE(token_->IsTokenMechanism(CKM_DES3_CBC, CMechanismTable::ANY_FLAG));
  EXPECT_TRUE(token_->IsMechanismSupported(CKM_DES3_CBC, CKF_ENCRYPT));
}

TEST_F(TokenOnTheRealStack, PinVerifyChangeLockAndUnblockAsTheFlagsShowThem) {
  Connect();
  ASSERT_EQ(CKR_OK, InitToken("pins"));
  ASSERT_EQ(CKR_OK, Attach());
  const std::string wrong = "wrong-pin";
  constexpr CK_FLAGS kUserFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  // Refreshes the token info on every call and keeps only the three user-PIN flags. It must run
  // inside a bracket.
  auto userFlags = [&] {
    EXPECT_EQ(CKR_OK, token_->RefreshTokenInfo());
    return token_->GetTokenInfo()->flags & kUserFlags;
  };
  InBracket([&] {
    EXPECT_EQ(userFlags(), 0u);
    // With three tries, the first wrong PIN sets COUNT_LOW and the second adds FINAL_TRY. The
    // third returns CKR_PIN_LOCKED, and the flags then show LOCKED alone.
    EXPECT_EQ(token_->cmd_VerifyUPin(P(wrong), wrong.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(userFlags(), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(wrong), wrong.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(userFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(wrong), wrong.size()), CKR_PIN_LOCKED);
    EXPECT_EQ(userFlags(), CKF_USER_PIN_LOCKED);
    // Once locked, even the right default PIN is refused.
    EXPECT_EQ(token_->cmd_VerifyUPin(P(kDefaultPin), kDefaultPin.size()), CKR_PIN_LOCKED);

    // The SO sets a new user PIN, which unblocks it.
    token_->CacheSOPin(P(kSOPin), kSOPin.size());
    EXPECT_EQ(token_->cmd_InitUPin(P(kUserPin), kUserPin.size()), CKR_OK);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(kUserPin), kUserPin.size()), CKR_OK);
    EXPECT_EQ(userFlags(), 0u);

    const std::string changed = "changed-pin";
    // After the change, the old PIN fails and costs a try; the new one succeeds and restores the
    // count, so the flags read 0 again.
    EXPECT_EQ(token_->cmd_ChangeUPin(P(kUserPin), kUserPin.size(), P(changed), changed.size()), CKR_OK);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(kUserPin), kUserPin.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(token_->cmd_VerifyUPin(P(changed), changed.size()), CKR_OK);
    EXPECT_EQ(userFlags(), 0u) << "a right PIN restores the tries";
    return 0;
  });
}

TEST_F(TokenOnTheRealStack, ReverificationAfterAnotherProcessChangedThePin) {
  const std::string changed = "changed-elsewhere";
  // The child blocks on the latch until this process has logged in with the default PIN, so the
  // child's change always comes after that login.
  qvtest::ProcessLatch go;
  // The other process, forked before this one's module starts.
  qvtest::ChildProcess other([&] {
    if (!go.Await()) return 10;
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    if (IpcClient::GetInstance()->Start() != 0) return 11;
    CK_RV rv = CKR_OK;
    {
      CTestSlot slot(TokenStack::kSlot0);
      CCryptToken token(&slot, &slot);
      if (AttachToken(&slot, &token) != CKR_OK) return 12;
      CScopedLockSlotHelper transaction(&slot);
      token.LockToken();
      rv = token.cmd_ChangeUPin(P(kDefaultPin), kDefaultPin.size(), P(changed), changed.size());
      token.UnlockToken();
    }
    IpcClient::GetInstance()->Stop();
    return rv == CKR_OK ? 0 : 20;
  });
  Connect();
  ASSERT_EQ(CKR_OK, InitToken("shared"));
  ASSERT_EQ(CKR_OK, Attach());
  // Logged in here with the default PIN.
  slot_->SetLogin(CTestSlot::Login::kUser);
  token_->CacheUserPin(P(kDefaultPin), kDefaultPin.size());
  ASSERT_EQ(CKR_OK, InBracket([&] { return token_->ReVerifyUPin(); }));

  // Once the child exits with 0, the token's user PIN is no longer the one cached here.
  go.Release();
  ASSERT_EQ(other.Wait(), 0);
  // Raw _TSP_PIN_INFO bytes, read at the tries-left field's offset.
  uint8_t before[8], after[8];
  InBracket([&] {
    // The first ReVerifyUPin presents the stale cached PIN, is refused, and ends the slot's login.
    // The second has no login left and presents nothing, so before and after show the same number
    // of tries.
    EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN) << "the refused PIN ends the login";
    EXPECT_FALSE(slot_->IsUserLoggedIn());
    EXPECT_EQ(CKR_OK, token_->GetPinInfo(before));
    EXPECT_EQ(token_->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN) << "the refused PIN is not presented again";
    EXPECT_EQ(CKR_OK, token_->GetPinInfo(after));
    return 0;
  });
  EXPECT_EQ(after[offsetof(_TSP_PIN_INFO, ucUserTriesLeft)], before[offsetof(_TSP_PIN_INFO, ucUserTriesLeft)]);
  EXPECT_EQ(before[offsetof(_TSP_PIN_INFO, ucUserTriesLeft)], 2) << "one try went on the stale PIN";
}

TEST_F(TokenOnTheRealStack, AnIdleLoginEndsOnTheNextLock) {
  Connect();
  ASSERT_EQ(CKR_OK, InitToken("idle"));
  ASSERT_EQ(CKR_OK, Attach());
  // The lambda captures now by reference, so each `now +=` moves the token's clock forward.
  uint32_t now = 1700000000;
  token_->SetClock([&] { return now; });
  // A timeout of 1 minute, that is 60 seconds, in the units the idle-timeout test uses.
  ASSERT_TRUE(InBracket([&] { return token_->SetIdleTimeout(1); }));
  // Attach builds a new token object, so the timeout comes back from the token while the clock has
  // to be injected again.
  ASSERT_EQ(CKR_OK, Attach());
  EXPECT_EQ(token_->GetIdleTimeout(), 1) << "the timeout is kept on the token";
  token_->SetClock([&] { return now; });
  slot_->SetLogin(CTestSlot::Login::kUser);
  token_->CacheUserPin(P(kDefaultPin), kDefaultPin.size());
  // After exactly 60 seconds the login is still active, and this bracket's ReVerifyUPin succeeds.
  now += 60;
  InBracket([&] { return token_->ReVerifyUPin(); });
  EXPECT_TRUE(slot_->IsUserLoggedIn());
  // Sixty-one more seconds is past the minute, so even an empty bracket ends the login, and the
  // slot records exactly one logout.
  now += 61;
  InBracket([&] { return 0; });
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  EXPECT_EQ(slot_->Logouts().size(), 1u);
}

// One RSA component of an OpenSSL key, most significant byte first.
Bytes Component(EVP_PKEY* key, const char* name) {
  // Fetches the component as a BIGNUM and writes it big-endian in BN_num_bytes bytes with no
  // leading zeros, then frees the BIGNUM.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Bytes bytes(BN_num_bytes(bn));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return bytes;
}

TEST_F(TokenOnTheRealStack, OnTokenRsaKeyImportSignAndDecrypt) {
  Connect();
  // 1024 bits is the token's largest RSA size, as the info test shows, so every block below is 128
  // bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  const Bytes n = Component(key.get(), OSSL_PKEY_PARAM_RSA_N), e = Component(key.get(), OSSL_PKEY_PARAM_RSA_E),
              d = Component(key.get(), OSSL_PKEY_PARAM_RSA_D),
              p = Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
              dp = Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
              dq = Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
              qinv = Component(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // The same context serves verify, PKCS#1 encrypt and raw encrypt. Each *_init resets the
  // operation, so the padding is set again after every init.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // SHA-1 DigestInfo of some message.
  const Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                            0x14, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,
                            14,   15,   16,   17,   18,   19,   20};
  InBracket([&] {
    // The public and private halves are written separately to key slot 0; reading the public half
    // back must return n and e unchanged.
    EXPECT_EQ(CKR_OK, token_->cmd_WriteRSAPubKey(0, n.data(), n.size(), e.data(), e.size()));
    EXPECT_EQ(CKR_OK, token_->cmd_WriteRSAPriKey(0, n.data(), n.size(), d.data(), d.size(), p.data(), p.size(),
                                                 q.data(), q.size(), dp.data(), dp.size(), dq.data(), dq.size(),
                                                 qinv.data(), qinv.size()));
    uint8_t modulus[256], exponent[4];
    // Buffer sizes go in and the lengths written come out; 256 and 4 bytes are enough for a
    // 1024-bit modulus and for e.
    CK_ULONG modulusLen = sizeof modulus, exponentLen = sizeof exponent;
    EXPECT_EQ(CKR_OK, token_->cmd_ReadPubKey(0, modulus, &modulusLen, exponent, &exponentLen));
    EXPECT_EQ(Bytes(modulus, modulus + modulusLen), n);
    EXPECT_EQ(Bytes(exponent, exponent + exponentLen), e);

    // A PKCS#1 signature that the public key verifies.
    Bytes signature(128);
    CK_ULONG signatureLen = signature.size();
    // The signature fills the 128-byte buffer, and OpenSSL's PKCS#1 verify of it over the same
    // DigestInfo must return 1.
    EXPECT_EQ(CKR_OK, token_->cmd_RSASignPKCS(0, digestInfo.data(), digestInfo.size(), signature.data(),
                                               &signatureLen));
    EXPECT_EQ(signatureLen, 128u);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signatureLen, digestInfo.data(), digestInfo.size()), 1);

    // A PKCS#1 encryption under the public key that the token takes apart.
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y'};
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes cipher(128);
    size_t cipherLen = cipher.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLen, secret.data(), secret.size()), 1);
    Bytes plain(128);
    CK_ULONG plainLen = plain.size();
    // Decryption strips the PKCS#1 padding, so plainLen drops from 128 to the secret's 10 bytes.
    EXPECT_EQ(CKR_OK, token_->cmd_RSADecryptPKCS(0, cipher.data(), cipherLen, plain.data(), &plainLen));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), secret);

    // Raw RSA: decryption undoes the public operation exactly.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes block(128, 0x5A);
    // A 1024-bit modulus is at least 2^1023, while a block with a zero first byte is below 2^1016,
    // so raw RSA accepts it.
    block[0] = 0;
    cipherLen = cipher.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLen, block.data(), block.size()), 1);
    plainLen = plain.size();
    // Raw decryption returns all 128 bytes, keeping the leading zero, and equals the block
    // exactly.
    EXPECT_EQ(CKR_OK, token_->cmd_RSADecryptRaw(0, cipher.data(), cipherLen, plain.data(), &plainLen));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), block);

    // A pair the token makes itself, and random bytes.
    EXPECT_EQ(CKR_OK, token_->cmd_GenKeyPair(1, 1024));
    // Reset because the earlier read overwrote both lengths.
    modulusLen = sizeof modulus;
    exponentLen = sizeof exponent;
    EXPECT_EQ(CKR_OK, token_->cmd_ReadPubKey(1, modulus, &modulusLen, exponent, &exponentLen));
    EXPECT_EQ(modulusLen, 128u);
    uint8_t random1[32] = {}, random2[32] = {};
    EXPECT_EQ(CKR_OK, token_->cmd_GenRandom(random1, sizeof random1));
    EXPECT_EQ(CKR_OK, token_->cmd_GenRandom(random2, sizeof random2));
    // Two 32-byte draws are expected to differ.
    EXPECT_NE(Bytes(random1, random1 + 32), Bytes(random2, random2 + 32));
    return 0;
  });
}

}  // namespace
