// What the tests of secrets on the virtual token's private volume share: a
// module in this process over an initialised token, private objects made
// through it, the private data file read raw from the token's image, the
// card writes of a call counted, and what a fresh process reads back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/byte_builders.h"
#include "tests/support/temp_dir.h"
#include "vtoken/card_image.h"
#include "vtoken/token_directory.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Bytes of which no 8-byte run turns up by chance in another secret's.
Bytes Secret(size_t size, uint32_t seed);
// The first 8-byte run of secret that file holds, as an offset into secret;
// -1 for none.
long RunFound(const Bytes& file, const Bytes& secret);
bool Holds(const Bytes& bytes, const Bytes& part);
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength);
// A read-write session of this process, logged in as the user with the
// default PIN C_InitToken gives.
bool OpenUserSession(CK_SESSION_HANDLE* phSession);

class PrivateSecretsTest : public ModuleTest {
 protected:
  static constexpr const char* kToken = "first";  // ModuleTest's token

  // A token as C_InitToken leaves it; the module not yet initialised.
  void SetUp() override;

  // The module initialised and hSession_ a user session.
  void LogIn();
  // The module finalised: it forgets everything it held.
  void Finish();

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }
  // A data file of the token (vtoken::kFidPublicData, kFidPrivateData) as
  // the card holds it, and written over.
  Bytes DataFile(uint16_t usFid);
  void SetDataFile(uint16_t usFid, const Bytes& bytes);
  Bytes PrivateFile() { return DataFile(vtoken::kFidPrivateData); }
  void SetPrivateFile(const Bytes& bytes) { SetDataFile(vtoken::kFidPrivateData, bytes); }
  void ArmFault(const std::string& text);

  CK_OBJECT_HANDLE CreateTripleDesKey(const Bytes& value, const std::string& label = "key");
  CK_OBJECT_HANDLE CreateData(const Bytes& value, const std::string& label = "data", bool bPrivate = true);
  // The one object of hSession_'s view with that label.
  CK_OBJECT_HANDLE Find(const std::string& label);

  // Makes the call with the token counting its card writes; how many.
  uint32_t CardWritesOf(const std::function<void()>& call);
  // The same, printed with what the call is, and the call's answer.
  CK_RV Counted(const std::string& what, const std::function<CK_RV()>& call);

  // Every object a fresh module process finds once logged in, as "LABEL
  // VALUE" lines (the value in hex, "!RV" when it does not read), sorted;
  // "FAILED" when the process cannot list them.
  std::vector<std::string> FreshListing();
  // The lines FreshListing gives for these labels and values.
  static std::vector<std::string> ListingOf(const std::vector<std::pair<std::string, Bytes>>& objects);

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  TempDir dir_;
};

}  // namespace qvtest
