// Volumes without room, on the real daemon and a virtual token.
//
// A token with small data files (768 bytes: volumes of 31 clusters of 16
// bytes, where the three directory entries of a data object cross the end
// of a directory cluster at most creations): each volume is filled with data
// objects of one size until a creation is refused, then with 1-byte objects
// until one is refused. Every creation that does not fit answers
// CKR_DEVICE_MEMORY and leaves the volume's files as they were, and every
// object made before reads back byte for byte, in the process that made it
// and in a fresh one, which is refused that size again. Sizes whose files
// take the same clusters fill a volume alike; the sizes from 1 to 300 are
// taken every 16 bytes, so that every run of 16 sizes, and with it every
// such class, is met, the classes whose refusal comes where the directory
// must grow and no cluster is free among them (counted). A key-pair
// generation on the first full volume of a test is refused the same way.
//
// A token whose volumes another program filled (its own files, empty):
// every id taken, every directory entry taken, or the directory's last
// cluster full with no cluster free. Every way of making a token object or
// a key container is refused with CKR_DEVICE_MEMORY and changes no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_lowest_free_writer.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/extension_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "vtoken/card_image.h"
#include "vtoken/image_codec.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kToken[] = "full";
constexpr size_t kSmallDataFile = 768;
constexpr size_t kLargestSize = 300;
constexpr size_t kSizeStep = 16;
// More creations than a volume of 31 clusters takes.
constexpr unsigned kMaxCreations = 64;
// The user PIN token initialisation gives.
constexpr const char* kDefaultUserPin = qvtest::TokenStack::kDefaultUserPin;
const CK_BBOOL kTrue = CK_TRUE;
const CK_OBJECT_CLASS kData = CKO_DATA;

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

// A data object's label, "SSS-NNN", tells its value: SSS bytes made from
// its number NNN.
std::string Label(size_t size, unsigned number) {
  char text[16];
  std::snprintf(text, sizeof text, "%03zu-%03u", size, number);
  return text;
}
Bytes ValueOf(const std::string& label) {
  size_t size = 0;
  unsigned number = 0;
  if (std::sscanf(label.c_str(), "%zu-%u", &size, &number) != 2) return {};
  Bytes value(size);
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(number * 31 + i * 7 + size);
  return value;
}

CK_RV CreateData(CK_SESSION_HANDLE hSession, const std::string& label, bool bPrivate,
                 CK_OBJECT_HANDLE* phObject = nullptr) {
  const Bytes value = ValueOf(label);
  const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kData, sizeof kData), Attribute(CKA_TOKEN, &kTrue, 1),
                            Attribute(CKA_PRIVATE, &isPrivate, 1), Attribute(CKA_LABEL, label.data(), label.size()),
                            Attribute(CKA_VALUE, value.data(), value.size())};
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  return C_CreateObject(hSession, entries, 5, phObject != nullptr ? phObject : &hObject);
}

CK_RV GenerateTokenPair(CK_SESSION_HANDLE hSession) {
  static const CK_ULONG kBits = 1024;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits)};
  CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1)};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(hSession, &mechanism, publicEntries, 2, privateEntries, 2, &hPublic, &hPrivate);
}

// One volume as the token's image holds it: every file's attribute and
// bytes by id, its free clusters, and what the checker finds wrong.
struct Volume {
  std::string faults;
  std::map<uint8_t, std::pair<uint8_t, Bytes>> files;
  unsigned freeClusters = 0;
  unsigned entries = 0;
  unsigned directoryClusters = 0;
  unsigned clusterSize = 1;

  bool operator==(const Volume& other) const {
    return faults == other.faults && files == other.files && freeClusters == other.freeClusters;
  }
  // Whether `more` further entries need a cluster for the directory while
  // none is free.
  bool DirectoryWithoutRoomFor(unsigned more) const {
    return freeClusters == 0 &&
           ((entries + more) * sizeof(FAT8_DIR_ENTRY) + clusterSize - 1) / clusterSize > directoryClusters;
  }
};

Volume ReadVolume(const std::string& tokenDir, bool bPrivate) {
  const vtoken::CardImage image = vtoken::TokenDirectory(tokenDir).read(kToken);
  const vtoken::ElementaryFile* pFile = image.find_file(bPrivate ? vtoken::kFidPrivateData : vtoken::kFidPublicData);
  Volume volume;
  if (pFile == nullptr || pFile->data.size() < FAT8_DATA_OFFSET) {
    volume.faults = "no volume";
    return volume;
  }
  const Bytes& bytes = pFile->data;
  const Fat8Check check = CheckFat8Image(bytes);
  if (!check.Clean()) volume.faults = check.Describe();
  FAT8_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof header);
  volume.entries = header.ucEntryCount;
  volume.clusterSize = header.ucClusterSize;
  for (unsigned c = 1; c < header.ucClusterCount; ++c) volume.freeClusters += bytes[FAT8_FAT_OFFSET + c] == FAT8_FREE;
  for (unsigned c = 0; c < header.ucClusterCount && volume.directoryClusters <= header.ucClusterCount;
       c = bytes[FAT8_FAT_OFFSET + c]) {
    ++volume.directoryClusters;
  }
  const auto directory = check.contents.find(0);
  if (directory == check.contents.end()) return volume;
  for (size_t at = sizeof(FAT8_DIR_ENTRY); at + sizeof(FAT8_DIR_ENTRY) <= directory->second.size();
       at += sizeof(FAT8_DIR_ENTRY)) {
    FAT8_DIR_ENTRY entry;
    std::memcpy(&entry, directory->second.data() + at, sizeof entry);
    const auto content = check.contents.find(entry.ucFileId);
    volume.files[entry.ucFileId] = {entry.ucAttribute, content != check.contents.end() ? content->second : Bytes{}};
  }
  return volume;
}

// The data objects of one volume that the session finds.
std::vector<CK_OBJECT_HANDLE> FindData(CK_SESSION_HANDLE hSession, bool bPrivate) {
  const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE match[] = {Attribute(CKA_CLASS, &kData, sizeof kData), Attribute(CKA_PRIVATE, &isPrivate, 1)};
  std::vector<CK_OBJECT_HANDLE> found(256);
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, match, 2) != CKR_OK ||
      C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
    count = 0;
  found.resize(count);
  return found;
}

// Whether the object's value is the one its label tells, byte for byte.
bool IsWhole(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  char label[32];
  Bytes value(kLargestSize + 1);
  CK_ATTRIBUTE entries[] = {Attribute(CKA_LABEL, label, sizeof label),
                            Attribute(CKA_VALUE, value.data(), value.size())};
  if (C_GetAttributeValue(hSession, hObject, entries, 2) != CKR_OK) return false;
  value.resize(entries[1].ulValueLen);
  return value == ValueOf(std::string(label, entries[0].ulValueLen));
}

// What a module process notes, one item a line: "FAIL " and what went
// wrong, or what its steps found.
class Notes {
 public:
  explicit Notes(const std::string& path) : m_Out(path) {}
  void Fail(const std::string& why) { m_Out << "FAIL " << why << std::endl; }
  std::ostream& Line() { return m_Out; }

 private:
  std::ofstream m_Out;
};

// A creation that must be refused: CKR_DEVICE_MEMORY, and the volume as it
// was.
void ExpectRefused(Notes& notes, const std::string& tokenDir, CK_SESSION_HANDLE hSession, const std::string& label,
                   bool bPrivate, const std::string& what) {
  const Volume before = ReadVolume(tokenDir, bPrivate);
  const CK_RV rv = CreateData(hSession, label, bPrivate);
  if (rv != CKR_DEVICE_MEMORY) notes.Fail(what + " " + label + " answers " + std::to_string(rv));
  if (!(ReadVolume(tokenDir, bPrivate) == before)) notes.Fail(what + " " + label + " changed the volume");
}

// Data objects of `size` on one volume until one is refused, which must
// answer CKR_DEVICE_MEMORY and change nothing; their numbers go on from
// `first`. The handles of those made.
std::vector<CK_OBJECT_HANDLE> Fill(Notes& notes, const std::string& tokenDir, CK_SESSION_HANDLE hSession, bool bPrivate,
                                   size_t size, unsigned first) {
  std::vector<CK_OBJECT_HANDLE> made;
  for (unsigned number = first; number < first + kMaxCreations; ++number) {
    const Volume before = ReadVolume(tokenDir, bPrivate);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    const std::string label = Label(size, number);
    const CK_RV rv = CreateData(hSession, label, bPrivate, &hObject);
    if (rv == CKR_OK) {
      made.push_back(hObject);
      continue;
    }
    // Noted: whether the directory had to grow for the object's three
    // files, with no cluster free.
    notes.Line() << "refused " << (before.DirectoryWithoutRoomFor(3) ? "directory" : "clusters") << std::endl;
    if (rv != CKR_DEVICE_MEMORY) notes.Fail("the first refused creation " + label + " answers " + std::to_string(rv));
    if (!(ReadVolume(tokenDir, bPrivate) == before))
      notes.Fail("the first refused creation " + label + " changed the volume");
    return made;
  }
  notes.Fail("no creation of " + std::to_string(size) + " bytes was refused");
  return made;
}

// A module process that logs in and runs `steps`, which note what went
// wrong (and more) in its notes file.
using Steps = std::function<void(CK_SESSION_HANDLE, Notes&)>;
int InModuleProcess(const std::string& notesPath, const Steps& steps) {
  Notes notes(notesPath);
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) !=
          CKR_OK ||
      C_Login(hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kDefaultUserPin)),
              std::strlen(kDefaultUserPin)) != CKR_OK)
    return 1;
  steps(hSession, notes);
  C_Finalize(nullptr);
  return 0;
}

// Fills one volume with objects of `size`, then of 1 byte, and checks what
// it made; with bGenerate then a key-pair generation, whose private half's
// record or its container record finds no room.
void FillVolume(CK_SESSION_HANDLE hSession, Notes& notes, const std::string& tokenDir, bool bPrivate, size_t size,
                bool bGenerate) {
  std::vector<CK_OBJECT_HANDLE> made = Fill(notes, tokenDir, hSession, bPrivate, size, 0);
  const std::vector<CK_OBJECT_HANDLE> small =
      Fill(notes, tokenDir, hSession, bPrivate, 1, static_cast<unsigned>(made.size()));
  made.insert(made.end(), small.begin(), small.end());
  for (const CK_OBJECT_HANDLE hObject : made)
    if (!IsWhole(hSession, hObject)) notes.Fail("an object made is not whole");
  notes.Line() << "count " << made.size() << std::endl;
  if (!bGenerate) return;
  const Volume publicBefore = ReadVolume(tokenDir, false), privateBefore = ReadVolume(tokenDir, true);
  const CK_RV generated = GenerateTokenPair(hSession);
  if (generated != CKR_DEVICE_MEMORY) notes.Fail("a key-pair generation answers " + std::to_string(generated));
  if (!(ReadVolume(tokenDir, false) == publicBefore) || !(ReadVolume(tokenDir, true) == privateBefore))
    notes.Fail("the refused key-pair generation changed a volume");
}

// What a fresh process finds on a volume filled with `count` objects of
// `size` and then of 1 byte: each of them whole, and no room for `size`.
void CheckFilledVolume(CK_SESSION_HANDLE hSession, Notes& notes, const std::string& tokenDir, bool bPrivate,
                       size_t size, size_t count) {
  const std::vector<CK_OBJECT_HANDLE> found = FindData(hSession, bPrivate);
  if (found.size() != count)
    notes.Fail("a fresh process finds " + std::to_string(found.size()) + " objects of " + std::to_string(count));
  for (const CK_OBJECT_HANDLE hObject : found)
    if (!IsWhole(hSession, hObject)) notes.Fail("an object a fresh process finds is not whole");
  ExpectRefused(notes, tokenDir, hSession, Label(size, 999), bPrivate, "a fresh process's creation");
}

// A token as initialisation leaves it, whose image can be put back.
class TokenWithoutRoom : public ModuleTest {
 protected:
  // The token with both data files of that size, initialised.
  void StartToken(size_t dataFileSize) {
    stack_.CreateToken(kToken, kUserPin, kSOPin, {7, 7, 7, 7, 1, 0, 2, 4}, [&](vtoken::TokenSetup& setup) {
      setup.public_size = dataFileSize;
      setup.private_size = dataFileSize;
    });
    ASSERT_TRUE(stack_.Start() && stack_.WaitForToken(kSlot0, true)) << stack_.Daemon().Output();
    const std::string soPin = kSOPin;
    ASSERT_EQ(InOtherProcess(
                  [&](CTestSlot& slot, CCryptToken& token) { return InitialiseToken(slot, token, soPin, "full"); }),
              0);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The token out, its image changed (the daemon's cache goes with it),
  // back in.
  void ChangeImage(const std::function<void(vtoken::CardImage&)>& change) {
    ASSERT_TRUE(stack_.Reinsert(kToken, [&](vtoken::TokenDirectory& tokens) { tokens.update(kToken, change); }));
  }
  void PutBack(const vtoken::CardImage& saved) {
    ASSERT_TRUE(stack_.Reinsert(kToken, [&](vtoken::TokenDirectory& tokens) { tokens.put_card(kToken, saved); }));
  }

  // Runs the steps in a module process of its own; its notes, with the
  // failures it noted reported.
  std::vector<std::string> Run(const Steps& steps) {
    const std::string notesPath = dir_.File("notes");
    qvtest::ChildProcess process([&] { return InModuleProcess(notesPath, steps); });
    EXPECT_EQ(process.Wait(), 0) << stack_.Daemon().Output();
    std::vector<std::string> notes;
    std::ifstream in(notesPath);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("FAIL ", 0) == 0)
        ADD_FAILURE() << line.substr(5);
      else
        notes.push_back(line);
    }
    return notes;
  }

  qvtest::TempDir dir_;
};

// One volume and the sizes of the filling in one test (two tests share the
// sizes of a volume, so that each stays short): from firstSize every
// kSizeStep bytes up to lastSize.
struct Filling {
  const char* name;
  bool bPrivate;
  size_t firstSize;
  size_t lastSize;
};

const Filling kFillings[] = {
    {"PublicSizes1To145", false, 1, 145},
    {"PublicSizes161To289", false, 161, kLargestSize},
    {"PrivateSizes1To145", true, 1, 145},
    {"PrivateSizes161To289", true, 161, kLargestSize},
};

class FullVolume : public TokenWithoutRoom, public ::testing::WithParamInterface<Filling> {
 protected:
  void SetUp() override {
    TokenWithoutRoom::SetUp();
    StartToken(kSmallDataFile);
    initialised_ = vtoken::copy_image(Tokens().read(kToken));
  }

  vtoken::CardImage initialised_;
};

// Each size in a module process of its own on the token as initialised,
// and what it left checked by a fresh one.
TEST_P(FullVolume, EveryCreationThatDoesNotFitIsRefusedWithDeviceMemoryAndEveryObjectStaysWhole) {
  const Filling& filling = GetParam();
  const bool bPrivate = filling.bPrivate;
  const std::string tokenDir = stack_.TokenDir();
  std::map<std::string, unsigned> refusals;
  for (size_t size = filling.firstSize; size <= filling.lastSize; size += kSizeStep) {
    SCOPED_TRACE("objects of " + std::to_string(size) + " bytes");
    if (size != filling.firstSize) PutBack(initialised_);
    const std::vector<std::string> filled = Run([&](CK_SESSION_HANDLE hSession, Notes& notes) {
      FillVolume(hSession, notes, tokenDir, bPrivate, size, size == filling.firstSize);
    });
    size_t count = 0;
    for (const std::string& line : filled) {
      char kind[16] = {};
      if (std::sscanf(line.c_str(), "refused %15s", kind) == 1) ++refusals[kind];
      std::sscanf(line.c_str(), "count %zu", &count);
    }
    Run([&](CK_SESSION_HANDLE hSession, Notes& notes) {
      CheckFilledVolume(hSession, notes, tokenDir, bPrivate, size, count);
    });
  }
  std::printf("%u refusals where the directory had to grow, %u for want of clusters\n", refusals["directory"],
              refusals["clusters"]);
  EXPECT_GT(refusals["directory"], 0u) << "no refusal where the directory grows";
  EXPECT_GT(refusals["clusters"], 0u) << "no refusal for want of clusters";
}

INSTANTIATE_TEST_SUITE_P(EachVolume, FullVolume, ::testing::ValuesIn(kFillings),
                         [](const ::testing::TestParamInfo<Filling>& filling) {
                           return std::string(filling.param.name);
                         });

// ---------------------------------------------------------------------------
// Volumes another program filled.

// How the other program left both volumes, apart from what the module made.
enum class Shortage { kNoFileId, kNoDirectoryEntry, kNoClusterForTheDirectory };

// A volume's bytes with that shortage, made by files of its own: empty files
// with ucAttribute under the lowest free ids until the directory is full (every entry,
// or its last cluster to within less than an entry), the last of them taking
// every free cluster for the last shortage; for the first, the one id left
// is the one the directory's own entry stores, as a careless writer may
// leave it.
Bytes WithShortage(Bytes bytes, Shortage shortage, uint8_t ucAttribute) {
  const auto directoryFull = [&] {
    FAT8_HEADER header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (shortage != Shortage::kNoClusterForTheDirectory) return header.ucEntryCount == FAT8_MAX_ENTRY_COUNT;
    unsigned clusters = 0;
    for (unsigned c = 0; c < header.ucClusterCount && clusters <= header.ucClusterCount; c = bytes[FAT8_FAT_OFFSET + c])
      ++clusters;
    return (header.ucEntryCount + 1u) * sizeof(FAT8_DIR_ENTRY) > clusters * header.ucClusterSize;
  };
  const Fat8Check check = CheckFat8Image(bytes);
  CLowestFreeWriter writer(bytes);
  uint8_t ucLast = 0;
  for (unsigned id = 2; id <= 255 && !directoryFull(); ++id) {
    if (check.contents.count(static_cast<uint8_t>(id)) != 0) continue;
    EXPECT_TRUE(writer.Create(static_cast<uint8_t>(id), ucAttribute));
    ucLast = static_cast<uint8_t>(id);
  }
  if (shortage == Shortage::kNoClusterForTheDirectory) {
    EXPECT_TRUE(writer.Write(ucLast, Bytes(size_t{writer.FreeClusters()} * writer.ClusterSize(), 0x5F)));
  }
  if (shortage == Shortage::kNoFileId) {
    const Fat8Check filled = CheckFat8Image(bytes);
    for (unsigned id = 2; id <= 255; ++id)
      if (filled.contents.count(static_cast<uint8_t>(id)) == 0) bytes[FAT8_DATA_OFFSET] = static_cast<uint8_t>(id);
  }
  return bytes;
}

// The objects a process finds, one "CLASS LABEL" line each, sorted.
std::vector<std::string> Listing(CK_SESSION_HANDLE hSession) {
  std::vector<CK_OBJECT_HANDLE> found(256);
  CK_ULONG count = 0;
  std::vector<std::string> lines;
  if (C_FindObjectsInit(hSession, nullptr, 0) != CKR_OK ||
      C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
    return {"the search fails"};
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_OBJECT_CLASS objectClass = 0;
    char label[64];
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
                              Attribute(CKA_LABEL, label, sizeof label)};
    const CK_RV rv = C_GetAttributeValue(hSession, found[i], entries, 2);
    lines.push_back(rv != CKR_OK ? "unreadable"
                                 : std::to_string(objectClass) + " " + std::string(label, entries[1].ulValueLen));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE hSession, const std::string& label, CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE match[] = {Attribute(CKA_LABEL, label.data(), label.size()),
                          Attribute(CKA_CLASS, &objectClass, sizeof objectClass)};
  CK_OBJECT_HANDLE hFound = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, match, 2) != CKR_OK) return CK_INVALID_HANDLE;
  C_FindObjects(hSession, &hFound, 1, &count);
  C_FindObjectsFinal(hSession);
  return count == 1 ? hFound : CK_INVALID_HANDLE;
}

const char kUnwrapper[] = "unwrapper";
const CK_KEY_TYPE kRsa = CKK_RSA, kDes3 = CKK_DES3;
const CK_OBJECT_CLASS kPublicKey = CKO_PUBLIC_KEY, kPrivateKey = CKO_PRIVATE_KEY, kSecretKey = CKO_SECRET_KEY,
                      kCertificate = CKO_CERTIFICATE;
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
const Bytes kDes3Value(24, 0x3D);

// A triple-DES key wrapped by the token's RSA key pair made for it.
Bytes WrappedDes3Key(CK_SESSION_HANDLE hSession) {
  const CK_BBOOL kFalse = CK_FALSE;
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kSecretKey, sizeof kSecretKey),
                            Attribute(CKA_KEY_TYPE, &kDes3, sizeof kDes3), Attribute(CKA_TOKEN, &kFalse, 1),
                            Attribute(CKA_EXTRACTABLE, &kTrue, 1),
                            Attribute(CKA_VALUE, kDes3Value.data(), kDes3Value.size())};
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped(128);
  CK_ULONG ulLength = wrapped.size();
  if (C_CreateObject(hSession, entries, 5, &hKey) != CKR_OK ||
      C_WrapKey(hSession, &mechanism, FindByLabel(hSession, kUnwrapper, kPublicKey), hKey, wrapped.data(), &ulLength) !=
          CKR_OK)
    return {};
  wrapped.resize(ulLength);
  return wrapped;
}

// One way of making a token object or a key container.
struct Creation {
  const char* what;
  std::function<CK_RV(CK_SESSION_HANDLE)> make;
};

const Creation kCreations[] = {
    {"a public data object", [](CK_SESSION_HANDLE hSession) { return CreateData(hSession, Label(1, 1), false); }},
    {"a private data object", [](CK_SESSION_HANDLE hSession) { return CreateData(hSession, Label(1, 2), true); }},
    {"a certificate",
     [](CK_SESSION_HANDLE hSession) {
       const Bytes& der = RsaTestCertificate().der;
       CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kCertificate, sizeof kCertificate),
                                 Attribute(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509), Attribute(CKA_TOKEN, &kTrue, 1),
                                 Attribute(CKA_VALUE, der.data(), der.size())};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_CreateObject(hSession, entries, 4, &hObject);
     }},
    {"an RSA public key",
     [](CK_SESSION_HANDLE hSession) {
       const keytest::RsaKey& key = keytest::Rsa1024();
       CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kPublicKey, sizeof kPublicKey),
                                 Attribute(CKA_KEY_TYPE, &kRsa, sizeof kRsa), Attribute(CKA_TOKEN, &kTrue, 1),
                                 Attribute(CKA_MODULUS, key.n.data(), key.n.size()),
                                 Attribute(CKA_PUBLIC_EXPONENT, key.e.data(), key.e.size())};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_CreateObject(hSession, entries, 5, &hObject);
     }},
    {"an RSA private key",
     [](CK_SESSION_HANDLE hSession) {
       const keytest::RsaKey& key = keytest::Rsa1024();
       CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kPrivateKey, sizeof kPrivateKey),
                                 Attribute(CKA_KEY_TYPE, &kRsa, sizeof kRsa),
                                 Attribute(CKA_TOKEN, &kTrue, 1),
                                 Attribute(CKA_PRIVATE, &kTrue, 1),
                                 Attribute(CKA_MODULUS, key.n.data(), key.n.size()),
                                 Attribute(CKA_PUBLIC_EXPONENT, key.e.data(), key.e.size()),
                                 Attribute(CKA_PRIVATE_EXPONENT, key.d.data(), key.d.size()),
                                 Attribute(CKA_PRIME_1, key.p.data(), key.p.size()),
                                 Attribute(CKA_PRIME_2, key.q.data(), key.q.size()),
                                 Attribute(CKA_EXPONENT_1, key.dmp1.data(), key.dmp1.size()),
                                 Attribute(CKA_EXPONENT_2, key.dmq1.data(), key.dmq1.size()),
                                 Attribute(CKA_COEFFICIENT, key.iqmp.data(), key.iqmp.size())};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_CreateObject(hSession, entries, 12, &hObject);
     }},
    {"a triple-DES key",
     [](CK_SESSION_HANDLE hSession) {
       CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kSecretKey, sizeof kSecretKey),
                                 Attribute(CKA_KEY_TYPE, &kDes3, sizeof kDes3), Attribute(CKA_TOKEN, &kTrue, 1),
                                 Attribute(CKA_VALUE, kDes3Value.data(), kDes3Value.size())};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_CreateObject(hSession, entries, 4, &hObject);
     }},
    {"a generated triple-DES key",
     [](CK_SESSION_HANDLE hSession) {
       CK_MECHANISM mechanism = {CKM_DES3_KEY_GEN, nullptr, 0};
       CK_ATTRIBUTE entries[] = {Attribute(CKA_TOKEN, &kTrue, 1)};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_GenerateKey(hSession, &mechanism, entries, 1, &hObject);
     }},
    {"a generated RSA key pair", [](CK_SESSION_HANDLE hSession) { return GenerateTokenPair(hSession); }},
    {"an unwrapped triple-DES key",
     [](CK_SESSION_HANDLE hSession) {
       const Bytes wrapped = WrappedDes3Key(hSession);
       if (wrapped.empty()) return CK_RV{CKR_FUNCTION_FAILED};
       CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
       CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kSecretKey, sizeof kSecretKey),
                                 Attribute(CKA_KEY_TYPE, &kDes3, sizeof kDes3), Attribute(CKA_TOKEN, &kTrue, 1)};
       CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
       return C_UnwrapKey(hSession, &mechanism, FindByLabel(hSession, kUnwrapper, kPrivateKey),
                          const_cast<uint8_t*>(wrapped.data()), wrapped.size(), entries, 3, &hObject);
     }},
    {"a key container",
     [](CK_SESSION_HANDLE) {
       AUX_FUNCTION_LIST* pAux = nullptr;
       const CK_RV rv = E_GetAuxFunctionList(&pAux);
       return rv != CKR_OK ? rv : pAux->E_CreateContainer(qvtest::TokenStack::kSlot0, "container");
     }},
};

class FilledByAnotherProgram : public TokenWithoutRoom, public ::testing::WithParamInterface<Shortage> {
 protected:
  // A token of data files of the usual size, with a key pair the unwrapping
  // uses; then both volumes left with the shortage.
  void SetUp() override {
    TokenWithoutRoom::SetUp();
    StartToken(vtoken::TokenSetup().public_size);
    Run([](CK_SESSION_HANDLE hSession, Notes& notes) {
      static const CK_ULONG kBits = 1024;
      CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1),
                                      Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits),
                                      Attribute(CKA_LABEL, kUnwrapper, sizeof kUnwrapper - 1)};
      CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1),
                                       Attribute(CKA_LABEL, kUnwrapper, sizeof kUnwrapper - 1)};
      CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
      const CK_RV rv =
          C_GenerateKeyPair(hSession, &mechanism, publicEntries, 3, privateEntries, 3, &hPublic, &hPrivate);
      if (rv != CKR_OK) notes.Fail("the unwrapping key pair is not made: " + std::to_string(rv));
    });
    ASSERT_FALSE(HasFailure());
    ChangeImage([](vtoken::CardImage& image) {
      // The private volume's plain files that no key-slot index names are
      // records of keys gone, which a login collects; container records are
      // read on the public volume only.
      vtoken::ElementaryFile* pPublic = image.find_file(vtoken::kFidPublicData);
      pPublic->data = WithShortage(pPublic->data, GetParam(), FAT8_ATTR_PLAIN);
      vtoken::ElementaryFile* pPrivate = image.find_file(vtoken::kFidPrivateData);
      pPrivate->data = WithShortage(pPrivate->data, GetParam(), FAT8_ATTR_CONTAINER);
    });
  }
};

// Each way in turn in one module process, each checked against both
// volumes as the image holds them; then a fresh process lists what the
// first one listed.
TEST_P(FilledByAnotherProgram, EveryCreationIsRefusedWithDeviceMemoryAndChangesNoFile) {
  const std::string tokenDir = stack_.TokenDir();
  const std::vector<std::string> before = Run([&](CK_SESSION_HANDLE hSession, Notes& notes) {
    for (const std::string& line : Listing(hSession)) notes.Line() << line << std::endl;
    for (const Creation& creation : kCreations) {
      const Volume publicBefore = ReadVolume(tokenDir, false), privateBefore = ReadVolume(tokenDir, true);
      if (!publicBefore.faults.empty() || !privateBefore.faults.empty())
        notes.Fail("a volume is not sound: " + publicBefore.faults + privateBefore.faults);
      const CK_RV rv = creation.make(hSession);
      if (rv != CKR_DEVICE_MEMORY) notes.Fail(std::string(creation.what) + " answers " + std::to_string(rv));
      if (!(ReadVolume(tokenDir, false) == publicBefore) || !(ReadVolume(tokenDir, true) == privateBefore))
        notes.Fail(std::string(creation.what) + " changed a volume");
    }
  });
  EXPECT_EQ(before.size(), 2u) << "the key pair made before";
  const std::vector<std::string> after = Run([](CK_SESSION_HANDLE hSession, Notes& notes) {
    for (const std::string& line : Listing(hSession)) notes.Line() << line << std::endl;
  });
  EXPECT_EQ(after, before) << "a fresh process lists other objects";
}

INSTANTIATE_TEST_SUITE_P(EachShortage, FilledByAnotherProgram,
                         ::testing::Values(Shortage::kNoFileId, Shortage::kNoDirectoryEntry,
                                           Shortage::kNoClusterForTheDirectory),
                         [](const ::testing::TestParamInfo<Shortage>& shortage) {
                           switch (shortage.param) {
                             case Shortage::kNoFileId:
                               return std::string("NoFileId");
                             case Shortage::kNoDirectoryEntry:
                               return std::string("NoDirectoryEntry");
                             case Shortage::kNoClusterForTheDirectory:
                               return std::string("NoClusterForTheDirectory");
                           }
                           return std::string();
                         });

}  // namespace
