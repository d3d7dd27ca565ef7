// Objects saved by one process on the FAT8 volumes of a virtual token, through
// the real daemon and token driver, and loaded by another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/client/tests/test_slot.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/stack_module.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/token_object_storage.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"
#include "tests/support/token_stack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Text;
using qvtest::TokenStack;

// The PIN calls take a byte pointer and a length, so no terminator is passed: each call gives the
// string's size() beside it.
const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One object's attributes as text, a line per attribute: type and value in hex.
std::string Describe(CObjectBase& object) {
  // ReadAllAttributes returns a map keyed by type, so lines come in ascending type order and two
  // objects with the same attributes give the same text.
  std::string text;
  // "%08X=" writes at most nine characters and a terminator, which fits in 16; so does each
  // two-digit byte.
  char line[16];
  for (const auto& [type, value] : ReadAllAttributes(object)) {
    std::snprintf(line, sizeof line, "%08X=", type);
    text += line;
    for (uint8_t b : value) {
      std::snprintf(line, sizeof line, "%02X", b);
      text += line;
    }
    text += "\n";
  }
  return text;
}

// All descriptions in one order, whichever order the objects came in.
std::string DescribeAll(std::vector<std::string> objects) {
  // The loading process walks the public volume, then the private one, and the key slots after the
  // index files, which is not the order the objects were saved in; sorting the texts makes the
  // comparison ignore that order.
  std::sort(objects.begin(), objects.end());
  std::string all;
  // The "--" line ends each object, so the same attribute lines cannot be split between objects in
  // two different ways and still give equal texts.
  for (const std::string& object : objects) all += object + "--\n";
  return all;
}

class ObjectsOnTheRealStack : public qvtest::IsolatedTest {
 protected:
  const std::string kSOPin = "so-secret-1";
  const std::string kUserPin = TokenStack::kDefaultUserPin;  // what initialisation sets

  void SetUp() override {
    // Every test starts with a created token, a running daemon and a token in slot 0; a failure
    // prints the daemon's output.
    stack_.CreateToken("objects", "4711-user", kSOPin, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true)) << stack_.Daemon().Output();
  }

  qvtest::TokenStack stack_;
  qvtest::TempDir files_;
};

using Module = StackModule;

TEST_F(ObjectsOnTheRealStack, ObjectsSavedByOneProcessLoadIdenticallyInAnother) {
  const std::string kSaved = files_.File("saved");
  const std::string kLoaded = files_.File("loaded");
  const std::string kUser = kUserPin;
  // The child waits on this latch, and the parent releases it only after every object is saved and
  // the saved text is written, so the child never reads a half-saved token.
  qvtest::ProcessLatch saved;
  // The other process, forked before this one's module starts.
  qvtest::ChildProcess other([&] {
    // Each failure point exits with its own code (10, 11, 12, 20), and the parent asserts 0, so a
    // failing run shows which step failed.
    if (!saved.Await()) return 10;
    Module module;
    if (!module.bStarted) return 11;
    if (AttachToken(module.slot.get(), module.token.get()) != CKR_OK) return 12;
    std::vector<std::string> descriptions;
    const CK_RV rv = module.InBracket([&] {
      // The PIN is verified before any volume is mounted; any refusal ends the bracket with the
      // token's code.
      CK_RV verified = module.token->cmd_VerifyUPin(P(kUser), kUser.size());
      if (verified != CKR_OK) return verified;
      for (bool bPrivate : {false, true}) {
        if (module.token->fs_MountStorage(bPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
        uint8_t ids[255];
        uint8_t ucCount = 0;
        // The first call only fills in the count, the second fills ids; ucCount is a uint8_t, so
        // 255 entries hold any count it can give.
        if (!module.token->GetIndexFileList(bPrivate, nullptr, &ucCount) ||
            !module.token->GetIndexFileList(bPrivate, ids, &ucCount))
          return CKR_GENERAL_ERROR;
        for (uint8_t i = 0; i < ucCount; ++i) {
          WipedBuffer index;
          if (!module.token->LoadFile2Buf(index, ids[i])) return CKR_GENERAL_ERROR;
          // A null object means the index file did not load as any known class, and the whole
          // bracket fails.
          auto object = LoadIndexFile(module.storage.get(), ids[i], Bytes(index.begin(), index.end()), bPrivate);
          if (object == nullptr) return CKR_GENERAL_ERROR;
          descriptions.push_back(Describe(*object));
        }
        // The RSA keys, named in the volume's key-slot index.
        CKeySlotIndex keySlots;
        if (keySlots.Read(module.storage.get()) != CKR_OK) return CKR_GENERAL_ERROR;
        for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
          // A record of 0 marks an empty key slot, which is skipped.
          if (keySlots.RecordOf(k) == 0) continue;
          // The key is set up as the slot sets up what it loads: storage and key slot before
          // InitObject, the token and privacy attributes after it, then its record is read.
          CRSAKeyObj key(bPrivate);
          key.SetObjName("loaded");
          key.SetToken(module.storage.get());
          key.SetKID(k);
          if (!key.InitObject()) return CKR_GENERAL_ERROR;
          key.SetObjTokenAttr();
          key.SetObjPrivateAttr(bPrivate);
          if (key.LoadObjFile(keySlots.RecordOf(k)) != CKR_OK) return CKR_GENERAL_ERROR;
          descriptions.push_back(Describe(key));
        }
      }
      return CKR_OK;
    });
    if (rv != CKR_OK) return 20;
    // The loaded text is written only after every object loaded, so on a failure the parent's file
    // comparison has nothing to match.
    qvtest::WriteFile(kLoaded, DescribeAll(descriptions));
    return 0;
  });

  Module module;
  ASSERT_TRUE(module.bStarted);
  // A token straight from the factory has no volumes: initialise it.
  ASSERT_EQ(AttachToken(module.slot.get(), module.token.get()), CKR_TOKEN_NOT_RECOGNIZED);
  ASSERT_EQ(CKR_OK, module.InBracket([&] { return module.token->InitToken(P(kSOPin), kSOPin.size()); }));
  // The module is renewed after InitToken, before the token is attached again.
  module.Renew();
  ASSERT_EQ(CKR_OK, AttachToken(module.slot.get(), module.token.get()));
  // The user login and the cached PIN let ReVerifyUPin succeed in each save bracket below.
  module.slot->SetLogin(CTestSlot::Login::kUser);
  module.token->CacheUserPin(P(kUserPin), kUserPin.size());

  const TestCertificate& rsa = RsaTestCertificate();
  const Bytes yes = {1}, no = {0};
  const Bytes label = Text("certificate"), id = {0x0C, 0x01}, data = Text("data on a token");
  const Bytes key(24, 0x5C), start = Text("20240101"), end = Text("20341231");
  const CK_ULONG ulKeyLength = 24;
  // The modulus bits come from its byte length: 128 bytes give 1024.
  const CK_ULONG ulModulusBits = rsa.modulus.size() * 8;
  // The CK_ULONG's bytes in native order and width, the form Entry hands to ModifyObject for
  // CKA_VALUE_LEN and CKA_MODULUS_BITS.
  auto ulongBytes = [](const CK_ULONG& value) {
    return Bytes(reinterpret_cast<const uint8_t*>(&value), reinterpret_cast<const uint8_t*>(&value) + sizeof value);
  };
  const Bytes keyLength = ulongBytes(ulKeyLength), modulusBits = ulongBytes(ulModulusBits);
  CCertObject certificate;
  CDataObject dataObject;
  CRSAKeyObj publicKey(false);  // imported into a key slot of the token
  C3DESKeyObj secret;
  struct Made {
    CObjectBase* pObject;
    bool bPrivate;
    std::vector<CK_ATTRIBUTE> entries;
  };
  // Each entry points into a local Bytes value declared above, which outlives made; only the 3DES
  // key is private.
  std::vector<Made> made = {
      {&certificate, false, {Entry(CKA_LABEL, label), Entry(CKA_ID, id), Entry(CKA_VALUE, rsa.der)}},
      {&dataObject, false, {Entry(CKA_VALUE, data)}},
      {&publicKey, false, {Entry(CKA_ID, id), Entry(CKA_MODULUS, rsa.modulus), Entry(CKA_START_DATE, start),
                           Entry(CKA_END_DATE, end), Entry(CKA_MODULUS_BITS, modulusBits)}},
      {&secret, true, {Entry(CKA_VALUE, key), Entry(CKA_START_DATE, start), Entry(CKA_END_DATE, end),
                       Entry(CKA_VALUE_LEN, keyLength)}},
  };
  std::vector<std::string> descriptions;
  for (Made& m : made) {
    m.pObject->SetObjName("saved");
    m.pObject->SetToken(module.storage.get());
    ASSERT_TRUE(m.pObject->InitObject());
    // CKA_TOKEN and CKA_PRIVATE are appended here from bPrivate, so each object's privacy is set
    // in one place.
    m.entries.push_back(Entry(CKA_TOKEN, yes));
    m.entries.push_back(Entry(CKA_PRIVATE, m.bPrivate ? yes : no));
    ASSERT_EQ(CKR_OK, m.pObject->ModifyObject(m.entries.data(), m.entries.size()));
    ASSERT_EQ(CKR_OK, module.InBracket([&] {
      CK_RV rv = module.token->ReVerifyUPin();
      // The RSA key's material goes into a key slot first, as C_CreateObject does it.
      if (rv == CKR_OK && m.pObject == &publicKey) rv = publicKey.ChooseImportKeySlot();
      if (rv == CKR_OK && m.pObject == &publicKey) rv = publicKey.SaveRSAKey();
      // The volume of the object's privacy is mounted before SaveObject writes to it.
      if (rv == CKR_OK) rv = module.token->fs_MountStorage(m.bPrivate);
      return rv == CKR_OK ? m.pObject->SaveObject(true) : rv;
    }));
    // Each object is described after it is saved, so the text the other process must match is the
    // saved state.
    descriptions.push_back(Describe(*m.pObject));
  }
  // The key and its certificate share one container, which counts both.
  ASSERT_EQ(module.token->Containers().size(), 1u);
  EXPECT_EQ(module.token->Containers().begin()->second.ucRefs, 2);
  qvtest::WriteFile(kSaved, DescribeAll(descriptions));

  // The latch is released only after kSaved is written.
  saved.Release();
  // Wait gives the child's exit code.
  ASSERT_EQ(other.Wait(), 0) << stack_.Daemon().Output();
  EXPECT_EQ(qvtest::ReadFile(kLoaded), qvtest::ReadFile(kSaved));
}

}  // namespace
