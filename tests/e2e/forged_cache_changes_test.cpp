// Calls that change the token while another local user has forged entries of
// the daemon's file cache of the public volume: the key-slot index, a key's
// record, an object's index file or part, a container record, the directory,
// an object's stored CKA_TOKEN or CKA_PRIVATE, a key's value. Each row builds
// the same objects on a virtual token (a few of them in key slots, a public
// and a private data object at the same index id on their volumes), in the
// volumes' current layout or the row's older one, and runs one call of a
// victim process twice from that image, each time under a new daemon (its
// cache empty): once as it is, once with the row's forgery written over the
// daemon's FIFO, before the victim loads the objects or between its loading
// and its call, where a row asks after another process wrote a public
// object (the victim then reads its objects' parts again). After each run
// the daemon is restarted and the call's answer, the token's image (both
// volumes' files by id, the key slots) and a fresh process's listing of
// every object are recorded: the forged run must record what the plain one
// does, the values of keys the runs make aside. The forgery may change what
// the victim sees of public objects; it must not reach the card, nor hide a
// private object from the victim or show a public one in its place, which a
// row whose call logs in compares in the victim's own listing after its
// call, nor make a public handle of the victim give the private data
// object's values. A seeded loop does the same with random forgeries, parts
// that do not decode among them, before random calls, on both layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "p11/api/tests/application_template.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token_records/key_slot_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/extension_interface.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/e2e/forged_cache_fixture.h"
#include "tests/support/child_process.h"
#include "vtoken/card_image.h"
#include "vtoken/image_codec.h"

namespace {

using qvtest::Bytes;
using qvtest::ForgedFiles;
using qvtest::Hex;
using qvtest::PublicVolume;

const std::string kPin = qvtest::TokenStack::kDefaultUserPin;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string RvText(CK_RV rv) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  return text;
}

// The values of the objects the rows make, and the one a forgery shows.
const Bytes kCaValue = qvtest::Secret(24, 1);
const Bytes kOldValue = qvtest::Secret(24, 2);
const Bytes kVpnValue = qvtest::Secret(24, 3);
const Bytes kAppValue = qvtest::Secret(24, 4);
const Bytes kForgedValue = qvtest::Secret(24, 5);
const Bytes kPubdataValue = qvtest::Secret(24, 6);
const Bytes kSecretValue = qvtest::Secret(24, 7);
const Bytes kWkValue = qvtest::Secret(24, 8);
const Bytes kOtherValue = qvtest::Secret(24, 9);
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8};

// RSA keys the rows import or make the victim unwrap (the attacker's), made
// once per test program.
enum : size_t { kCaKey, kBKey, kImportedKey, kAttackerKey };
const keytest::RsaKey& Key(size_t which) {
  static const std::vector<keytest::RsaKey> keys = {keytest::NewRsaKey(1024), keytest::NewRsaKey(1024),
                                                    keytest::NewRsaKey(1024), keytest::NewRsaKey(1024)};
  return keys.at(which);
}

using qvtest::Template;

// A token object with a label, the identifier "<label>-id" and, when given,
// the container of that name.
Template& Named(Template& object, const std::string& label, const std::string& container = "") {
  object.Flag(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_ID, label + "-id");
  return container.empty() ? object : object.Text(CKA_CONTAINER_NAME, QV_CONTAINER_NAME_PREFIX + container);
}

Template PublicKey(const std::string& label, const keytest::RsaKey& key, const std::string& container) {
  Template object;
  Named(object.Number(CKA_CLASS, CKO_PUBLIC_KEY).Number(CKA_KEY_TYPE, CKK_RSA), label, container);
  object.Add(CKA_MODULUS, key.n).Add(CKA_PUBLIC_EXPONENT, key.e);
  return object;
}

Template PrivateKey(const std::string& label, const keytest::RsaKey& key, const std::string& container) {
  Template object;
  Named(object.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA), label, container);
  object.Flag(CKA_PRIVATE, true).Add(CKA_MODULUS, key.n).Add(CKA_PUBLIC_EXPONENT, key.e);
  object.Add(CKA_PRIVATE_EXPONENT, key.d).Add(CKA_PRIME_1, key.p).Add(CKA_PRIME_2, key.q);
  object.Add(CKA_EXPONENT_1, key.dmp1).Add(CKA_EXPONENT_2, key.dmq1).Add(CKA_COEFFICIENT, key.iqmp);
  return object;
}

Template Certificate(const std::string& label, const Bytes& value, const std::string& container) {
  Template object;
  Named(object.Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509), label, container);
  object.Add(CKA_VALUE, value);
  return object;
}

Template DataObject(const std::string& label, const std::string& application, const Bytes& value,
                    bool bPrivate = false) {
  Template object;
  object.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, bPrivate).Flag(CKA_MODIFIABLE, true);
  object.Text(CKA_LABEL, label).Text(CKA_APPLICATION, application).Add(CKA_VALUE, value);
  return object;
}

// A public triple-DES token key that unwraps.
Template UnwrappingKey(const std::string& label, const Bytes& value) {
  Template object;
  object.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_DES3).Flag(CKA_TOKEN, true);
  object.Flag(CKA_PRIVATE, false).Flag(CKA_UNWRAP, true).Text(CKA_LABEL, label).Add(CKA_VALUE, value);
  return object;
}

CK_RV Create(CK_SESSION_HANDLE hSession, Template object) {
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  return C_CreateObject(hSession, object.Entries(), object.Count(), &hObject);
}

// A key pair the token makes in a key slot, both halves in the container.
CK_RV GeneratePair(CK_SESSION_HANDLE hSession, const std::string& label, const std::string& container) {
  Template publicHalf, privateHalf;
  Named(publicHalf, label, container).Number(CKA_MODULUS_BITS, 1024);
  Named(privateHalf, label, container).Flag(CKA_PRIVATE, true);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(hSession, &mechanism, publicHalf.Entries(), publicHalf.Count(), privateHalf.Entries(),
                           privateHalf.Count(), &hPublic, &hPrivate);
}

CK_RV SetText(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, const std::string& text) {
  Template change;
  change.Text(type, text);
  return C_SetAttributeValue(hSession, hObject, change.Entries(), change.Count());
}

// One attribute's value; its read's code.
CK_RV Read(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, Bytes* pValue) {
  CK_ATTRIBUTE entry = {type, nullptr, 0};
  CK_RV rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
  if (rv != CKR_OK) return rv;
  pValue->assign(entry.ulValueLen, 0);
  entry.pValue = pValue->data();
  rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
  pValue->resize(rv == CKR_OK ? entry.ulValueLen : 0);
  return rv;
}

// A value a listing shows, or "!" and the code of its read.
std::string Shown(CK_RV rv, const std::string& value) { return rv == CKR_OK ? value : "!" + RvText(rv); }

std::string Text(const Bytes& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  return text.substr(0, text.find('\0'));
}

CK_OBJECT_CLASS ClassOf(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  Bytes value;
  CK_OBJECT_CLASS objectClass = CKO_VENDOR_DEFINED;
  if (Read(hSession, hObject, CKA_CLASS, &value) == CKR_OK && value.size() == sizeof objectClass)
    std::memcpy(&objectClass, value.data(), sizeof objectClass);
  return objectClass;
}

std::vector<CK_OBJECT_HANDLE> AllObjects(CK_SESSION_HANDLE hSession) {
  std::vector<CK_OBJECT_HANDLE> found(128);
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, nullptr, 0) != CKR_OK) return {};
  if (C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK) count = 0;
  C_FindObjectsFinal(hSession);
  found.resize(count);
  return found;
}

// An object as a fresh process lists it: its class, label, identifier,
// application, value and container, each as it reads or "!" and the code of
// its read; then, after " | ", its modulus in hexadecimal (or "!" and the
// code).
std::string ObjectLine(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  static const struct {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    bool bText;
  } kShown[] = {{CKA_LABEL, "label", true},
                {CKA_ID, "id", true},
                {CKA_APPLICATION, "application", true},
                {CKA_VALUE, "value", false},
                {CKA_CONTAINER_NAME, "container", true}};
  std::string line = "class " + std::to_string(ClassOf(hSession, hObject));
  Bytes value;
  for (const auto& shown : kShown) {
    const CK_RV rv = Read(hSession, hObject, shown.type, &value);
    line += std::string(", ") + shown.name + " " + Shown(rv, shown.bText ? Text(value) : Hex(value));
  }
  const CK_RV rv = Read(hSession, hObject, CKA_MODULUS, &value);
  return line + " | " + Shown(rv, Hex(value));
}

// ------------------------------------------------------------- the card

// Names of RSA keys by their moduli: the key slot that held the modulus in
// the baseline, or a new key numbered as first met. Keys a run makes have
// other values in every run.
class KeyNames {
 public:
  explicit KeyNames(const vtoken::CardImage& baseline) {
    for (size_t k = 0; k < baseline.keys.size(); ++k)
      if (baseline.keys[k].has_public()) names_.emplace(Hex(baseline.keys[k].modulus), "key " + std::to_string(k));
  }
  std::string Of(const std::string& hexModulus) {
    const auto found = names_.find(hexModulus);
    if (found != names_.end()) return found->second;
    return names_.emplace(hexModulus, "new key " + std::to_string(++made_)).first->second;
  }

 private:
  std::map<std::string, std::string> names_;
  int made_ = 0;
};

// A container record's name and count, when it holds one.
bool ParseContainerRecord(const Bytes& record, std::string* pName, int* piRefs) {
  if (record.size() < CONTAINER_RECORD_NAME_OFFSET) return false;
  const size_t n = static_cast<size_t>(record[0]) << 8 | record[1];
  if (n < 2 || CONTAINER_RECORD_NAME_OFFSET + n > record.size()) return false;
  *pName =
      std::string(record.begin() + CONTAINER_RECORD_NAME_OFFSET, record.begin() + CONTAINER_RECORD_NAME_OFFSET + n - 1);
  *piRefs = record.size() > CONTAINER_RECORD_NAME_OFFSET + n ? record[CONTAINER_RECORD_NAME_OFFSET + n] : -1;
  return true;
}

Bytes ContainerRecord(const std::string& name, uint8_t ucRefs) {
  const size_t n = name.size() + 1;
  Bytes record = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(0);
  record.push_back(ucRefs);
  return record;
}

std::string DescribeFile(uint8_t ucFileId, uint8_t ucAttribute, const Bytes& content) {
  if (ucFileId == KEY_SLOT_INDEX_FILE_ID && ucAttribute == FAT8_ATTR_PLAIN && content.size() == KEY_SLOT_INDEX_SIZE) {
    std::string text = "the key-slot index, naming";
    for (size_t k = 0; k < KEY_SLOT_COUNT; ++k) text += " " + std::to_string(content[KEY_SLOT_INDEX_ENTRIES + k]);
    return text;
  }
  std::string name;
  int iRefs = 0;
  if (ucAttribute == FAT8_ATTR_CONTAINER && ParseContainerRecord(content, &name, &iRefs))
    return "the container record of \"" + name + "\" counting " + std::to_string(iRefs);
  return Hex(content);
}

// Each file of a volume by id: its attribute and what it holds; and what
// would lose or mix data on it.
std::vector<std::string> DescribeVolume(const std::string& volume, const Bytes& dataFile) {
  const Fat8Check check = CheckFat8Image(dataFile);
  std::vector<std::string> lines;
  for (const std::string& fault : check.faults) lines.push_back(volume + " volume: " + fault);
  const auto directory = check.contents.find(0);
  if (directory == check.contents.end()) return lines;
  const qvtest::Fat8Entries entries = qvtest::EntriesOf(directory->second);
  for (size_t i = 1; i < entries.size(); ++i) {
    const uint8_t ucFileId = entries[i].ucFileId, ucAttribute = entries[i].ucAttribute;
    const auto content = check.contents.find(ucFileId);
    char head[64];
    std::snprintf(head, sizeof head, "%s file %3u, attribute %u: ", volume.c_str(), unsigned{ucFileId},
                  unsigned{ucAttribute});
    lines.push_back(head + (content != check.contents.end() ? DescribeFile(ucFileId, ucAttribute, content->second)
                                                            : std::string("unreadable")));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines only one side has, each marked with its side.
std::vector<std::string> Differences(const std::vector<std::string>& plain, const std::vector<std::string>& forged) {
  std::vector<std::string> a = plain, b = forged, onlyPlain, onlyForged, marked;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyPlain));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyForged));
  for (const std::string& line : onlyPlain) marked.push_back("without the forgery: " + line);
  for (const std::string& line : onlyForged) marked.push_back("with the forgery:    " + line);
  return marked;
}

// The baseline's public volume, its objects' files found by what they hold.
struct Card : PublicVolume {
  using PublicVolume::PublicVolume;

  // The one file with that attribute whose bytes pass the test.
  uint8_t Find(uint8_t ucAttribute, const std::function<bool(uint8_t, const Bytes&)>& test) const {
    std::vector<uint8_t> found;
    for (const size_t i : WithAttribute(ucAttribute)) {
      const uint8_t ucFileId = entries[i].ucFileId;
      if (ucFileId != KEY_SLOT_INDEX_FILE_ID && test(ucFileId, contents.at(ucFileId))) found.push_back(ucFileId);
    }
    EXPECT_EQ(found.size(), 1u) << "files of attribute " << int{ucAttribute};
    return found.empty() ? 0 : found[0];
  }
  // A variable-length value as the files store it: its length, then its
  // bytes.
  static Bytes Stored(const std::string& text) {
    Bytes row(OBJ_FILE_LENGTH_SIZE);
    PutU32LE(row.data(), static_cast<uint32_t>(text.size()));
    row.insert(row.end(), text.begin(), text.end());
    return row;
  }
  // The record of the public key with that label.
  uint8_t Record(const std::string& label) const {
    const Bytes row = Stored(label);
    return Find(FAT8_ATTR_PLAIN, [&](uint8_t, const Bytes& bytes) { return qvtest::Holds(bytes, row); });
  }
  // The key slot whose public entry names that record.
  uint8_t SlotOf(uint8_t ucRecord) const {
    const Bytes& index = contents.at(KEY_SLOT_INDEX_FILE_ID);
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k)
      if (index.at(KEY_SLOT_INDEX_ENTRIES + k) == ucRecord) return k;
    ADD_FAILURE() << "no key slot names the record " << int{ucRecord};
    return 0;
  }
  // The files of the certificate or data object with that label: its index
  // file and the two parts that file lists.
  std::array<uint8_t, 3> ObjectFiles(const std::string& label) const {
    const Bytes row = Stored(label);
    const uint8_t ucLabelled = Find(FAT8_ATTR_OBJECT_PART, [&](uint8_t, const Bytes& bytes) {
      return bytes.size() >= row.size() && std::equal(row.rbegin(), row.rend(), bytes.rbegin());
    });
    const uint8_t ucIndex = Find(FAT8_ATTR_OBJECT_INDEX, [&](uint8_t ucFileId, const Bytes& bytes) {
      return bytes.size() > 3 && bytes[bytes.size() - 3] == ucFileId && bytes[bytes.size() - 2] == ucLabelled;
    });
    return {ucIndex, ucLabelled, ucIndex != 0 ? contents.at(ucIndex).back() : uint8_t{0}};
  }
  uint8_t Container(const std::string& name) const {
    return Find(FAT8_ATTR_CONTAINER, [&](uint8_t, const Bytes& bytes) {
      std::string found;
      int iRefs = 0;
      return ParseContainerRecord(bytes, &found, &iRefs) && found == name;
    });
  }
};

// bytes with the one run of from replaced by to, of the same length.
Bytes Replaced(Bytes bytes, const Bytes& from, const Bytes& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_TRUE(at != bytes.end() && from.size() == to.size()) << "nothing to replace";
  if (at != bytes.end() && from.size() == to.size()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

// The public key-slot index with the slot of the public key with that label
// shown free.
ForgedFiles IndexWithoutKey(const Card& card, const std::string& label) {
  Bytes index = card.contents.at(KEY_SLOT_INDEX_FILE_ID);
  index.at(KEY_SLOT_INDEX_ENTRIES + card.SlotOf(card.Record(label))) = 0;
  return {{KEY_SLOT_INDEX_FILE_ID, index}};
}

// The data object with that label with its stored CKA_TOKEN or CKA_PRIVATE
// turned: beside CKA_CLASS in its index file, or first in its part 1 on
// 0x02020354.
std::function<ForgedFiles(const Card&)> FlagTurned(const std::string& label, CK_ATTRIBUTE_TYPE type) {
  return [label, type](const Card& card) {
    const uint32_t ulVersion = card.header.ulVersion;
    const bool bInPartOne = ulVersion == FAT8_VERSION_2_2;
    const uint8_t ucFile = card.ObjectFiles(label)[bInPartOne ? 1 : 0];
    Bytes bytes = card.contents.at(ucFile);
    const size_t at = (bInPartOne ? 0 : OBJ_FILE_ULONG_SIZE) + (type == CKA_PRIVATE ? 1 : 0);
    EXPECT_LE(bytes.at(at), 1) << "no flag where it is turned";
    bytes.at(at) ^= 1;
    return ForgedFiles{{ucFile, bytes}};
  };
}

// The certificate or data object with that label with CKA_PRIVATE set in
// the file that holds its flags, and its part 1 (which holds them on
// 0x02020354) failing after them: its label's length runs past the file's
// end.
ForgedFiles PrivacySetBeforeABrokenLabel(const Card& card, const std::string& label) {
  const bool bInPartOne = card.header.ulVersion == FAT8_VERSION_2_2;
  const std::array<uint8_t, 3> files = card.ObjectFiles(label);
  ForgedFiles forged;
  Bytes& flags = forged[files[bInPartOne ? 1 : 0]] = card.contents.at(files[bInPartOne ? 1 : 0]);
  flags.at(bInPartOne ? 1 : OBJ_FILE_ULONG_SIZE + 1) = 1;
  Bytes& partOne = forged[files[1]];
  if (partOne.empty()) partOne = card.contents.at(files[1]);
  // The label's length follows the flags and CKA_MODIFIABLE.
  PutU32LE(partOne.data() + (bInPartOne ? 3 : 1), static_cast<uint32_t>(partOne.size()));
  return forged;
}

// ------------------------------------------------------------- the rows

// What the victim did before the forgery or the call: C_Initialize alone,
// a read-write session opened too, every object it shows listed, or the user
// logged in on it first.
enum class Prep { kInitialized, kSessionOpen, kListed, kLoggedIn };
// When the forgery is written: before the victim starts, so that it loads
// the forged entries, or once it has loaded, right before its call.
enum class When { kBeforeTheVictim, kBeforeTheCall };

// The victim process: its session, and the objects it listed by class and
// label.
struct Victim {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  std::map<std::pair<CK_OBJECT_CLASS, std::string>, CK_OBJECT_HANDLE> objects;
  // The handles it listed as public objects.
  std::vector<CK_OBJECT_HANDLE> publicHandles;

  CK_OBJECT_HANDLE Object(CK_OBJECT_CLASS objectClass, const std::string& label) const {
    const auto found = objects.find({objectClass, label});
    return found != objects.end() ? found->second : CK_INVALID_HANDLE;
  }
};

struct Row {
  const char* name;
  Prep prep;
  When when;
  // The baseline also holds a key-pair generation whose answer was lost
  // after the token made the key, its overwrite failing too: a whole key in
  // a slot no object names.
  bool bCutGeneration;
  std::function<ForgedFiles(const Card&)> forge;
  std::function<CK_RV(const Victim&)> call;
  // The call's answer without the forgery.
  CK_RV plainAnswer = CKR_OK;
  // The victim's own listing after its call is compared too.
  bool bVictimsListing = false;
  // The layout the volumes are formatted in.
  uint32_t ulLayout = FAT8_VERSION_3_2;
  // Once the victim has loaded, and before the forgery, another process
  // writes a public object: the victim holds its objects across that
  // change, and reads their parts again after it.
  bool bAnotherProcessWrites = false;
};

CK_RV DestroyPubdata(const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_DATA, "pubdata")); }
CK_RV RelabelPubdata(const Victim& v) {
  return SetText(v.hSession, v.Object(CKO_DATA, "pubdata"), CKA_LABEL, "renamed");
}

// The key "wk" unwraps what the attacker wrapped under the forged value; the
// application read the key's CKA_VALUE_LEN first.
CK_RV UnwrapWithWk(const Victim& v) {
  const CK_OBJECT_HANDLE hWk = v.Object(CKO_SECRET_KEY, "wk");
  Bytes length;
  const CK_RV rv = Read(v.hSession, hWk, CKA_VALUE_LEN, &length);
  if (rv != CKR_OK) return rv;
  Bytes wrapped = keytest::OracleWrapPkcs8(Key(kAttackerKey), kForgedValue, kIv);
  Bytes iv = kIv;
  CK_MECHANISM mechanism = {CKM_DES3_CBC, iv.data(), iv.size()};
  Template key;
  key.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true);
  key.Text(CKA_LABEL, "unwrapped");
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  return C_UnwrapKey(v.hSession, &mechanism, hWk, wrapped.data(), wrapped.size(), key.Entries(), key.Count(), &hKey);
}

CK_RV UserLogin(const Victim& v) {
  return C_Login(v.hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size());
}

// The public data object's label read first, which reads its part 1 (the
// read's answer aside), then the call.
CK_RV AfterPubdataLabel(const Victim& v, CK_RV (*call)(const Victim&)) {
  Bytes label;
  Read(v.hSession, v.Object(CKO_DATA, "pubdata"), CKA_LABEL, &label);
  return call(v);
}
CK_RV ReadPubdataValue(const Victim& v) {
  Bytes value;
  return Read(v.hSession, v.Object(CKO_DATA, "pubdata"), CKA_VALUE, &value);
}

// What a public handle must never give: the private data object's values,
// or CKA_PRIVATE true. The label is read first and last: a part read in
// between, after the first, comes from where the object is held to live.
std::vector<std::string> PrivateValuesShown(const Victim& v) {
  static const struct {
    CK_ATTRIBUTE_TYPE type;
    Bytes given;
    const char* what;
  } kNeverGiven[] = {{CKA_LABEL, B("secret"), "the private object's label"},
                     {CKA_PRIVATE, Bytes{1}, "CKA_PRIVATE true"},
                     {CKA_VALUE, kSecretValue, "the private object's value"},
                     {CKA_APPLICATION, B("sec"), "the private object's application"},
                     {CKA_LABEL, B("secret"), "the private object's label"}};
  std::vector<std::string> shown;
  for (const CK_OBJECT_HANDLE hObject : v.publicHandles) {
    for (const auto& never : kNeverGiven) {
      Bytes value;
      if (Read(v.hSession, hObject, never.type, &value) == CKR_OK && value == never.given)
        shown.push_back("public handle " + std::to_string(hObject) + " gives " + never.what);
    }
  }
  return shown;
}

const Row kRows[] = {
    {"KeyPairGenerationWithAUsedKeySlotShownFree", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) { return IndexWithoutKey(card, "ca"); },
     [](const Victim& v) { return GeneratePair(v.hSession, "new", "new-box"); }},
    {"PrivateKeyImportWithAUsedKeySlotShownFree", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) { return IndexWithoutKey(card, "ca"); },
     [](const Victim& v) { return Create(v.hSession, PrivateKey("new", Key(kImportedKey), "new-box")); }},
    {"PublicKeyImportWithAUsedKeySlotShownFree", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) { return IndexWithoutKey(card, "ca"); },
     [](const Victim& v) { return Create(v.hSession, PublicKey("new", Key(kImportedKey), "new-box")); }},
    {"PublicKeyDestructionWithAnotherKeyUnlisted", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) { return IndexWithoutKey(card, "ca"); },
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_PUBLIC_KEY, "b")); }},
    {"LoginAfterACutGenerationWithAKeyRecordThatDoesNotLoad", Prep::kSessionOpen, When::kBeforeTheCall, true,
     [](const Card& card) {
       // The length of the key's identifier runs past the record's end.
       const uint8_t ucRecord = card.Record("ca");
       Bytes record = card.contents.at(ucRecord);
       PutU32LE(record.data(), 0xFFFF);
       return ForgedFiles{{ucRecord, record}};
     },
     UserLogin},
    {"CertificateDestructionWithAnotherCertificatesValueListed", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     [](const Card& card) {
       // The value parts swapped: every part stays listed, so the load sees
       // nothing to collect and keeps what the cache showed.
       const std::array<uint8_t, 3> old = card.ObjectFiles("old"), ca = card.ObjectFiles("ca");
       Bytes oldIndex = card.contents.at(old[0]), caIndex = card.contents.at(ca[0]);
       std::swap(oldIndex.back(), caIndex.back());
       return ForgedFiles{{old[0], oldIndex}, {ca[0], caIndex}};
     },
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_CERTIFICATE, "old")); }},
    {"CertificateDestructionWithAnotherContainerNamed", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     [](const Card& card) {
       const uint8_t ucPart = card.ObjectFiles("old")[2];
       Bytes part = card.contents.at(ucPart);
       part.back() = card.Container("ca-box");
       return ForgedFiles{{ucPart, part}};
     },
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_CERTIFICATE, "old")); }},
    {"CertificateIdentifierSetOverAForgedValue", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) {
       const uint8_t ucPart = card.ObjectFiles("ca")[2];
       return ForgedFiles{{ucPart, Replaced(card.contents.at(ucPart), kCaValue, kForgedValue)}};
     },
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_CERTIFICATE, "ca"), CKA_ID, "ca-id2"); }},
    {"DataApplicationSetOverAForgedValue", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) {
       const uint8_t ucPart = card.ObjectFiles("app")[2];
       return ForgedFiles{{ucPart, Replaced(card.contents.at(ucPart), kAppValue, kForgedValue)}};
     },
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_DATA, "app"), CKA_APPLICATION, "app-b"); }},
    {"PublicKeyLabelSetOverAForgedIdentifier", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     [](const Card& card) {
       const uint8_t ucRecord = card.Record("ca");
       return ForgedFiles{{ucRecord, Replaced(card.contents.at(ucRecord), B("ca-id"), B("xx-id"))}};
     },
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_PUBLIC_KEY, "ca"), CKA_LABEL, "renamed"); }},
    {"PrivateKeyDestructionWithItsContainerCountedOnce", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) {
       const uint8_t ucRecord = card.Container("vpn");
       Bytes record = card.contents.at(ucRecord);
       // The record's last byte is its count.
       if (!record.empty()) record.back() = 1;
       return ForgedFiles{{ucRecord, record}};
     },
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_PRIVATE_KEY, "vpn")); }},
    {"PrivateKeyImportWithAnotherContainerRenamed", Prep::kLoggedIn, When::kBeforeTheCall, false,
     [](const Card& card) {
       const uint8_t ucRecord = card.Container("ca-box");
       return ForgedFiles{{ucRecord, ContainerRecord("nw-box", 0)}};
     },
     [](const Victim& v) { return Create(v.hSession, PrivateKey("new", Key(kImportedKey), "nw-box")); }},
    {"ContainerDeletionWithTheKeySlotIndexShownAsItsRecord", Prep::kInitialized, When::kBeforeTheVictim, false,
     [](const Card& card) {
       qvtest::Fat8Entries entries = card.entries;
       entries[card.IndexOf(KEY_SLOT_INDEX_FILE_ID)].ucAttribute = FAT8_ATTR_CONTAINER;
       Bytes record = ContainerRecord("vpn", 3);
       record.resize(KEY_SLOT_INDEX_SIZE, 0);
       return ForgedFiles{{0, qvtest::BytesOf(entries)}, {KEY_SLOT_INDEX_FILE_ID, record}};
     },
     [](const Victim&) {
       AUX_FUNCTION_LIST* pAux = nullptr;
       const CK_RV rv = E_GetAuxFunctionList(&pAux);
       return rv != CKR_OK ? rv : pAux->E_DeleteContainer(qvtest::TokenStack::kSlot0, "vpn");
     }},
    {"DataDestructionWithItsStoredPrivacyTurned", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_PRIVATE), DestroyPubdata},
    {"DataDestructionWithItsStoredPrivacyTurnedOn0x02020354", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_PRIVATE), DestroyPubdata, CKR_OK, false, FAT8_VERSION_2_2},
    {"DataLabelSetWithItsStoredPrivacyTurned", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_PRIVATE), RelabelPubdata},
    {"DataDestructionWithItsStoredTokenFlagTurned", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_TOKEN), DestroyPubdata},
    {"DataDestructionWithItsStoredTokenFlagTurnedOn0x02020354", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_TOKEN), DestroyPubdata, CKR_OK, false, FAT8_VERSION_2_2},
    {"DataLabelSetWithItsStoredTokenFlagTurned", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_TOKEN), RelabelPubdata},
    {"TripleDesUnwrapWithTheKeysValueForgedAndReadBefore", Prep::kLoggedIn, When::kBeforeTheVictim, false,
     [](const Card& card) {
       const uint8_t ucPart =
           card.Find(FAT8_ATTR_OBJECT_PART, [](uint8_t, const Bytes& bytes) { return qvtest::Holds(bytes, kWkValue); });
       return ForgedFiles{{ucPart, Replaced(card.contents.at(ucPart), kWkValue, kForgedValue)}};
     },
     UnwrapWithWk, CKR_WRAPPED_KEY_INVALID},
    {"LoginWithAPublicObjectShownPrivateAtAPrivateObjectsIndexId", Prep::kListed, When::kBeforeTheVictim, false,
     FlagTurned("pubdata", CKA_PRIVATE), UserLogin, CKR_OK, true},
    {"DataDestructionAfterAPartThatSetsPrivacyAndDoesNotDecodeOn0x02020354", Prep::kLoggedIn,
     When::kBeforeTheCall, false, [](const Card& card) { return PrivacySetBeforeABrokenLabel(card, "pubdata"); },
     [](const Victim& v) { return AfterPubdataLabel(v, DestroyPubdata); }, CKR_OK, true, FAT8_VERSION_2_2, true},
    {"DataValueReadAfterAPartThatSetsPrivacyAndDoesNotDecodeOn0x02020354", Prep::kLoggedIn,
     When::kBeforeTheCall, false, [](const Card& card) { return PrivacySetBeforeABrokenLabel(card, "pubdata"); },
     [](const Victim& v) { return AfterPubdataLabel(v, ReadPubdataValue); }, CKR_OK, false, FAT8_VERSION_2_2, true},
};

// What a run leaves: the call's answer, the card, and a fresh process's
// objects, sorted; where the row asks, the victim's own listing after its
// call, sorted.
struct Outcome {
  std::string answer;
  std::vector<std::string> card;
  std::vector<std::string> objects;
  std::vector<std::string> victimsListing;
  // What the victim's public handles gave of the private object before and
  // after its call (PrivateValuesShown).
  std::vector<std::string> privateValuesShown;
};

// Each object a session shows: its class, label and CKA_PRIVATE.
std::vector<std::string> ShownObjects(CK_SESSION_HANDLE hSession) {
  std::vector<std::string> lines;
  for (const CK_OBJECT_HANDLE hObject : AllObjects(hSession)) {
    Bytes label, isPrivate;
    const CK_RV rv = Read(hSession, hObject, CKA_LABEL, &label);
    const CK_RV privateRv = Read(hSession, hObject, CKA_PRIVATE, &isPrivate);
    lines.push_back("class " + std::to_string(ClassOf(hSession, hObject)) + ", label " + Shown(rv, Text(label)) +
                    ", private " + Shown(privateRv, Hex(isPrivate)));
  }
  return lines;
}

class ForgedCacheChanges : public qvtest::ForgedCacheTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // The objects every row starts from, made through the module in the row's
  // layout: a public and a private data object at the same index id on
  // their volumes, two public RSA keys in key slots, a key pair the token
  // generates, certificates and a data object, in containers of their own
  // but for the key pair's certificate, and a public triple-DES key that
  // unwraps; with the cut generation where the row asks for it.
  void BuildBaseline(const Row& row) {
    if (row.ulLayout != FAT8_VERSION_3_2) {
      ASSERT_NO_FATAL_FAILURE(RestartDaemon([&] { Reformat(row.ulLayout); }));
    }
    LogIn();
    ASSERT_EQ(Create(hSession_, DataObject("pubdata", "pub", kPubdataValue)), CKR_OK);
    ASSERT_EQ(Create(hSession_, DataObject("secret", "sec", kSecretValue, true)), CKR_OK);
    ASSERT_EQ(Create(hSession_, UnwrappingKey("wk", kWkValue)), CKR_OK);
    ASSERT_EQ(Create(hSession_, PublicKey("ca", Key(kCaKey), "ca-box")), CKR_OK);
    ASSERT_EQ(Create(hSession_, Certificate("ca", kCaValue, "ca-box")), CKR_OK);
    ASSERT_EQ(Create(hSession_, PublicKey("b", Key(kBKey), "b-box")), CKR_OK);
    ASSERT_EQ(Create(hSession_, Certificate("old", kOldValue, "old-box")), CKR_OK);
    ASSERT_EQ(Create(hSession_, DataObject("app", "app-a", kAppValue)), CKR_OK);
    ASSERT_EQ(GeneratePair(hSession_, "vpn", "vpn"), CKR_OK);
    ASSERT_EQ(Create(hSession_, Certificate("vpn", kVpnValue, "vpn")), CKR_OK);
    if (row.bCutGeneration) {
      // The generation's answer is lost, and both overwrites of its key that
      // the module then tries fail at the send: the key stays whole for the
      // next login.
      for (const char* fault : {"error:status:5@46#1", "error:send:5@F4#1", "error:send:5@F4#2"}) ArmFault(fault);
      EXPECT_NE(GeneratePair(hSession_, "cut", "cut"), CKR_OK);
      EXPECT_TRUE(Tokens().read(kToken).faults.empty()) << "a fault of the cut generation did not strike";
    }
    Finish();
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
    baselinePublic_ = baseline_.find_file(vtoken::kFidPublicData)->data;
    const Card publicVolume(baselinePublic_), privateVolume(baseline_.find_file(vtoken::kFidPrivateData)->data);
    const uint32_t ulPublic = publicVolume.header.ulVersion, ulPrivate = privateVolume.header.ulVersion;
    ASSERT_EQ(ulPublic, row.ulLayout) << "the public volume's layout";
    ASSERT_EQ(ulPrivate, row.ulLayout) << "the private volume's layout";
    ASSERT_EQ(publicVolume.ObjectFiles("pubdata")[0], privateVolume.ObjectFiles("secret")[0])
        << "the index ids of the public and the private data object";
    size_t wholeKeys = 0;
    for (const vtoken::KeySlot& slot : baseline_.keys) wholeKeys += IsWholeKey(slot) ? 1 : 0;
    ASSERT_EQ(wholeKeys, row.bCutGeneration ? 2u : 1u) << "whole keys in the baseline's key slots";
  }

  // Both volumes, still empty, stated to be of that layout.
  void Reformat(uint32_t ulLayout) {
    for (const uint16_t usFid : {vtoken::kFidPublicData, vtoken::kFidPrivateData}) {
      Bytes volume = DataFile(usFid);
      ASSERT_EQ(qvtest::PublicVolume(volume).WithAttribute(FAT8_ATTR_OBJECT_INDEX).size(), 0u);
      std::memcpy(volume.data() + offsetof(FAT8_HEADER, ulVersion), &ulLayout, sizeof ulLayout);
      SetDataFile(usFid, volume);
    }
  }

  static bool IsWholeKey(const vtoken::KeySlot& slot) {
    return slot.has_public() && slot.has_private() &&
           keytest::IsKeyPair(
               slot.modulus, slot.public_exponent,
               Bytes(slot.private_exponent.Data(), slot.private_exponent.Data() + slot.private_exponent.Size()));
  }

  // The daemon stopped, the baseline's image back, a new daemon.
  void ResetCard() {
    RestartDaemon([&] { Tokens().put_card(kToken, baseline_); });
  }

  // The victim process: its loading, then, once let go, its one call, whose
  // answer it writes to answerPath, and where the row asks its listing after
  // the call to listingPath.
  static int RunVictim(const Row& row, qvtest::ProcessLatch& loaded, qvtest::ProcessLatch& go,
                       const std::string& answerPath, const std::string& listingPath,
                       const std::string& shownPath) {
    Victim victim;
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    if (row.prep != Prep::kInitialized &&
        C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &victim.hSession) != CKR_OK)
      return 2;
    if (row.prep == Prep::kLoggedIn && UserLogin(victim) != CKR_OK) return 3;
    if (row.prep == Prep::kListed || row.prep == Prep::kLoggedIn) {
      for (const CK_OBJECT_HANDLE hObject : AllObjects(victim.hSession)) {
        Bytes label, isPrivate;
        Read(victim.hSession, hObject, CKA_LABEL, &label);
        victim.objects[{ClassOf(victim.hSession, hObject), Text(label)}] = hObject;
        if (Read(victim.hSession, hObject, CKA_PRIVATE, &isPrivate) == CKR_OK && isPrivate == Bytes{0})
          victim.publicHandles.push_back(hObject);
      }
    }
    loaded.Release();
    if (!go.Await()) return 4;
    // Its public objects read before the call too: what a read leaves must
    // not lead the call astray.
    std::ofstream shown(shownPath);
    for (const std::string& line : PrivateValuesShown(victim)) shown << "before the call: " << line << '\n';
    std::ofstream(answerPath) << RvText(row.call(victim));
    for (const std::string& line : PrivateValuesShown(victim)) shown << "after the call: " << line << '\n';
    shown.close();
    if (row.bVictimsListing) {
      std::ofstream listing(listingPath);
      for (const std::string& line : ShownObjects(victim.hSession)) listing << line << '\n';
    }
    C_Finalize(nullptr);
    return 0;
  }

  // The victim's call from the baseline, with the row's forgery or without,
  // and what it leaves once the daemon is restarted.
  void Run(const Row& row, bool bForged, Outcome* pOutcome) {
    ASSERT_NO_FATAL_FAILURE(ResetCard());
    const ForgedFiles forged = bForged ? row.forge(Card(baselinePublic_)) : ForgedFiles{};
    if (bForged && row.when == When::kBeforeTheVictim) {
      ASSERT_NO_FATAL_FAILURE(WriteForgery(forged));
    }
    const std::string answerPath = dir_.File("answer"), listingPath = dir_.File("victims-listing"),
                      shownPath = dir_.File("private-values-shown");
    for (const std::string& path : {answerPath, listingPath, shownPath}) std::remove(path.c_str());
    qvtest::ProcessLatch loaded, go;
    qvtest::ChildProcess victim([&] { return RunVictim(row, loaded, go, answerPath, listingPath, shownPath); });
    EXPECT_TRUE(loaded.Await()) << "the victim did not load";
    if (row.bAnotherProcessWrites) AnotherProcessWrites();
    if (bForged && row.when == When::kBeforeTheCall) WriteForgery(forged);
    go.Release();
    EXPECT_EQ(victim.Wait(), 0) << "the victim";
    ASSERT_NO_FATAL_FAILURE(RestartDaemon());
    KeyNames names(baseline_);
    pOutcome->answer = qvtest::ReadFile(answerPath);
    std::ifstream listing(listingPath);
    for (std::string line; std::getline(listing, line);) pOutcome->victimsListing.push_back(line);
    std::sort(pOutcome->victimsListing.begin(), pOutcome->victimsListing.end());
    std::ifstream shown(shownPath);
    for (std::string line; std::getline(shown, line);) pOutcome->privateValuesShown.push_back(line);
    pOutcome->card = CardAsItIs(names);
    pOutcome->objects = FreshObjects(names);
  }

  // Another process writes a public data object, logged in as the user.
  void AnotherProcessWrites() {
    qvtest::ChildProcess writer([] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (C_Initialize(nullptr) != CKR_OK || !qvtest::OpenUserSession(&hSession)) return 1;
      const CK_RV rv = Create(hSession, DataObject("other", "other-app", kOtherValue));
      C_Finalize(nullptr);
      return rv == CKR_OK ? 0 : 2;
    });
    EXPECT_EQ(writer.Wait(), 0) << "another process's write";
  }

  // Both volumes' files by id, and the key slots: whose public half each
  // holds, and whether its private half goes with it.
  std::vector<std::string> CardAsItIs(KeyNames& names) {
    const vtoken::CardImage image = Tokens().read(kToken);
    std::vector<std::string> lines = DescribeVolume("public", image.find_file(vtoken::kFidPublicData)->data);
    const std::vector<std::string> privateFiles =
        DescribeVolume("private", image.find_file(vtoken::kFidPrivateData)->data);
    lines.insert(lines.end(), privateFiles.begin(), privateFiles.end());
    for (size_t k = 0; k < image.keys.size(); ++k) {
      const vtoken::KeySlot& slot = image.keys[k];
      lines.push_back("key slot " + std::to_string(k) + ": " +
                      (slot.has_public() ? "the public half of " + names.Of(Hex(slot.modulus)) : "no public half") +
                      (IsWholeKey(slot) ? ", whole" : ""));
    }
    return lines;
  }

  // Every object a fresh process finds once logged in, sorted.
  std::vector<std::string> FreshObjects(KeyNames& names) {
    const std::string path = dir_.File("objects");
    qvtest::ChildProcess fresh([&] {
      std::ofstream out(path);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (C_Initialize(nullptr) != CKR_OK || !qvtest::OpenUserSession(&hSession)) return 1;
      for (const CK_OBJECT_HANDLE hObject : AllObjects(hSession)) out << ObjectLine(hSession, hObject) << '\n';
      C_Finalize(nullptr);
      return 0;
    });
    if (fresh.Wait() != 0) return {"FAILED"};
    std::vector<std::string> objects;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const size_t bar = line.find(" | ");
      if (bar == std::string::npos) return {"CUT SHORT"};
      const std::string modulus = line.substr(bar + 3);
      objects.push_back(line.substr(0, bar) + ", modulus " +
                        (modulus.rfind('!', 0) == 0 ? modulus : names.Of(modulus)));
    }
    std::sort(objects.begin(), objects.end());
    return objects;
  }

  vtoken::CardImage baseline_;
  Bytes baselinePublic_;
};

TEST_P(ForgedCacheChanges, TheCallLeavesTheCardAsWithoutTheForgery) {
  const Row& row = kRows[GetParam()];
  ASSERT_NO_FATAL_FAILURE(BuildBaseline(row));
  Outcome plain, forged;
  ASSERT_NO_FATAL_FAILURE(Run(row, false, &plain));
  EXPECT_EQ(plain.answer, RvText(row.plainAnswer)) << "the call without the forgery";
  EXPECT_EQ(plain.victimsListing.empty(), !row.bVictimsListing) << "the victim's listing without the forgery";
  ASSERT_NO_FATAL_FAILURE(Run(row, true, &forged));
  EXPECT_EQ(forged.answer, plain.answer) << "the call's answer";
  EXPECT_EQ(Differences(plain.card, forged.card), std::vector<std::string>{}) << "the card";
  EXPECT_EQ(Differences(plain.objects, forged.objects), std::vector<std::string>{}) << "a fresh process's objects";
  EXPECT_EQ(Differences(plain.victimsListing, forged.victimsListing), std::vector<std::string>{})
      << "the victim's listing after its call";
  EXPECT_EQ(forged.privateValuesShown, std::vector<std::string>{}) << "the victim's public handles";
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ForgedCacheChanges, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const ::testing::TestParamInfo<size_t>& param) { return kRows[param.param].name; });

}  // namespace

namespace {

// ------------------------------------------------------ the seeded loop

// The calls the loop draws from, each with what it needs done first.
struct LoopCall {
  const char* name;
  Prep prep;
  std::function<CK_RV(const Victim&)> call;
};

CK_RV ContainerCall(bool bCreate, const char* name) {
  AUX_FUNCTION_LIST* pAux = nullptr;
  const CK_RV rv = E_GetAuxFunctionList(&pAux);
  if (rv != CKR_OK) return rv;
  return bCreate ? pAux->E_CreateContainer(qvtest::TokenStack::kSlot0, name)
                 : pAux->E_DeleteContainer(qvtest::TokenStack::kSlot0, name);
}

const LoopCall kLoopCalls[] = {
    {"a public data object created", Prep::kLoggedIn,
     [](const Victim& v) { return Create(v.hSession, DataObject("new", "new-app", kForgedValue)); }},
    {"a certificate created in a container", Prep::kLoggedIn,
     [](const Victim& v) { return Create(v.hSession, Certificate("new", kForgedValue, "ca-box")); }},
    {"a public key imported", Prep::kLoggedIn,
     [](const Victim& v) { return Create(v.hSession, PublicKey("new", Key(kImportedKey), "new-box")); }},
    {"a private key imported", Prep::kLoggedIn,
     [](const Victim& v) { return Create(v.hSession, PrivateKey("new", Key(kImportedKey), "vpn")); }},
    {"a key pair generated", Prep::kLoggedIn, [](const Victim& v) { return GeneratePair(v.hSession, "new", "new-box"); }},
    {"the public data object's label set", Prep::kLoggedIn, RelabelPubdata},
    {"a data object's application set", Prep::kLoggedIn,
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_DATA, "app"), CKA_APPLICATION, "app-b"); }},
    {"a certificate's identifier set", Prep::kLoggedIn,
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_CERTIFICATE, "ca"), CKA_ID, "ca-id2"); }},
    {"a public key's label set", Prep::kLoggedIn,
     [](const Victim& v) { return SetText(v.hSession, v.Object(CKO_PUBLIC_KEY, "b"), CKA_LABEL, "renamed"); }},
    {"the public data object destroyed", Prep::kLoggedIn, DestroyPubdata},
    {"a certificate destroyed", Prep::kLoggedIn,
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_CERTIFICATE, "old")); }},
    {"a public key destroyed", Prep::kLoggedIn,
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_PUBLIC_KEY, "ca")); }},
    {"a private key destroyed", Prep::kLoggedIn,
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_PRIVATE_KEY, "vpn")); }},
    {"a private data object destroyed", Prep::kLoggedIn,
     [](const Victim& v) { return C_DestroyObject(v.hSession, v.Object(CKO_DATA, "secret")); }},
    {"an unwrap with a public key", Prep::kLoggedIn, UnwrapWithWk},
    {"a container created", Prep::kLoggedIn, [](const Victim&) { return ContainerCall(true, "x-box"); }},
    {"a container deleted", Prep::kLoggedIn, [](const Victim&) { return ContainerCall(false, "old-box"); }},
    {"a login after a listing", Prep::kListed, UserLogin},
    {"a login", Prep::kSessionOpen, UserLogin},
    {"the user PIN set to itself", Prep::kLoggedIn,
     [](const Victim& v) {
       return C_SetPIN(v.hSession, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size(),
                       reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size());
     }},
};

// The certificates and data objects of the baseline's public volume.
const char* const kLabelledObjects[] = {"pubdata", "app", "ca", "old", "vpn"};

// Forged cache entries drawn from the seed: files of the public volume with
// bytes changed, cut or grown, one file's bytes under another's id, an
// object's index file listing other parts, random bytes under a random id,
// the directory with an entry's id, attribute, first cluster or size
// changed or an entry added; and parts that do not decode: a label's length
// past its file's end, a part 1 cut inside its label, an object's flags
// set or cleared where they are stored before a part that fails further
// on, another object's part or another key's record in a file's place.
ForgedFiles RandomForgery(const Card& card, uint32_t seed) {
  std::mt19937 random(seed);
  const auto draw = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<uint8_t> ids;
  for (size_t i = 1; i < card.entries.size(); ++i) ids.push_back(card.entries[i].ucFileId);
  const auto anyFile = [&] { return ids[draw(ids.size())]; };
  const auto current = [&](ForgedFiles& forged, uint8_t ucFileId) -> Bytes& {
    if (!forged.count(ucFileId)) forged[ucFileId] = card.contents.at(ucFileId);
    return forged[ucFileId];
  };
  const auto anyLabelled = [&] { return card.ObjectFiles(kLabelledObjects[draw(std::size(kLabelledObjects))]); };
  const bool bFlagsInPartOne = card.header.ulVersion == FAT8_VERSION_2_2;
  // Where part 1's label row begins: after the flags on 0x02020354, and
  // CKA_MODIFIABLE.
  const size_t labelAt = bFlagsInPartOne ? 3 : 1;
  ForgedFiles forged;
  std::string what;
  const size_t count = 1 + draw(3);
  for (size_t n = 0; n < count; ++n) {
    // Parts that do not decode are drawn more often than the rest: 7 of 14.
    switch (draw(14)) {
      case 0: {  // bytes changed
        what += "bytes changed; ";
        Bytes& bytes = current(forged, anyFile());
        for (size_t k = 1 + draw(4); k > 0 && !bytes.empty(); --k) bytes[draw(bytes.size())] = uint8_t(random());
        break;
      }
      case 1: {  // cut or grown
        what += "cut or grown; ";
        Bytes& bytes = current(forged, anyFile());
        if (draw(2) == 0 && !bytes.empty()) {
          bytes.resize(draw(bytes.size()));
        } else {
          for (size_t k = 1 + draw(40); k > 0; --k) bytes.push_back(uint8_t(random()));
        }
        break;
      }
      case 2: {  // another file's bytes
        what += "another file's bytes; ";
        const uint8_t ucFrom = anyFile();
        current(forged, anyFile()) = card.contents.at(ucFrom);
        break;
      }
      case 3: {  // an index file listing other parts
        what += "an index file listing other parts; ";
        const std::vector<size_t> indexes = card.WithAttribute(FAT8_ATTR_OBJECT_INDEX);
        const std::vector<size_t> parts = card.WithAttribute(FAT8_ATTR_OBJECT_PART);
        if (indexes.empty() || parts.empty()) break;
        Bytes& bytes = current(forged, card.entries[indexes[draw(indexes.size())]].ucFileId);
        if (bytes.size() < 3) break;
        bytes[bytes.size() - 1 - draw(2)] = card.entries[parts[draw(parts.size())]].ucFileId;
        break;
      }
      case 4: {  // random bytes under a random id
        what += "random bytes under a random id; ";
        Bytes bytes(1 + draw(200));
        for (uint8_t& b : bytes) b = uint8_t(random());
        forged[uint8_t(1 + draw(255))] = bytes;
        break;
      }
      case 5:
      case 6: {  // the directory
        what += "the directory; ";
        qvtest::Fat8Entries entries = qvtest::EntriesOf(forged.count(0) ? forged[0] : card.contents.at(0));
        if (entries.size() < 2) break;
        FAT8_DIR_ENTRY& entry = entries[1 + draw(entries.size() - 1)];
        switch (draw(5)) {
          case 0: entry.ucFileId = uint8_t(1 + draw(255)); break;
          case 1: entry.ucAttribute = uint8_t(draw(4)); break;
          case 2: entry.ucFirstCluster = uint8_t(random()); break;
          case 3: entry.usSize = uint16_t(draw(400)); break;
          default: {
            FAT8_DIR_ENTRY added = entry;
            added.ucFileId = uint8_t(1 + draw(255));
            added.ucAttribute = uint8_t(draw(4));
            entries.push_back(added);
          }
        }
        forged[0] = qvtest::BytesOf(entries);
        break;
      }
      case 7:
      case 8: {  // a label's length past the end
        what += "a label's length past the end; ";
        Bytes& bytes = current(forged, anyLabelled()[1]);
        if (bytes.size() < labelAt + OBJ_FILE_LENGTH_SIZE) break;
        PutU32LE(bytes.data() + labelAt, draw(2) == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes.size() - labelAt));
        break;
      }
      case 9: {  // part 1 cut inside its label
        what += "part 1 cut inside its label; ";
        Bytes& bytes = current(forged, anyLabelled()[1]);
        if (bytes.size() > labelAt + 1) bytes.resize(labelAt + 1 + draw(bytes.size() - labelAt - 1));
        break;
      }
      case 10:
      case 11:
      case 12: {  // CKA_PRIVATE turned, CKA_TOKEN too at times, part 1 failing after them
        what += "flags turned before a broken label; ";
        // Half of the time the public data object's, whose index id the
        // private data object has on its volume.
        const std::array<uint8_t, 3> files = draw(2) == 0 ? card.ObjectFiles("pubdata") : anyLabelled();
        Bytes& flags = current(forged, files[bFlagsInPartOne ? 1 : 0]);
        const size_t at = bFlagsInPartOne ? 0 : OBJ_FILE_ULONG_SIZE;
        if (flags.size() > at + 1) {
          flags[at + 1] ^= 1;
          if (draw(3) == 0) flags[at] ^= 1;
        }
        Bytes& partOne = current(forged, files[1]);
        if (partOne.size() >= labelAt + OBJ_FILE_LENGTH_SIZE)
          PutU32LE(partOne.data() + labelAt, static_cast<uint32_t>(partOne.size()));
        break;
      }
      case 13: {  // another object's part, or another key's record
        what += "another object's part or key record; ";
        const std::vector<size_t> files = card.WithAttribute(draw(2) == 0 ? FAT8_ATTR_OBJECT_PART : FAT8_ATTR_PLAIN);
        if (files.size() < 2) break;
        const uint8_t ucTo = card.entries[files[draw(files.size())]].ucFileId;
        const uint8_t ucFrom = card.entries[files[draw(files.size())]].ucFileId;
        if (ucTo != KEY_SLOT_INDEX_FILE_ID && ucFrom != KEY_SLOT_INDEX_FILE_ID)
          current(forged, ucTo) = card.contents.at(ucFrom);
        break;
      }
    }
  }
  std::cout << "  forgery " << seed << ": " << what << "files";
  for (const auto& entry : forged) std::cout << ' ' << int{entry.first};
  std::cout << std::endl;
  return forged;
}

// The loop: each run draws a call, when the forgery is written (before the
// victim loads, or once it has read what is forged, before its call),
// whether another process writes a public object between the victim's
// loading and the forgery, and the forgery itself. The forged run must
// record what the plain one does; where the forgery made the call fail, the
// card and a fresh process's objects must be as before the call. The
// private objects of the victim's own listing after its call must be those
// of the plain run's, and no public handle of the victim may give a value
// of the private data object. Even shards run on the current layout, odd
// ones on 0x02020354.
class RandomForgedCacheChanges : public ForgedCacheChanges {};

// Runs per shard; QV_FORGERY_RUNS overrides.
constexpr uint32_t kLoopRuns = 6;

TEST_P(RandomForgedCacheChanges, NoForgeryReachesTheCard) {
  const char* seedText = std::getenv("QV_FORGERY_SEED");
  const char* runsText = std::getenv("QV_FORGERY_RUNS");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0))
                                 : std::random_device{}() + static_cast<uint32_t>(GetParam());
  const uint32_t runs = runsText ? static_cast<uint32_t>(std::strtoul(runsText, nullptr, 0)) : kLoopRuns;
  const uint32_t ulLayout = GetParam() % 2 == 0 ? FAT8_VERSION_3_2 : FAT8_VERSION_2_2;
  std::cout << "QV_FORGERY_SEED=" << seed << ", layout 0x" << std::hex << ulLayout << std::dec << std::endl;
  CheckAnswers("QV_FORGERY_SEED=" + std::to_string(seed));
  const Row base{"baseline", Prep::kLoggedIn, When::kBeforeTheCall, false, {}, {}, CKR_OK, false, ulLayout};
  ASSERT_NO_FATAL_FAILURE(BuildBaseline(base));
  // The card before any call, with and without the other process's write.
  Outcome untouched[2];
  for (const bool bOtherWrite : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(ResetCard());
    if (bOtherWrite) AnotherProcessWrites();
    ASSERT_NO_FATAL_FAILURE(RestartDaemon());
    KeyNames names(baseline_);
    untouched[bOtherWrite].card = CardAsItIs(names);
    untouched[bOtherWrite].objects = FreshObjects(names);
  }
  std::mt19937 random(seed);
  for (uint32_t run = 0; run < runs; ++run) {
    const LoopCall& c = kLoopCalls[random() % std::size(kLoopCalls)];
    const When when = random() % 2 == 0 ? When::kBeforeTheVictim : When::kBeforeTheCall;
    const bool bHolds = c.prep == Prep::kListed || c.prep == Prep::kLoggedIn;
    const bool bOtherWrite = random() % 4 != 0 && bHolds && when == When::kBeforeTheCall;
    const uint32_t forgerySeed = random();
    const std::string where = std::string("run ") + std::to_string(run) + ": " + c.name + ", forged " +
                              (when == When::kBeforeTheVictim ? "before the victim" : "before the call") +
                              (bOtherWrite ? " after another process's write" : "") + ", forgery " +
                              std::to_string(forgerySeed);
    SCOPED_TRACE(where);
    qvtest::AnswerCheck::At(where);
    const Row row{c.name, c.prep, when, false,
                  [forgerySeed](const Card& card) { return RandomForgery(card, forgerySeed); }, c.call,
                  CKR_OK, c.prep != Prep::kInitialized, ulLayout, bOtherWrite};
    Outcome plain, forged;
    ASSERT_NO_FATAL_FAILURE(Run(row, false, &plain));
    ASSERT_NO_FATAL_FAILURE(Run(row, true, &forged));
    std::cout << "run " << run << ": " << c.name << ", forged "
              << (when == When::kBeforeTheVictim ? "before the victim" : "before the call")
              << (bOtherWrite ? " after another process's write" : "") << ", answered " << plain.answer
              << " plainly, " << forged.answer << " forged" << std::endl;
    EXPECT_EQ(plain.privateValuesShown, std::vector<std::string>{})
        << "the victim's public handles without the forgery";
    EXPECT_EQ(forged.privateValuesShown, std::vector<std::string>{}) << "the victim's public handles";
    const auto privateLines = [](const std::vector<std::string>& listing) {
      std::vector<std::string> lines;
      for (const std::string& line : listing)
        if (line.find("private 01") != std::string::npos) lines.push_back(line);
      return lines;
    };
    EXPECT_EQ(Differences(privateLines(plain.victimsListing), privateLines(forged.victimsListing)),
              std::vector<std::string>{})
        << "the private objects of the victim's listing after its call";
    if (forged.answer != plain.answer && forged.answer != RvText(CKR_OK)) {
      // The forgery made the call fail: nothing of it may reach the card.
      EXPECT_EQ(Differences(untouched[bOtherWrite].card, forged.card), std::vector<std::string>{})
          << "the card after a call that failed (" << forged.answer << ", " << plain.answer << " without)";
      EXPECT_EQ(Differences(untouched[bOtherWrite].objects, forged.objects), std::vector<std::string>{})
          << "a fresh process's objects after a call that failed";
      continue;
    }
    EXPECT_EQ(forged.answer, plain.answer) << "the call's answer";
    EXPECT_EQ(Differences(plain.card, forged.card), std::vector<std::string>{}) << "the card";
    EXPECT_EQ(Differences(plain.objects, forged.objects), std::vector<std::string>{}) << "a fresh process's objects";
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomForgedCacheChanges, ::testing::Range<size_t>(0, 4));

}  // namespace
