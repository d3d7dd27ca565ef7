// A session's operation state on its own: which Init may start beside which
// running operation, the digests with their known answers and their length
// rules, and seeding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/session/p11_session.h"

namespace {

using Op = CP11Session::Operation;
using Bytes = std::vector<uint8_t>;

// The order here is the order of the columns in each row's admitted string. Each value is a
// separate bit, because the rows OR them into one mask.
const Op kInits[] = {CP11Session::OP_FIND,    CP11Session::OP_DIGEST, CP11Session::OP_ENCRYPT, CP11Session::OP_DECRYPT,
                     CP11Session::OP_SIGN,    CP11Session::OP_VERIFY, CP11Session::OP_RANDOM};

// Reads two hex digits at a time and ignores an odd trailing digit, so "abc" gives {0xab}.
// std::stoul throws on a non-hex pair.
Bytes Hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A literal passed here becomes a temporary string that lives to the end of the full expression,
// so the pointer serves only within that one call.
const CK_BYTE* B(const std::string& s) { return reinterpret_cast<const CK_BYTE*>(s.data()); }

// Each row: the operations running, then for the Inits in the order of
// kInits (find, digest, encrypt, decrypt, sign, verify, random) whether one
// may start.
TEST(SessionOperations, AnInitStartsOnlyBesideTheOperationsThatAdmitIt) {
  struct Row {
    uint32_t active;
    const char* admitted;
  };
  // For example, the row with a digest running reads "0011001": only encrypt, decrypt and random
  // may start, and a second digest may not.
  const Row rows[] = {
      {0, "1111111"},
      {CP11Session::OP_FIND, "0000001"},
      {CP11Session::OP_DIGEST, "0011001"},
      {CP11Session::OP_ENCRYPT, "0100101"},
      {CP11Session::OP_DECRYPT, "0100010"},
      {CP11Session::OP_SIGN, "0010000"},
      {CP11Session::OP_VERIFY, "0001001"},
      {CP11Session::OP_RANDOM, "1101011"},
      // One admitting operation is enough, whatever else runs.
      {CP11Session::OP_DECRYPT | CP11Session::OP_DIGEST, "0111010"},
      {CP11Session::OP_FIND | CP11Session::OP_RANDOM, "1101011"},
      {CP11Session::OP_SIGN | CP11Session::OP_ENCRYPT, "0110100"},
  };
  for (const Row& row : rows) {
    // A fresh session for each row, so no operation left from an earlier row changes the answers.
    CP11Session session(1, 2, true);
    for (const Op op : kInits)
      if ((row.active & op) != 0) session.SetActive(op);
    // Only the bits of kInits are set, so this also catches a row whose mask names any other bit.
    ASSERT_EQ(session.ActiveOperations(), row.active);
    for (size_t i = 0; i < std::size(kInits); ++i)
      EXPECT_EQ(session.Admits(kInits[i]), row.admitted[i] == '1')
          << "running 0x" << std::hex << row.active << ", Init of 0x" << kInits[i];
  }
}

struct KnownAnswer {
  CK_MECHANISM_TYPE mechanism;
  std::string data;
  std::string digest;
};

// Published test vectors for MD2, MD5 and SHA-1. The empty inputs check a digest that was fed no
// data.
const KnownAnswer kKnownAnswers[] = {
    {CKM_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
    {CKM_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA_1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

TEST(SessionDigests, KnownAnswersInOnePartAndInMany) {
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(k.data + " / mechanism 0x" + std::to_string(k.mechanism));
    const Bytes expected = Hex(k.digest);
    CP11Session session(1, 2, false);
    CK_MECHANISM mechanism = {k.mechanism, nullptr, 0};

    ASSERT_EQ(session.DigestInit(&mechanism), CKR_OK);
    Bytes out(64, 0);
    CK_ULONG length = out.size();
    ASSERT_EQ(session.Digest(B(k.data), k.data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);
    // A single-part Digest that succeeds ends the operation, so DigestInit can be called again at
    // once.
    EXPECT_FALSE(session.IsActive(CP11Session::OP_DIGEST));

    // Parts of 0, 1 and 7 bytes, then the rest.
    ASSERT_EQ(session.DigestInit(&mechanism), CKR_OK);
    size_t done = 0;
    for (size_t part : {size_t{0}, size_t{1}, size_t{7}}) {
      // The min keeps each part inside the data. For "abc" the parts are 0, 1 and min(7, 2) = 2,
      // which leaves 0 bytes for the last update. For "" every part is 0.
      part = std::min(part, k.data.size() - done);
      ASSERT_EQ(session.DigestUpdate(B(k.data) + done, part), CKR_OK);
      done += part;
    }
    ASSERT_EQ(session.DigestUpdate(B(k.data) + done, k.data.size() - done), CKR_OK);
    length = out.size();
    ASSERT_EQ(session.DigestFinal(out.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);
  }
}

// A length query and a buffer too short leave the digest running with
// nothing hashed; anything else ends it.
TEST(SessionDigests, TheLengthRulesKeepTheDigestAndOtherErrorsEndIt) {
  const std::string data = "abc";
  const Bytes expected = Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
  CP11Session session(1, 2, false);
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  Bytes out(20, 0);
  // Before any Init, Digest, DigestUpdate and DigestFinal all refuse with the same code.
  CK_ULONG length = 0;
  EXPECT_EQ(session.Digest(B(data), data.size(), out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(session.DigestUpdate(B(data), data.size()), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(session.DigestFinal(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(session.DigestInit(&sha1), CKR_OK);
  // A null output asks only for the length, 20 for SHA-1, and leaves the digest running.
  EXPECT_EQ(session.Digest(B(data), data.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 20u);
  // One byte short is refused, the needed 20 is written back and the digest keeps running.
  length = 19;
  EXPECT_EQ(session.Digest(B(data), data.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  // length already holds 20 from the refused call, so this call succeeds and ends the digest.
  ASSERT_EQ(session.Digest(B(data), data.size(), out.data(), &length), CKR_OK);
  // Had either refused call fed "abc" in, the result would be the digest of a longer input, not
  // this vector.
  EXPECT_EQ(out, expected) << "the refused calls hashed nothing";
  EXPECT_EQ(session.Digest(B(data), data.size(), out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(session.DigestInit(&sha1), CKR_OK);
  ASSERT_EQ(session.DigestUpdate(B(data), data.size()), CKR_OK);
  length = 0;
  EXPECT_EQ(session.DigestFinal(out.data(), &length), CKR_BUFFER_TOO_SMALL);
  // After the too-small DigestFinal, a null buffer still returns the length and ends nothing.
  EXPECT_EQ(session.DigestFinal(nullptr, &length), CKR_OK);
  EXPECT_TRUE(session.IsActive(CP11Session::OP_DIGEST));
  // Null data with a non-zero length ends the digest rather than leaving it running.
  EXPECT_EQ(session.DigestUpdate(nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(session.IsActive(CP11Session::OP_DIGEST)) << "a bad argument ends the digest";
  EXPECT_EQ(session.DigestFinal(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(session.DigestInit(&sha1), CKR_OK);
  // A null length pointer likewise ends the digest.
  EXPECT_EQ(session.Digest(B(data), data.size(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(session.IsActive(CP11Session::OP_DIGEST));
}

TEST(SessionDigests, AnInitIsAdmittedAsTheTableSaysAndAFailedOneLeavesNoDigest) {
  CP11Session session(1, 2, false);
  CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
  CK_MECHANISM signing = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  // Neither failed Init leaves an operation running.
  EXPECT_EQ(session.DigestInit(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(session.DigestInit(&signing), CKR_MECHANISM_INVALID);
  EXPECT_EQ(session.ActiveOperations(), 0u);

  ASSERT_EQ(session.DigestInit(&md5), CKR_OK);
  // The digest row of the table refuses a second digest.
  EXPECT_EQ(session.DigestInit(&md5), CKR_OPERATION_ACTIVE) << "a digest running alone";
  // The encryption row admits a digest, so the DigestInit below replaces the running digest
  // instead of being refused.
  session.SetActive(CP11Session::OP_ENCRYPT);
  ASSERT_EQ(session.DigestUpdate(B("lost"), 4), CKR_OK);
  ASSERT_EQ(session.DigestInit(&md5), CKR_OK) << "beside an encryption a digest starts afresh";
  Bytes out(16, 0);
  CK_ULONG length = out.size();
  ASSERT_EQ(session.DigestFinal(out.data(), &length), CKR_OK);
  // This is MD5 of no data, so "lost" went only into the replaced digest.
  EXPECT_EQ(out, Hex("d41d8cd98f00b204e9800998ecf8427e")) << "the replaced digest's data is gone";
  ASSERT_EQ(session.DigestInit(&md5), CKR_OK);
  EXPECT_EQ(session.DigestInit(&signing), CKR_MECHANISM_INVALID);
  EXPECT_EQ(session.ActiveOperations(), uint32_t{CP11Session::OP_ENCRYPT}) << "a failed Init ends its own kind";
  session.EndOperation(CP11Session::OP_ENCRYPT);

  // A search admits only random, so DigestInit is refused here.
  ASSERT_EQ(session.FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(session.DigestInit(&md5), CKR_OPERATION_ACTIVE) << "beside a search";
}

// Seeding starts no operation, so it holds up no other Init.
TEST(SessionSeed, ASeedIsTakenWithoutStartingAnything) {
  CP11Session session(1, 2, true);
  const std::string seed = "seed";
  EXPECT_EQ(session.SeedRandom(B(seed), seed.size()), CKR_OK);
  EXPECT_EQ(session.ActiveOperations(), 0u);
  EXPECT_TRUE(session.Admits(CP11Session::OP_SIGN));
  // Null data is accepted with zero length and refused with a non-zero length.
  EXPECT_EQ(session.SeedRandom(nullptr, 0), CKR_OK);
  EXPECT_EQ(session.SeedRandom(nullptr, 4), CKR_ARGUMENTS_BAD);
  // The decryption and signing rows both refuse random. The admission check comes before any token
  // check, so GenerateRandom with a null token answers CKR_OPERATION_ACTIVE here.
  for (const Op running : {CP11Session::OP_DECRYPT, CP11Session::OP_SIGN}) {
    session.SetActive(running);
    EXPECT_EQ(session.SeedRandom(B(seed), seed.size()), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(session.GenerateRandom(nullptr, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(session.IsActive(running));
    session.EndOperation(running);
  }
}

}  // namespace
