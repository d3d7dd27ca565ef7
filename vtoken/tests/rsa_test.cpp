// RSA keys on the card: generation, import under secure messaging, read-back
// and the private-key operation, each result checked with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Both numbers are held big-endian, the order that BN_bin2bn reads.
struct PublicKey {
  Bytes n, e;  // big-endian
};

// READ PUBLIC KEY: 45 eLen e 4E 82 00 nLen n, numbers least significant byte first.
PublicKey read_public_key(Card& card, uint8_t kid) {
  // Le 00 lets the card answer with up to 256 bytes, however long the key is.
  Bytes r = card.transmit(Bytes{0x80, 0xE6, 0x2A, kid, 0x00});
  EXPECT_EQ(sw(r), 0x9000);
  Bytes d = data_of(r);
  PublicKey key;
  // If the layout does not match, an empty key is returned, and the callers' size and value checks
  // fail instead.
  if (d.size() < 6 || d[0] != 0x45) return key;
  size_t e_len = d[1];
  // The three bytes after e must be 4E 82 00, and the next byte is n's length. For a 1024-bit key
  // with a 3-byte exponent, the data are 6 + 3 + 128 = 137 bytes.
  if (d.size() < 6 + e_len || d[2 + e_len] != 0x4E || d[3 + e_len] != 0x82 || d[4 + e_len] != 0x00) return key;
  size_t n_len = d[5 + e_len];
  EXPECT_EQ(d.size(), 6 + e_len + n_len);
  // rend() - 2 is d[1], and rend() - 2 - e_len is d[1 + e_len]. This reverse range therefore
  // copies d[1 + e_len] down to d[2], giving e in big-endian order.
  key.e.assign(d.rend() - 2 - static_cast<long>(e_len), d.rend() - 2);
  // n is the last n_len bytes of the data, read from the end backwards for the same reversal.
  key.n.assign(d.rbegin(), d.rbegin() + static_cast<long>(n_len));
  return key;
}

// Builds an OpenSSL key from the numbers: a key pair when d is given, otherwise a public key only.
Pkey openssl_key(const PublicKey& key, const Bytes& d = {}) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr);
  BIGNUM* dd = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  if (dd) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, dd);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, dd ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
  OSSL_PARAM_free(params);
  BN_free(n);
  BN_free(e);
  // BN_clear_free zeroes the private exponent before freeing it.
  BN_clear_free(dd);
  return Pkey(raw, EVP_PKEY_free);
}

// The private-key operation on one block: MSE, PSO answered 61 nn, GET RESPONSE.
Bytes private_operation(Card& card, uint8_t kid, const Bytes& block) {
  // MSE with template 22 selects slot kid for the private-key operation; the catalogue shows that
  // 2A is refused in this form.
  EXPECT_EQ(sw(card.transmit(Bytes{0x00, 0x22, 0x41, 0xB8, 0x07, 0x80, 0x01, 0x80, 0x83, 0x02, kid, 0x22})), 0x9000);
  // The card keeps the result and only announces it, as 61 followed by the block length, for
  // example 61 80 for a 128-byte block.
  Bytes r = card.transmit(join({0x00, 0x2A, 0x86, 0x80, static_cast<uint8_t>(block.size())}, block));
  EXPECT_EQ(r, (Bytes{0x61, static_cast<uint8_t>(block.size())}));
  // GET RESPONSE with Le equal to the block length fetches the whole result in one answer.
  Bytes result = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(block.size())});
  EXPECT_EQ(sw(result), 0x9000);
  return data_of(result);
}

class RsaKeys : public VirtualTokenTest {
 protected:
  void SetUp() override {
    VirtualTokenTest::SetUp();
    create_token("t");
    card_ = open("t");
  }
  void generate(uint8_t kid, unsigned bits) {
    // MSE with template 2A selects the slot for generation. The size follows as two big-endian
    // bytes, so 1024 becomes 04 00, and the card answers a bare 90 00 with no data.
    ASSERT_EQ(sw(card_->transmit(Bytes{0x00, 0x22, 0x01, 0xB8, 0x04, 0x83, 0x02, kid, 0x2A})), 0x9000);
    ASSERT_EQ(card_->transmit(Bytes{0x00, 0x46, 0x00, 0x00, 0x02, static_cast<uint8_t>(bits >> 8),
                                    static_cast<uint8_t>(bits)}),
              hex("90 00"));
  }
  std::unique_ptr<Card> card_;
};

TEST_F(RsaKeys, AGeneratedKeySignsWhatOpenSslVerifies) {
  // Key 3 at 1024 bits gives a 128-byte modulus with the default exponent 01 00 01.
  generate(3, 1024);
  PublicKey key = read_public_key(*card_, 3);
  ASSERT_EQ(key.n.size(), 128u);
  EXPECT_EQ(key.e, hex("01 00 01"));
  EXPECT_FALSE(image("t").keys[1].has_public());

  // PKCS#1 type 1 block around a message, signed raw by the card.
  Bytes message = hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20 AA BB");
  // A type 1 block of 128 bytes: 00 01, then FF padding, a 00 separator and the 21-byte message at
  // the end. The separator lands at 128 - 21 - 1 = 106, so FF fills bytes 2 to 105.
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[128 - message.size() - 1] = 0x00;
  std::copy(message.begin(), message.end(), block.end() - static_cast<long>(message.size()));
  Bytes signature = private_operation(*card_, 3, block);
  ASSERT_EQ(signature.size(), 128u);

  Pkey pkey = openssl_key(key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  // verify_recover with PKCS#1 padding checks and strips the type 1 block, so the recovered bytes
  // must be the message alone.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  Bytes recovered(128);
  size_t size = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &size, signature.data(), signature.size()), 1);
  recovered.resize(size);
  EXPECT_EQ(recovered, message);
}

TEST_F(RsaKeys, GenerationUsesTheConfiguredExponentAndSize) {
  // The image is changed after card_ was opened, and generation still uses the new exponent; 512
  // bits give a 64-byte modulus.
  tokens().update("t", [](CardImage& image) { image.settings.generation_exponent = hex("03 00 01"); });
  generate(9, 512);
  PublicKey key = read_public_key(*card_, 9);
  EXPECT_EQ(key.n.size(), 64u);
  EXPECT_EQ(key.e, hex("03 00 01"));
}

TEST_F(RsaKeys, AnImportedKeyDecryptsOpenSslCiphertextKeepingLeadingZeros) {
  // A key made by OpenSSL with an exponent that reads differently reversed.
  PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  BIGNUM* e = BN_new();
  // 0x030001 is 03 00 01 big-endian but 01 00 03 when read the other way, so a byte-order slip on
  // the card would show up as a wrong exponent.
  BN_set_word(e, 0x030001);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
  EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 1024);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen.get(), e);
  BN_free(e);
  ASSERT_EQ(EVP_PKEY_keygen(gen.get(), &raw), 1);
  Pkey pkey(raw, EVP_PKEY_free);
  auto param = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), name, &bn), 1);
    // BN_num_bytes gives the minimal length, so a value with leading zero bytes comes out shorter.
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    return b;
  };
  Bytes n = param(OSSL_PKEY_PARAM_RSA_N), pe = param(OSSL_PKEY_PARAM_RSA_E), d = param(OSSL_PKEY_PARAM_RSA_D);

  // The public record is two zero bytes, then 45 with e's length and e least significant byte
  // first, then 4E 82 00 with n's length and n least significant byte first. That is 2 + 2 + 3 + 4
  // + 128 = 139 bytes.
  Bytes pub = join(join(join({0x00, 0x00, 0x45, static_cast<uint8_t>(pe.size())}, Bytes(pe.rbegin(), pe.rend())),
                        {0x4E, 0x82, 0x00, static_cast<uint8_t>(n.size())}),
                   Bytes(n.rbegin(), n.rend()));
  ASSERT_EQ(pub.size(), 139u);
  // WRITE KEY with P1 2A stores a public part and with 22 a private part, here both into slot 5.
  ASSERT_EQ(sw(card_->write_key(0x2A, 5, pub)), 0x9000);
  // The private record has the same shape, with 44 82 00 before the reversed private exponent.
  Bytes prv = join({0x00, 0x00, 0x45, 0x03, 0x01, 0x00, 0x01, 0x44, 0x82, 0x00, static_cast<uint8_t>(d.size())},
                   Bytes(d.rbegin(), d.rend()));
  ASSERT_EQ(sw(card_->write_key(0x22, 5, prv)), 0x9000);

  PublicKey read_back = read_public_key(*card_, 5);
  EXPECT_EQ(read_back.n, n);
  // The exponent comes back as 03 00 01, so the reversed bytes are put back in order on the read.
  EXPECT_EQ(read_back.e, hex("03 00 01"));

  Bytes message = hex("DE C0 DE");
  PkeyCtx enc(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
  // OpenSSL encrypts with PKCS#1 type 2 padding, and the card's raw result must be the full
  // 128-byte block.
  Bytes cipher(128);
  size_t size = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher.data(), &size, message.data(), message.size()), 1);
  Bytes plain = private_operation(*card_, 5, cipher);
  ASSERT_EQ(plain.size(), 128u);  // the leading zero of the type 2 block is kept
  EXPECT_EQ(plain[0], 0x00);
  EXPECT_EQ(plain[1], 0x02);
  // The last four bytes are the 00 separator of the type 2 block and the 3-byte message.
  EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), hex("00 DE C0 DE"));
}

TEST_F(RsaKeys, TheCardRefusesBadKeysAndBadInput) {
  // A 512-bit key in slot 1, so input to the private-key operation must be exactly 64 bytes.
  generate(1, 512);
  Bytes mse_private = hex("00 22 41 B8 07 80 01 80 83 02 01 22");
  ASSERT_EQ(sw(card_->transmit(mse_private)), 0x9000);
  Bytes too_short = hex("00 2A 86 80 3F");
  too_short.resize(5 + 63, 0x01);
  // 63 bytes is the wrong length for a 64-byte modulus, so the card answers 67 00.
  EXPECT_EQ(sw(card_->transmit(too_short)), 0x6700);
  Bytes not_below_n(5 + 64, 0xFF);
  std::copy_n(hex("00 2A 86 80 40").begin(), 5, not_below_n.begin());
  // Sixty-four FF bytes are the largest 512-bit number, so they can never be below n, and the card
  // answers 6A 80.
  EXPECT_EQ(sw(card_->transmit(not_below_n)), 0x6A80);
  // Another P2, 81, is refused with 6A 86.
  EXPECT_EQ(sw(card_->transmit("00 2A 86 81 01 00")), 0x6A86);

  // A public part alone cannot serve a private-key operation.
  Bytes pub{0x00, 0x00, 0x45, 0x01, 0x03, 0x4E, 0x82, 0x00, 0x40};
  Bytes n(64, 0xA5);  // odd, top byte set: a modulus as far as the card can tell
  pub.insert(pub.end(), n.begin(), n.end());
  ASSERT_EQ(sw(card_->write_key(0x2A, 2, pub)), 0x9000);
  // With only a public part in slot 2, selecting that slot for the private-key operation is
  // answered 6A 88.
  EXPECT_EQ(sw(card_->transmit("00 22 41 B8 07 80 01 80 83 02 02 22")), 0x6A88);

  Bytes short_modulus = pub;
  // Declaring 0x3F and dropping one byte leaves a 63-byte modulus, which WRITE KEY refuses with 6A
  // 80.
  short_modulus[8] = 0x3F;
  short_modulus.pop_back();
  EXPECT_EQ(sw(card_->write_key(0x2A, 2, short_modulus)), 0x6A80);
  Bytes even_modulus = pub;
  // Changing A5 to A4 makes the lowest byte even, so the whole modulus is even and WRITE KEY
  // refuses it.
  even_modulus[9] = 0xA4;  // least significant byte first
  EXPECT_EQ(sw(card_->write_key(0x2A, 2, even_modulus)), 0x6A80);
}

}  // namespace
}  // namespace vtoken::testing
