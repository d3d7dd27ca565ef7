// A session's encryption and decryption over the daemon played by the test,
// whose token computes no RSA itself: RSA private keys decrypt on the host,
// and an object leaving the slot's table ends the operations that hold it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/session/tests/session_slot_fixture.h"

namespace {

// These live in static storage, so the CK_BBOOL pointers that Flag puts into entries stay valid
// after Flag returns and while ModifyObject reads them.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// The entry points at the vector's own bytes, so the vector must outlive the entry until
// ModifyObject has used it.
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}

class SessionCiphers : public SessionOnASlot {
 protected:
  // Attaches the key to the fixture's storage, applies the entries and moves the object into the
  // slot's table, whose handle is returned. Unlike the fixture's Add, it sets no owning session
  // handle.
  CK_OBJECT_HANDLE AddKey(std::unique_ptr<CObjectBase> key, const std::vector<CK_ATTRIBUTE>& entries) {
    key->SetToken(storage_.get());
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(key->ModifyObject(entries.data(), entries.size()), CKR_OK);
    return slot_->Objects().Add(std::move(key));
  }
};

TEST_F(SessionCiphers, AnRsaPrivateKeyDecryptsOnTheHostWhatOpenSSLEncrypted) {
  const keytest::RsaKey& oracle = keytest::Rsa1024();
  CP11Session* session = OpenSession();
  // The slot lock is held to the end of the test, because DecryptInit and Decrypt are called on
  // the session directly rather than through the module's entry points.
  CScopedLockSlotHelper transaction(slot_);
  // CKA_PRIVATE false lets the key be used without a login, and CKA_DECRYPT true is what
  // DecryptInit checks when it is given CKA_DECRYPT.
  const CK_OBJECT_HANDLE hKey =
      AddKey(std::make_unique<CRSAKeyObj>(true),
             {Value(CKA_MODULUS, oracle.n), Value(CKA_PUBLIC_EXPONENT, oracle.e), Value(CKA_PRIVATE_EXPONENT, oracle.d),
              Value(CKA_PRIME_1, oracle.p), Value(CKA_PRIME_2, oracle.q), Value(CKA_EXPONENT_1, oracle.dmp1),
              Value(CKA_EXPONENT_2, oracle.dmq1), Value(CKA_COEFFICIENT, oracle.iqmp), Flag(CKA_PRIVATE, false),
              Flag(CKA_DECRYPT, true)});
  // 117 bytes is the largest PKCS#1 v1.5 payload for a 1024-bit key: 128 modulus bytes less 11
  // padding bytes.
  const std::vector<uint8_t> first(117, 0x31), second = {'z'};
  // Two blocks, built without vector inserts, which GCC's optimiser misreads.
  const std::vector<uint8_t> one = keytest::OracleEncryptPkcs1(oracle, first);
  const std::vector<uint8_t> two = keytest::OracleEncryptPkcs1(oracle, second);
  // Two 128-byte blocks make 256 bytes of ciphertext, so Decrypt must take them block by block and
  // join the plaintexts: 117 + 1 = 118 bytes.
  std::vector<uint8_t> cipher(one.size() + two.size());
  std::memcpy(cipher.data(), one.data(), one.size());
  std::memcpy(cipher.data() + one.size(), two.data(), two.size());

  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, raw = {CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(session->DecryptInit(*slot_, &pkcs, hKey, CKA_DECRYPT), CKR_OK);
  std::vector<uint8_t> plain(300);
  CK_ULONG ulLength = plain.size();
  ASSERT_EQ(session->Decrypt(cipher.data(), cipher.size(), plain.data(), &ulLength), CKR_OK);
  plain.resize(ulLength);
  std::vector<uint8_t> expected = first;
  expected.push_back('z');
  EXPECT_EQ(plain, expected);

  // The top byte 0x05 is below any 1024-bit modulus's top byte (at least 0x80), so the block is
  // smaller than the modulus and survives the raw round trip.
  const std::vector<uint8_t> block(128, 0x05);
  const std::vector<uint8_t> rawCipher = keytest::PublicRaw(oracle, block);
  // By the admission table, a decryption refuses a second DecryptInit, so this CKR_OK shows that
  // the single-part Decrypt ended the first operation.
  ASSERT_EQ(session->DecryptInit(*slot_, &raw, hKey, CKA_DECRYPT), CKR_OK);
  plain.assign(128, 0);
  ulLength = plain.size();
  ASSERT_EQ(session->Decrypt(rawCipher.data(), rawCipher.size(), plain.data(), &ulLength), CKR_OK);
  // plain was not resized, so all 128 bytes are compared.
  EXPECT_EQ(plain, block);
}

TEST_F(SessionCiphers, AKeyLeavingTheTableEndsTheOperationsThatHoldIt) {
  CP11Session* session = OpenSession();
  CP11Session* other = OpenSession();
  CScopedLockSlotHelper transaction(slot_);
  const std::vector<uint8_t> value(8, 0x42);
  const std::vector<CK_ATTRIBUTE> entries = {Value(CKA_VALUE, value), Flag(CKA_ENCRYPT, true),
                                             Flag(CKA_DECRYPT, true), Flag(CKA_PRIVATE, false)};
  // Both keys have identical entries, so only object identity tells them apart when operations are
  // ended by object pointer.
  const CK_OBJECT_HANDLE hGoing = AddKey(std::make_unique<CDESKeyObj>(), entries);
  const CK_OBJECT_HANDLE hStaying = AddKey(std::make_unique<CDESKeyObj>(), entries);
  CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0}, sha1 = {CKM_SHA_1, nullptr, 0};
  // Both directions run beside a digest.
  ASSERT_EQ(session->DigestInit(&sha1), CKR_OK);
  // A running digest admits a decryption, and digest plus decryption admits an encryption, so all
  // three run at once in this session.
  ASSERT_EQ(session->DecryptInit(*slot_, &ecb, hStaying, CKA_DECRYPT), CKR_OK);
  ASSERT_EQ(session->EncryptInit(*slot_, &ecb, hGoing, CKA_ENCRYPT), CKR_OK);
  // The other session holds the same going key, so ending operations has to reach every session,
  // not only the one that removed it.
  ASSERT_EQ(other->DecryptInit(*slot_, &ecb, hGoing, CKA_DECRYPT), CKR_OK);
  std::vector<uint8_t> part(5, 1), out(16);
  CK_ULONG ulLength = out.size();
  ASSERT_EQ(session->EncryptUpdate(part.data(), part.size(), out.data(), &ulLength), CKR_OK);

  // As the slot does before an object goes.
  const CObjectBase* pGoing = slot_->Objects().Find(hGoing);
  for (CP11Session* s : {session, other}) s->EndOperationsOn(pGoing);
  ASSERT_TRUE(slot_->Objects().Remove(hGoing));

  // The earlier EncryptUpdate may have changed ulLength, so it is set back to the buffer size.
  ulLength = out.size();
  // The next step of each answers that it failed, once; then nothing runs.
  EXPECT_EQ(session->EncryptUpdate(part.data(), part.size(), out.data(), &ulLength), CKR_FUNCTION_FAILED);
  EXPECT_EQ(session->EncryptFinal(out.data(), &ulLength), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(other->DecryptFinal(out.data(), &ulLength), CKR_FUNCTION_FAILED);
  EXPECT_EQ(other->DecryptFinal(out.data(), &ulLength), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_FALSE(session->IsActive(CP11Session::OP_ENCRYPT));
  EXPECT_FALSE(other->IsActive(CP11Session::OP_DECRYPT));
  // Ending operations is tied to the going object, so the decryption that holds the staying key
  // with the same bytes is untouched.
  EXPECT_TRUE(session->IsActive(CP11Session::OP_DECRYPT)) << "the decryption with the other key goes on";
  ulLength = out.size();
  // One full 8-byte block under ECB gives exactly 8 bytes out. The input is whatever out holds,
  // since only the length is checked.
  EXPECT_EQ(session->DecryptUpdate(out.data(), 8, out.data(), &ulLength), CKR_OK);
  EXPECT_EQ(ulLength, 8u);
}

}  // namespace
