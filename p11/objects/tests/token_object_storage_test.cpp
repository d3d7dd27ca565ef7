// Objects on the token access object's volumes, against the daemon played by
// the test: what one view of the token saves, another loads, the container
// of a certificate included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/token_object_storage.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Text;

// A one-byte true value for CKA_TOKEN.
const Bytes kTrue = {1};

// Each test runs once per volume version.
class ObjectsOnTheToken : public qvtest::IsolatedTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    // The scripted daemon keeps its token under the test's own temporary directory.
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    // Volumes of the version under test, with room for certificates.
    for (uint8_t index : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      // Each volume file is zero-filled to this size and then formatted with the version under
      // test.
      daemon_->Token().File(index).assign(16656, 0);
      CMemoryRealFile file(daemon_->Token(), index);
      CFAT8FileSystem fs;
      CFAT8Volume* pVolume = fs.FormatVolume(&file);
      ASSERT_NE(pVolume, nullptr);
      ASSERT_TRUE(pVolume->Format(Version()));
    }
    // The IPC client must be running before the token is attached through the slot.
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    slot_ = std::make_unique<CTestSlot>(ScriptedTokenDaemon::kSlotId);
    token_ = std::make_unique<CCryptToken>(slot_.get(), slot_.get());
    ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), token_.get()));
    storage_ = std::make_unique<CTokenObjectStorage>(token_.get());
  }

  // Teardown runs in reverse order: the objects that use the token go before the IPC client stops,
  // and the daemon goes last.
  void TearDown() override {
    storage_.reset();
    token_.reset();
    slot_.reset();
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  // Defaults to the test parameter.
  virtual uint32_t Version() const { return GetParam(); }

  template <typename Work>
  auto InBracket(Work work) {
    // Runs the work inside the slot and token bracket and returns its result.
    return InTokenBracket(slot_.get(), token_.get(), work);
  }

  // A new token object saved on the volume its privacy names.
  template <typename T>
  CK_RV Create(T& object, bool bPrivate, std::vector<CK_ATTRIBUTE> entries) {
    object.SetObjName("saved");
    object.SetToken(storage_.get());
    // The template must exist before ModifyObject can set attributes.
    EXPECT_TRUE(object.InitObject());
    const Bytes privacy = {static_cast<uint8_t>(bPrivate)};
    // Every object created this way is a token object; its privacy decides which volume it is
    // saved on.
    entries.push_back(Entry(CKA_TOKEN, kTrue));
    entries.push_back(Entry(CKA_PRIVATE, privacy));
    EXPECT_EQ(CKR_OK, object.ModifyObject(entries.data(), entries.size()));
    return InBracket([&] {
      EXPECT_EQ(CKR_OK, token_->fs_MountStorage(bPrivate));
      // true saves the object as a new one.
      return object.SaveObject(true);
    });
  }

  // Every object of one volume as another view of the token loads it.
  static std::vector<std::unique_ptr<CObjectBase>> LoadVolume(CCryptToken& token, CObjectStorage& storage,
                                                              bool bPrivate) {
    std::vector<std::unique_ptr<CObjectBase>> objects;
    EXPECT_EQ(CKR_OK, token.fs_MountStorage(bPrivate));
    // The file count is a uint8_t, so 255 entries always suffice.
    uint8_t ids[255];
    uint8_t ucCount = 0;
    // The first call, with no list, only reports the count; the second call fills the list.
    EXPECT_TRUE(token.GetIndexFileList(bPrivate, nullptr, &ucCount));
    EXPECT_TRUE(token.GetIndexFileList(bPrivate, ids, &ucCount));
    for (uint8_t i = 0; i < ucCount; ++i) {
      WipedBuffer index;
      EXPECT_TRUE(token.LoadFile2Buf(index, ids[i]));
      // Rebuilds the object from its index file, as a fresh view of the token would.
      auto object = LoadIndexFile(&storage, ids[i], Bytes(index.begin(), index.end()), bPrivate);
      EXPECT_NE(object, nullptr) << "index file " << int(ids[i]);
      // Objects that failed to load are left out, so the size checks in the test catch them.
      if (object != nullptr) objects.push_back(std::move(object));
    }
    return objects;
  }

  // The bytes of a file of the public volume.
  Bytes PublicFile(uint8_t ucFileId) {
    // Reads one file's bytes off the public volume inside a bracket.
    return InBracket([&] {
      EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
      WipedBuffer bytes;
      EXPECT_TRUE(token_->LoadFile2Buf(bytes, ucFileId));
      return Bytes(bytes.begin(), bytes.end());
    });
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CTestSlot> slot_;
  std::unique_ptr<CCryptToken> token_;
  std::unique_ptr<CTokenObjectStorage> storage_;
};

TEST_P(ObjectsOnTheToken, WhatOneViewOfTheTokenSavesAnotherLoadsAlike) {
  const TestCertificate& rsa = RsaTestCertificate();
  const Bytes label = Text("certificate"), id = {0x01, 0x02}, application = Text("tests"), data = Text("payload");
  const Bytes key(24, 0x3D), keyLabel = Text("triple DES"), start = Text("20240101"), end = Text("20341231");
  const CK_ULONG ulKeyLength = 24;
  // CK_VALUE_LEN as the native bytes of a CK_ULONG.
  const Bytes keyLength(reinterpret_cast<const uint8_t*>(&ulKeyLength),
                        reinterpret_cast<const uint8_t*>(&ulKeyLength) + sizeof ulKeyLength);
  CCertObject certificate;
  CDataObject dataObject;
  C3DESKeyObj secret;
  ASSERT_EQ(CKR_OK, Create(certificate, false, {Entry(CKA_LABEL, label), Entry(CKA_ID, id),
                                                Entry(CKA_SERIAL_NUMBER, rsa.serialDer), Entry(CKA_VALUE, rsa.der)}));
  ASSERT_EQ(CKR_OK, Create(dataObject, false, {Entry(CKA_APPLICATION, application), Entry(CKA_VALUE, data)}));
  // Fixed values that are set: an unset one comes back as zero bytes.
  ASSERT_EQ(CKR_OK, Create(secret, true, {Entry(CKA_LABEL, keyLabel), Entry(CKA_VALUE, key), Entry(CKA_START_DATE, start),
                                          Entry(CKA_END_DATE, end), Entry(CKA_VALUE_LEN, keyLength)}));

  // The certificate joined the container of its key, recorded on the public volume.
  std::string name;
  CObjAttr* pName = nullptr;
  ASSERT_TRUE(certificate.GetObjAttrByType(CKA_CONTAINER_NAME, &pName));
  // The name is taken as the attribute value without its last byte.
  name.assign(reinterpret_cast<const char*>(pName->GetValuePtr()), pName->GetValueLen() - 1);
  ASSERT_EQ(token_->Containers().count(name), 1u);
  const CCryptToken::Container container = token_->Containers().at(name);
  // Only this certificate refers to the container.
  EXPECT_EQ(container.ucRefs, 1);
  // The certificate's third file ends with the container's file id.
  EXPECT_EQ(PublicFile(certificate.GetFileIds()[2]).back(), container.ucFileId);

  // Another view: its own file system, its own container map.
  CCryptToken other(slot_.get(), slot_.get());
  ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), &other));
  CTokenObjectStorage otherStorage(&other);
  InTokenBracket(slot_.get(), &other, [&] {
    auto publicObjects = LoadVolume(other, otherStorage, false);
    EXPECT_EQ(publicObjects.size(), 2u);
    for (auto& loaded : publicObjects) {
      // The certificate and the data object are told apart by the number of attributes in their
      // templates.
      CObjectBase& original = loaded->GetTemplate().ulCount == 12 ? static_cast<CObjectBase&>(certificate)
                                                                    : static_cast<CObjectBase&>(dataObject);
      // Every attribute, value included, must read back as in the object that was saved.
      EXPECT_EQ(ReadAllAttributes(*loaded), ReadAllAttributes(original));
    }
    auto privateObjects = LoadVolume(other, otherStorage, true);
    EXPECT_EQ(privateObjects.size(), 1u);
    if (privateObjects.size() == 1) {
      auto values = ReadAllAttributes(*privateObjects[0]);
      EXPECT_EQ(values, ReadAllAttributes(secret));
      // The secret value came back from the private volume unchanged.
      EXPECT_EQ(values[CKA_VALUE], key);
    }
    // The bracket needs a result value.
    return 0;
  });
}

// Each version formats its own volumes in SetUp, so each run saves and loads on that version.
INSTANTIATE_TEST_SUITE_P(EveryVersion, ObjectsOnTheToken,
                         ::testing::Values(FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2));

}  // namespace
