// The digest objects against the published test vectors of MD2 (RFC 1319),
// MD5 (RFC 1321) and SHA-1 (FIPS 180).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/objects/digest_object.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lowercase hex with the high nibble first. For example, byte 0xAB becomes "ab", the form of the
// expected strings.
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Lets Update read the string's characters as bytes.
const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs Init, then Update over chunk-sized slices with a shorter last slice, then Final into a
// buffer sized by GetDigestLength, and each call must return 1. A 14-byte message in chunks of 5
// gives updates of 5, 5 and 4, and an empty message makes no Update call.
Bytes Digest(CDigestObj& digest, const std::string& message, size_t chunk) {
  Bytes out(digest.GetDigestLength());
  EXPECT_EQ(digest.Init(), 1);
  for (size_t at = 0; at < message.size(); at += chunk)
    EXPECT_EQ(digest.Update(P(message) + at, std::min(chunk, message.size() - at)), 1);
  EXPECT_EQ(digest.Final(out.data()), 1);
  return out;
}

struct Vector {
  const char* what;
  std::function<std::unique_ptr<CDigestObj>()> make;
  size_t length;
  std::string message;
  const char* expected;
};

TEST(Digests, KnownAnswersInOneUpdateAndInPieces) {
  auto md2 = [] { return std::make_unique<CMD2Obj>(); };
  auto md5 = [] { return std::make_unique<CMD5Obj>(); };
  auto sha1 = [] { return std::make_unique<CSHA1Obj>(); };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const Vector vectors[] = {
      {"MD2 of nothing", md2, 16, "", "8350e5a3e24c153df2275c9f80692773"},
      {"MD2 of abc", md2, 16, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"MD2 of the alphabet", md2, 16, alphabet, "4e8ddff3650292ab5a4108c3aa47940b"},
      {"MD5 of nothing", md5, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"MD5 of message digest", md5, 16, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"SHA-1 of abc", sha1, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1 of the two-block message", sha1, 20, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Vector& v : vectors) {
    auto digest = v.make();
    EXPECT_EQ(digest->GetDigestLength(), v.length) << v.what;
    // A chunk longer than the message gives one Update of the whole message, or none when it is
    // empty.
    EXPECT_EQ(Hex(Digest(*digest, v.message, v.message.size() + 1)), v.expected) << v.what;
    // The same object is reused, so Init after Final must fully restart the state.
    EXPECT_EQ(Hex(Digest(*digest, v.message, 5)), v.expected) << v.what << ", in pieces of 5, again after Final";
  }
}

// Final with nullptr returns 1 without finishing the digest. The second Final then writes into a
// buffer pre-filled with 0xEE, so any byte left unwritten would show.
TEST(Digests, FinalWithoutAnOutputWritesNothingAndKeepsTheDigestGoing) {
  for (auto make : {std::function<std::unique_ptr<CDigestObj>()>([] { return std::make_unique<CMD2Obj>(); }),
                    std::function<std::unique_ptr<CDigestObj>()>([] { return std::make_unique<CSHA1Obj>(); })}) {
    auto digest = make();
    Bytes whole = Digest(*digest, "abc", 3);
    ASSERT_EQ(digest->Init(), 1);
    ASSERT_EQ(digest->Update(P("abc"), 3), 1);
    EXPECT_EQ(digest->Final(nullptr), 1);
    Bytes out(digest->GetDigestLength(), 0xEE);
    EXPECT_EQ(digest->Final(out.data()), 1);
    EXPECT_EQ(out, whole);
    // Once a Final has written the digest, Update returns 0 until Init is called again.
    EXPECT_EQ(digest->Update(P("abc"), 3), 0) << "a finished digest takes nothing before the next Init";
  }
}

}  // namespace
