// SSF33 and SCB2 keys against a token played by the test, whose block
// commands stand in with AES (the real ciphers are the token's alone): the
// commands each operation sends, CBC chaining and padding done here, and the
// checks that send nothing. AES in CBC, with and without padding, is the
// oracle for the chaining and the padding.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/objects/tests/key_token_fixture.h"
#include "p11/objects/token_cipher_keys.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Cat;

// AES of the key's size in ECB or CBC, with or without PKCS padding.
Bytes Aes(const Bytes& key, bool bCbc, bool bPad, bool bEncrypt, const Bytes& iv, const Bytes& in) {
  // A 16-byte key selects AES-128 and any other size selects AES-256, matching the 16-byte and
  // 32-byte keys of the two kinds.
  const EVP_CIPHER* pCipher = key.size() == 16 ? (bCbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                               : (bCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for one extra block, which padded encryption may add.
  Bytes out(in.size() + 16);
  int n = 0, last = 0;
  // ECB takes no IV.
  EVP_CipherInit_ex(ctx, pCipher, nullptr, key.data(), bCbc ? iv.data() : nullptr, bEncrypt ? 1 : 0);
  // Padding is switched off for the raw ECB and CBC oracles, so their output lines up byte for
  // byte with the key object's unpadded operations.
  EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  // The real output length is the update part plus the final part.
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// One cipher under test: its name, a factory, the key length the token receives, and the key slot,
// key type and mechanism code that its commands are expected to carry.
struct Kind {
  const char* what;
  std::function<std::unique_ptr<CTokenCipherKeyObj>()> make;
  size_t keyLength;
  uint8_t ucKeySlot;
  uint32_t ulKeyType;
  uint32_t ulMechanism;
};

const Kind kKinds[] = {
    {"SSF33", [] { return std::make_unique<CSSF33KeyObj>(); }, 16, 10, 8, static_cast<uint32_t>(CKM_SSF33_ECB)},
    {"SCB2", [] { return std::make_unique<CSCB2KeyObj>(); }, 32, 11, 9, static_cast<uint32_t>(CKM_SCB2_ECB)},
};

// Each test runs once per cipher, on a key whose value has been set and whose setup commands have
// been forgotten.
class TokenCiphers : public KeyTokenTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    KeyTokenTest::SetUp();
    // Forty bytes from 0xA0 upwards, longer than either key, so SetKeyValue keeps only a prefix.
    for (size_t i = 0; i < value_.size(); ++i) value_[i] = static_cast<uint8_t>(0xA0 + i);
    key_ = GetParam().make();
    key_->SetObjName(GetParam().what);
    key_->SetToken(storage_.get());
    ASSERT_TRUE(key_->InitObject());
    ASSERT_TRUE(key_->SetKeyValue(value_.data(), value_.size()));
    // Forgetting the requests here means each test sees only the commands sent by its own
    // operations.
    daemon_->ForgetRequests();
  }

  // The prefix that SetKeyValue keeps, which is also the AES key the scripted token uses.
  Bytes Key() const { return Bytes(value_.begin(), value_.begin() + static_cast<long>(GetParam().keyLength)); }

  // The lengths of the block commands sent, in order.
  std::vector<uint32_t> BlockCommands(uint32_t ulCode) {
    std::vector<uint32_t> lengths;
    for (const Bytes& payload : Sent(ulCode)) {
      KEY_OP_REQUEST head;
      // The request head is a packed record, so it is copied out rather than read in place.
      std::memcpy(&head, payload.data(), sizeof head);
      const uint8_t ucKeyIndex = head.ucKeyIndex;
      const uint32_t ulType = head.ulType, ulDataLen = head.ulDataLen;  // out of the packed record
      // Every block command must name the cipher's key slot and mechanism.
      EXPECT_EQ(ucKeyIndex, GetParam().ucKeySlot);
      EXPECT_EQ(ulType, GetParam().ulMechanism);
      lengths.push_back(ulDataLen);
    }
    return lengths;
  }

  Bytes value_ = Bytes(40);
  std::unique_ptr<CTokenCipherKeyObj> key_;
  // One block of IV.
  const Bytes iv_ = Bytes(16, 0x1F);
  // Two blocks of plaintext, enough to show CBC chaining across a block boundary.
  const Bytes plain_ = [] {
    Bytes bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    return bytes;
  }();
};

// Login is checked before anything else, so with nobody logged in all six operations fail and not
// even the PIN check or the key write goes out.
TEST_P(TokenCiphers, NothingReachesTheTokenWhileNobodyIsLoggedIn) {
  slot_->SetLogin(CTestSlot::Login::kNobody);
  Bytes out(48), iv = iv_;
  CK_ULONG ulLength = out.size();
  const std::function<CK_RV()> operations[] = {
      [&] { return key_->EncryptECB(plain_.data(), out.data(), 32); },
      [&] { return key_->DecryptECB(plain_.data(), out.data(), 32); },
      [&] { return key_->EncryptCBC(plain_.data(), out.data(), 32, iv.data()); },
      [&] { return key_->DecryptCBC(plain_.data(), out.data(), 32, iv.data()); },
      [&] { return key_->EncryptCBCPad(plain_.data(), 32, out.data(), &ulLength, iv.data()); },
      [&] { return key_->DecryptCBCPad(plain_.data(), 32, out.data(), &ulLength, iv.data()); },
  };
  for (const auto& operation : operations) EXPECT_EQ(InBracket(operation), CKR_USER_NOT_LOGGED_IN);
  for (uint32_t ulCode : {CMD_VERIFY_PIN, CMD_WRITE_KEY, CMD_ENCRYPT, CMD_DECRYPT})
    EXPECT_TRUE(Sent(ulCode).empty()) << ulCode;
}

// ECB sends its 32 bytes as one command, CBC sends two 16-byte commands, and each call writes the
// key once after one PIN check.
TEST_P(TokenCiphers, EcbIsOneCommandCbcOneCommandPerBlockEachAfterTheKeyIsWritten) {
  Bytes out(32);
  ASSERT_EQ(CKR_OK, InBracket([&] { return key_->EncryptECB(plain_.data(), out.data(), 32); }));
  EXPECT_EQ(out, Aes(Key(), false, false, true, {}, plain_));
  EXPECT_EQ(Sent(CMD_VERIFY_PIN).size(), 1u) << "the cached PIN verified again";
  ASSERT_EQ(Sent(CMD_WRITE_KEY).size(), 1u);
  EXPECT_EQ(Sent(CMD_WRITE_KEY)[0],
            qvtest::Request(WRITE_KEY_REQUEST{GetParam().ucKeySlot, GetParam().ulKeyType}, Key()));
  EXPECT_EQ(BlockCommands(CMD_ENCRYPT), (std::vector<uint32_t>{32}));

  daemon_->ForgetRequests();
  Bytes iv = iv_;
  ASSERT_EQ(CKR_OK, InBracket([&] { return key_->EncryptCBC(plain_.data(), out.data(), 32, iv.data()); }));
  const Bytes cbc = Aes(Key(), true, false, true, iv_, plain_);
  EXPECT_EQ(out, cbc);
  EXPECT_EQ(Sent(CMD_WRITE_KEY).size(), 1u);
  EXPECT_EQ(BlockCommands(CMD_ENCRYPT), (std::vector<uint32_t>{16, 16}));
  EXPECT_EQ(iv, Bytes(cbc.begin() + 16, cbc.end())) << "the IV carries the chain";

  // Two calls on one IV make one chain; decryption works in place.
  Bytes twice(32);
  // The IV is reset because the previous call advanced it to the last ciphertext block.
  iv = iv_;
  ASSERT_EQ(CKR_OK, InBracket([&] { return key_->EncryptCBC(plain_.data(), twice.data(), 16, iv.data()); }));
  ASSERT_EQ(CKR_OK, InBracket([&] { return key_->EncryptCBC(plain_.data() + 16, twice.data() + 16, 16, iv.data()); }));
  EXPECT_EQ(twice, cbc);
  iv = iv_;
  // The same buffer serves as input and output.
  ASSERT_EQ(CKR_OK, InBracket([&] { return key_->DecryptCBC(twice.data(), twice.data(), 32, iv.data()); }));
  EXPECT_EQ(twice, plain_);
}

TEST_P(TokenCiphers, PaddingIsOneToSixteenBytesOfItsOwnLength) {
  // These lengths give padded sizes of 32, 16 and 32: a full extra block when the input is already
  // whole blocks or empty.
  for (size_t length : {size_t{16}, size_t{0}, size_t{21}}) {
    const Bytes plain(plain_.begin(), plain_.begin() + static_cast<long>(length));
    const Bytes expected = Aes(Key(), true, true, true, iv_, plain);
    EXPECT_EQ(expected.size(), (length / 16 + 1) * 16);
    Bytes out(64), iv = iv_;
    CK_ULONG ulLength = out.size();
    ASSERT_EQ(CKR_OK, InBracket([&] {
      return key_->EncryptCBCPad(plain.data(), plain.size(), out.data(), &ulLength, iv.data());
    })) << length;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(ulLength)), expected) << length;
    iv = iv_;
    ulLength = out.size();
    ASSERT_EQ(CKR_OK, InBracket([&] {
      return key_->DecryptCBCPad(expected.data(), expected.size(), out.data(), &ulLength, iv.data());
    })) << length;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(ulLength)), plain) << length;
  }

  // The padded length is learnt without a block command.
  daemon_->ForgetRequests();
  Bytes out(32), iv = iv_;
  CK_ULONG ulLength = 0;
  // A zero output length only asks for the size: 16 bytes need 32.
  EXPECT_EQ(CKR_OK, InBracket([&] { return key_->EncryptCBCPad(plain_.data(), 16, out.data(), &ulLength, iv.data()); }));
  EXPECT_EQ(ulLength, 32u);
  ulLength = 7;
  EXPECT_EQ(CKR_OK, InBracket([&] { return key_->EncryptCBCPad(plain_.data(), 16, nullptr, &ulLength, iv.data()); }));
  EXPECT_EQ(ulLength, 32u);
  ulLength = 31;
  // One byte short is refused, and the needed size is reported back.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
            InBracket([&] { return key_->EncryptCBCPad(plain_.data(), 16, out.data(), &ulLength, iv.data()); }));
  EXPECT_EQ(ulLength, 32u);
  ulLength = 31;
  // Decryption asks for room for the whole 32-byte input before it knows how much padding there
  // is.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
            InBracket([&] { return key_->DecryptCBCPad(plain_.data(), 32, out.data(), &ulLength, iv.data()); }));
  EXPECT_EQ(ulLength, 32u) << "the whole padded plaintext";
  // All of these calls returned before any block command.
  EXPECT_TRUE(Sent(CMD_ENCRYPT).empty());
  EXPECT_TRUE(Sent(CMD_DECRYPT).empty());

  // Plaintexts whose padding is not 1 to 16 bytes of its own length.
  for (uint8_t last : {uint8_t{0}, uint8_t{17}, uint8_t{3}}) {
    Bytes block(16, 0x41);
    block[15] = last;  // a 3 behind bytes other than 3
    const Bytes cipher = Aes(Key(), true, false, true, iv_, block);
    iv = iv_;
    ulLength = out.size();
    EXPECT_EQ(CKR_DATA_INVALID, InBracket([&] {
      return key_->DecryptCBCPad(cipher.data(), cipher.size(), out.data(), &ulLength, iv.data());
    })) << int(last);
  }
}

// Bad lengths and null input are all refused before the key is written.
TEST_P(TokenCiphers, InputsThatAreNotWholeBlocksOrRepliesThatAreNotTheInputFail) {
  Bytes out(32), iv = iv_;
  EXPECT_EQ(CKR_DATA_LEN_RANGE, InBracket([&] { return key_->EncryptECB(plain_.data(), out.data(), 15); }));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, InBracket([&] { return key_->DecryptECB(plain_.data(), out.data(), 15); }));
  EXPECT_EQ(CKR_DATA_LEN_RANGE, InBracket([&] { return key_->EncryptCBC(plain_.data(), out.data(), 17, iv.data()); }));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, InBracket([&] { return key_->EncryptECB(nullptr, out.data(), 16); }));
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty());
  EXPECT_FALSE(key_->SetKeyValue(value_.data(), GetParam().keyLength - 1));

  // The token answers with 16 zero bytes to a 32-byte request, and the test expects the call to
  // fail.
  daemon_->On(CMD_ENCRYPT, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_OK, Bytes(16, 0)}; });
  EXPECT_EQ(CKR_FUNCTION_FAILED, InBracket([&] { return key_->EncryptECB(plain_.data(), out.data(), 32); }));

  // A cached PIN the token no longer takes stops the call before the key.
  daemon_->ForgetRequests();
  const std::string wrong = "1357";
  // A PIN different from the token's is put in the cache, so the PIN check inside WriteKey fails
  // and the key write is never sent.
  token_->CacheUserPin(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size());
  EXPECT_NE(CKR_OK, InBracket([&] { return key_->EncryptECB(plain_.data(), out.data(), 32); }));
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty());
}

// Each instance is named after its cipher.
INSTANTIATE_TEST_SUITE_P(BothCiphers, TokenCiphers, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& kind) { return std::string(kind.param.what); });

}  // namespace
