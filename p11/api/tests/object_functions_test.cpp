// C_CreateObject, C_GetAttributeValue, C_SetAttributeValue and
// C_DestroyObject through the module against the real daemon, driver and a
// virtual token, which keeps RSA keys in key slots: the templates of each
// class with the login and session rules, attribute reads that answer every
// entry, changes and destruction, and what other module processes see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "p11/api/tests/application_template.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/objects/container_name.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token/tests/token_bracket.h"
#include "qvp11/extension_interface.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/child_process.h"
#include "tests/support/deadline.h"
#include "vtoken/token_directory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The user PIN the token stack sets up; Login uses it for every user login.
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
// Public exponent 65537 as big-endian bytes.
const Bytes kExponent = {0x01, 0x00, 0x01};

// Casts away const for PKCS#11 calls that take a non-const PIN; the string must outlive the call.
CK_UTF8CHAR_PTR P(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

using qvtest::Template;

// CKA_CLASS comes first here and in every other template maker, and the class check in
// CreationFollowsTheRulesOfEachClass relies on that.
Template DataObject(bool bToken, bool bPrivate = false) {
  Template object;
  object.Number(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "data").Text(CKA_VALUE, "payload");
  object.Flag(CKA_TOKEN, bToken).Flag(CKA_PRIVATE, bPrivate);
  return object;
}

// A token X.509 certificate that carries the test certificate's DER as its value, labelled and
// identified by the arguments.
Template Certificate(const std::string& label, const std::string& id) {
  Template object;
  object.Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Flag(CKA_TOKEN, true);
  object.Text(CKA_LABEL, label).Text(CKA_ID, id).Add(CKA_VALUE, RsaTestCertificate().der);
  return object;
}

// An RSA public key with no CKA_TOKEN and no label, which callers add; the size cases vary only
// the modulus length.
Template PublicKey(const Bytes& modulus) {
  Template object;
  object.Number(CKA_CLASS, CKO_PUBLIC_KEY).Number(CKA_KEY_TYPE, CKK_RSA);
  object.Add(CKA_MODULUS, modulus).Add(CKA_PUBLIC_EXPONENT, kExponent);
  return object;
}

// The full CRT form of the test RSA key, with no CKA_TOKEN, which the module refuses for a private
// key.
Template PrivateKey() {
  const keytest::RsaKey& key = keytest::Rsa1024();
  Template object;
  object.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Text(CKA_LABEL, "private");
  object.Add(CKA_MODULUS, key.n).Add(CKA_PUBLIC_EXPONENT, key.e).Add(CKA_PRIVATE_EXPONENT, key.d);
  object.Add(CKA_PRIME_1, key.p).Add(CKA_PRIME_2, key.q).Add(CKA_EXPONENT_1, key.dmp1);
  object.Add(CKA_EXPONENT_2, key.dmq1).Add(CKA_COEFFICIENT, key.iqmp);
  return object;
}

// A secret key whose value is ulLength bytes of 0x5B; the DES and triple-DES cases pass 8 and 24.
Template SecretKey(CK_KEY_TYPE keyType, size_t ulLength) {
  Template object;
  object.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, keyType).Text(CKA_LABEL, "secret");
  object.Add(CKA_VALUE, Bytes(ulLength, 0x5B));
  return object;
}

// Events the notify callback heard, guarded by g_heardMutex because the callback adds to them
// while HeardWithinDeadline reads them.
std::mutex g_heardMutex;
std::vector<uint32_t> g_heard;

CK_RV Listen(CK_SLOT_ID, uint32_t* pulEvent) {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  g_heard.push_back(*pulEvent);
  return CKR_OK;
}

// Whether the callback heard the event within the wait deadline.
bool HeardWithinDeadline(uint32_t ulEvent) {
  // Polls every 20 ms until kWaitDeadline; the lock is let go before each sleep, so the callback
  // can add events meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(g_heardMutex);
      if (std::find(g_heard.begin(), g_heard.end(), ulEvent) != g_heard.end()) return true;
    }
    usleep(20000);
  }
  return false;
}

class ObjectFunctions : public ModuleTest {
 protected:
  // Every test starts with an initialised token, the module up and both sessions open, with the
  // user logged out.
  void SetUp() override {
    ASSERT_TRUE(StartWithInitialisedToken("objects")) << stack_.Daemon().Output();
    Initialize();
    OpenSessions();
  }

  // The read-write session serves most calls; the read-only one is there for the refusal cases.
  void OpenSessions() {
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hReadWrite_), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hReadOnly_), CKR_OK);
  }
  // The module afresh, as a new process starts it: everything is read from
  // the token again.
  void Restart() {
    // Finalizing drops every handle, so handles from before a Restart are invalid and objects must
    // be found again by label.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    OpenSessions();
  }
  // A login belongs to the application, so logging in on the read-write session covers the
  // read-only one too.
  CK_RV Login() { return C_Login(hReadWrite_, CKU_USER, P(kDefaultPin), kDefaultPin.size()); }

  CK_RV Create(Template& object, CK_OBJECT_HANDLE* phObject, bool bReadWrite = true) {
    return C_CreateObject(bReadWrite ? hReadWrite_ : hReadOnly_, object.Entries(), object.Count(), phObject);
  }
  // A failed creation is recorded without stopping the test.
  CK_OBJECT_HANDLE Created(Template object) {
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(Create(object, &hObject), CKR_OK);
    return hObject;
  }
  // One attribute's value; empty when it cannot be read.
  Bytes Value(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    // The same two-call read as in DescribeAttribute, the length first and then the value; any
    // failing call gives an empty result, which cannot be told apart from an empty value.
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    if (C_GetAttributeValue(hReadWrite_, hObject, &entry, 1) != CKR_OK) return {};
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    if (C_GetAttributeValue(hReadWrite_, hObject, &entry, 1) != CKR_OK) return {};
    return value;
  }
  std::vector<CK_OBJECT_HANDLE> FindByLabel(const std::string& label) {
    Template search;
    search.Text(CKA_LABEL, label);
    EXPECT_EQ(C_FindObjectsInit(hReadWrite_, search.Entries(), search.Count()), CKR_OK);
    // At most 16 matches are collected; the vector is then cut to the number found.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(hReadWrite_, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(hReadWrite_), CKR_OK);
    found.resize(count);
    return found;
  }

  CK_SESSION_HANDLE hReadWrite_ = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE hReadOnly_ = CK_INVALID_HANDLE;
};

// Each class's templates, allowed and refused, by session kind and login;
// a created object reads back its class.
TEST_F(ObjectFunctions, CreationFollowsTheRulesOfEachClass) {
  const Bytes rsaModulus = keytest::Rsa1024().n;
  // Copies a template without one type, keeping the other entries in their order.
  auto without = [](Template object, CK_ATTRIBUTE_TYPE type) {
    Template kept;
    for (CK_ULONG i = 0; i < object.Count(); ++i) {
      const CK_ATTRIBUTE& entry = object.Entries()[i];
      const auto* p = static_cast<const uint8_t*>(entry.pValue);
      if (entry.type != type) kept.Add(entry.type, Bytes(p, p + entry.ulValueLen));
    }
    return kept;
  };
  struct Case {
    const char* what;
    std::function<Template()> make;
    bool bReadWrite;
    bool bLogin;
    CK_RV expected;
  };
  // The order matters: the no-login cases come first and the rest need a login, so the loop logs
  // in only once; a token public key is refused before the login and accepted after it.
  const Case cases[] = {
      {"no class", [] { return Template(Template().Text(CKA_LABEL, "x")); }, true, false, CKR_TEMPLATE_INCOMPLETE},
      {"a class in two bytes", [] { return Template(Template().Add(CKA_CLASS, {0, 0})); }, true, false,
       CKR_ARGUMENTS_BAD},
      {"class 5", [] { return Template(Template().Number(CKA_CLASS, 5)); }, true, false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a session data object", [] { return DataObject(false); }, false, false, CKR_OK},
      {"a token data object", [] { return DataObject(true); }, true, false, CKR_OK},
      {"a token data object, read-only session", [] { return DataObject(true); }, false, false,
       CKR_SESSION_READ_ONLY},
      {"a private data object, no login", [] { return DataObject(true, true); }, true, false,
       CKR_USER_NOT_LOGGED_IN},
      {"a certificate without its type", [&] { return without(Certificate("c", "c"), CKA_CERTIFICATE_TYPE); },
       true, false, CKR_TEMPLATE_INCOMPLETE},
      {"an attribute certificate",
       [&] { return Template(without(Certificate("c", "c"), CKA_CERTIFICATE_TYPE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT)); }, true, false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a token certificate", [] { return Certificate("cert", "key-1"); }, true, false, CKR_OK},
      {"a DSA public key", [&] { return Template(without(PublicKey(rsaModulus), CKA_KEY_TYPE).Number(CKA_KEY_TYPE, CKK_DSA)); }, true,
       false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a public key without exponent", [&] { return without(PublicKey(rsaModulus), CKA_PUBLIC_EXPONENT); }, true,
       false, CKR_TEMPLATE_INCOMPLETE},
      {"a session public key of 63 bytes", [] { return PublicKey(Bytes(63, 0xC5)); }, false, false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a session public key of 257 bytes", [] { return PublicKey(Bytes(257, 0xC5)); }, false, false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a session public key of 64 bytes", [] { return PublicKey(Bytes(64, 0xC5)); }, false, false, CKR_OK},
      {"a session public key of 256 bytes", [] { return Template(PublicKey(Bytes(256, 0xC5)).Flag(CKA_TOKEN, false)); },
       false, false, CKR_OK},
      {"a token public key, no login", [&] { return Template(PublicKey(rsaModulus).Flag(CKA_TOKEN, true)); }, true,
       false, CKR_USER_NOT_LOGGED_IN},
      {"a private key, no login", [] { return Template(PrivateKey().Flag(CKA_TOKEN, true)); }, true, false,
       CKR_USER_NOT_LOGGED_IN},
      {"a generic secret key", [] { return SecretKey(CKK_GENERIC_SECRET, 16); }, true, false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a DES key with an unknown attribute", [] { return Template(SecretKey(CKK_DES, 8).Text(0x80001234, "?")); },
       true, false, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a session triple-DES key (private by default)", [] { return SecretKey(CKK_DES3, 24); }, false, true, CKR_OK},
      {"a private key, session object", [] { return Template(PrivateKey().Flag(CKA_TOKEN, false)); }, true, true,
       CKR_TEMPLATE_INCONSISTENT},
      {"a private key without CKA_TOKEN", [] { return PrivateKey(); }, true, true, CKR_TEMPLATE_INCONSISTENT},
      {"a DSA private key", [&] { return Template(without(PrivateKey(), CKA_KEY_TYPE).Number(CKA_KEY_TYPE, CKK_DSA)); }, true, true,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a token private key, read-only session", [] { return Template(PrivateKey().Flag(CKA_TOKEN, true)); }, false,
       true, CKR_SESSION_READ_ONLY},
      {"a token private key", [] { return Template(PrivateKey().Flag(CKA_TOKEN, true)); }, true, true, CKR_OK},
      {"the token public key of the same key", [&] { return Template(PublicKey(rsaModulus).Flag(CKA_TOKEN, true)); },
       true, true, CKR_OK},
      {"a private data object", [] { return DataObject(true, true); }, true, true, CKR_OK},
      {"a token DES key", [] { return Template(SecretKey(CKK_DES, 8).Flag(CKA_TOKEN, true)); }, true, true, CKR_OK},
  };
  bool bLoggedIn = false;
  for (const Case& c : cases) {
    // The login state changes only when a case asks for a different one, by logging in or out on
    // the read-write session.
    if (c.bLogin != bLoggedIn) {
      ASSERT_EQ(c.bLogin ? Login() : C_Logout(hReadWrite_), CKR_OK);
      bLoggedIn = c.bLogin;
    }
    Template object = c.make();
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(Create(object, &hObject, c.bReadWrite), c.expected) << c.what;
    // Refused cases stop here; for an accepted one, the object's class is read back and compared
    // with the template's first entry, its CKA_CLASS.
    if (c.expected != CKR_OK) continue;
    CK_ULONG objectClass = 0;
    CK_ATTRIBUTE entry = {CKA_CLASS, &objectClass, sizeof objectClass};
    EXPECT_EQ(C_GetAttributeValue(hReadWrite_, hObject, &entry, 1), CKR_OK) << c.what;
    EXPECT_EQ(std::memcmp(&objectClass, object.Entries()[0].pValue, sizeof objectClass), 0) << c.what;
  }

  Template data = DataObject(false);
  // A null handle pointer is refused even with a good template.
  EXPECT_EQ(Create(data, nullptr), CKR_ARGUMENTS_BAD);
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  // A null template with a count of one is refused.
  EXPECT_EQ(C_CreateObject(hReadWrite_, nullptr, 1, &hObject), CKR_ARGUMENTS_BAD);
  // A handle 1000 past the read-write session's is expected to name no open session.
  EXPECT_EQ(C_CreateObject(hReadWrite_ + 1000, data.Entries(), data.Count(), &hObject), CKR_SESSION_HANDLE_INVALID);
}

// An application gives an RSA public key its modulus alone: the key reads
// the modulus's bits in the process that made it, token and session object
// alike, as a fresh process reads the token key.
TEST_F(ObjectFunctions, ACreatedRsaPublicKeyReadsItsModulusBitsWhereverItIsRead) {
  ASSERT_EQ(Login(), CKR_OK);
  const auto bits = [&](CK_OBJECT_HANDLE hObject) {
    CK_ULONG ulBits = 0;
    CK_ATTRIBUTE entry = {CKA_MODULUS_BITS, &ulBits, sizeof ulBits};
    EXPECT_EQ(C_GetAttributeValue(hReadWrite_, hObject, &entry, 1), CKR_OK);
    return ulBits;
  };
  // The first byte 0x5A has its top bit clear and the next bit set, so 128 bytes give 128 × 8 − 1
  // = 1023 bits; the lowest bit of the last byte is then set.
  Bytes odd(128, 0x5A);  // a modulus of 1023 bits
  odd.back() |= 1;
  const CK_OBJECT_HANDLE hToken =
      Created(Template(PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, true).Text(CKA_LABEL, "token key")));
  const CK_OBJECT_HANDLE hSession = Created(Template(PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, false)));
  const CK_OBJECT_HANDLE hOdd = Created(Template(PublicKey(odd).Flag(CKA_TOKEN, false)));
  EXPECT_EQ(bits(hToken), 1024u) << "the token key";
  EXPECT_EQ(bits(hSession), 1024u) << "the session key";
  EXPECT_EQ(bits(hOdd), 1023u) << "a modulus whose top bit is clear";
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_EQ(Login(), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = FindByLabel("token key");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(bits(found[0]), 1024u) << "the token key in a fresh process";
}

// A token key from a read-only session is refused before the import begins:
// no key slot of the card is written, though the user is logged in and a
// slot is free.
TEST_F(ObjectFunctions, AnRsaKeyFromAReadOnlySessionWritesNoKeySlot) {
  ASSERT_EQ(Login(), CKR_OK);
  // Reads the key slots of the token named "first" in the stack's token directory, each as
  // modulus/public exponent/private exponent in hex, so any write to a slot changes the list.
  const auto cardKeySlots = [&] {
    std::vector<std::string> slots;
    for (const vtoken::KeySlot& slot : vtoken::TokenDirectory(stack_.TokenDir()).read("first").keys)
      slots.push_back(vtoken::to_hex(slot.modulus) + "/" + vtoken::to_hex(slot.public_exponent) + "/" +
                      vtoken::to_hex(slot.private_exponent));
    return slots;
  };
  const std::vector<std::string> before = cardKeySlots();
  // Both halves of the key, private and public, are refused from the read-only session.
  for (bool bPrivate : {true, false}) {
    Template key = bPrivate ? PrivateKey().Flag(CKA_TOKEN, true)
                            : PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, true);
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    EXPECT_EQ(Create(key, &hKey, false), CKR_SESSION_READ_ONLY) << bPrivate;
  }
  EXPECT_EQ(cardKeySlots(), before);
}

// Nine key slots: the tenth import of a key finds none.
TEST_F(ObjectFunctions, AKeyImportWithEveryKeySlotTakenRunsOutOfDeviceMemory) {
  ASSERT_EQ(Login(), CKR_OK);
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  // Each token key import takes a key slot: nine imports fit, and the tenth is refused.
  for (int i = 0; i < 9; ++i) {
    Template key = PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, true);
    ASSERT_EQ(Create(key, &hKey), CKR_OK) << "key " << i;
  }
  Template key = PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, true);
  EXPECT_EQ(Create(key, &hKey), CKR_DEVICE_MEMORY);
}

// Imported RSA keys live in a key slot and its record: a module started
// afresh reads both halves back, the private one once the user logs in.
TEST_F(ObjectFunctions, ImportedKeysAreReadBackFromTheirKeySlot) {
  ASSERT_EQ(Login(), CKR_OK);
  // PrivateKey gives this key the label "private".
  Created(PrivateKey().Flag(CKA_TOKEN, true));
  Created(PublicKey(keytest::Rsa1024().n).Flag(CKA_TOKEN, true).Text(CKA_LABEL, "public"));
  Restart();
  ASSERT_EQ(FindByLabel("public").size(), 1u);
  EXPECT_EQ(Value(FindByLabel("public")[0], CKA_MODULUS), keytest::Rsa1024().n);
  // A private object stays hidden until the login, so this search finds nothing.
  EXPECT_TRUE(FindByLabel("private").empty()) << "a private key before the login";
  ASSERT_EQ(Login(), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = FindByLabel("private");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Value(found[0], CKA_MODULUS), keytest::Rsa1024().n);
}

// Every entry is answered: the good ones filled, the secret, unknown and
// short ones marked unavailable, and the first failure returned.
TEST_F(ObjectFunctions, ReadingAttributesAnswersEveryEntry) {
  ASSERT_EQ(Login(), CKR_OK);
  const CK_OBJECT_HANDLE hPrivate = Created(PrivateKey().Flag(CKA_TOKEN, true));
  const keytest::RsaKey& key = keytest::Rsa1024();
  // The modulus buffer is 8 bytes larger than needed, and the label buffer of 3 bytes is too short
  // for the 7 of "private".
  Bytes modulus(key.n.size() + 8), exponent(16), secret(256), unknown(8), label(3);
  CK_ATTRIBUTE entries[] = {
      {CKA_MODULUS, modulus.data(), modulus.size()},
      {CKA_PRIVATE_EXPONENT, secret.data(), secret.size()},
      {0x80001234, unknown.data(), unknown.size()},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
  };
  // Three entries fail, as sensitive, as an unknown type and as too short; the code returned is
  // that of the first failing entry, the private exponent at index 1.
  EXPECT_EQ(C_GetAttributeValue(hReadWrite_, hPrivate, entries, 5), CKR_ATTRIBUTE_SENSITIVE);
  // A good entry reports the value's real length, not the buffer size.
  ASSERT_EQ(entries[0].ulValueLen, key.n.size());
  EXPECT_EQ(Bytes(modulus.begin(), modulus.begin() + key.n.size()), key.n);
  EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[3].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "\"private\" does not fit in 3 bytes";
  ASSERT_EQ(entries[4].ulValueLen, key.e.size());
  EXPECT_EQ(Bytes(exponent.begin(), exponent.begin() + key.e.size()), key.e);

  // With the unknown type first, its code is returned, and the short label is still marked
  // unavailable.
  CK_ATTRIBUTE unknownFirst[] = {{0x80001234, nullptr, 0}, {CKA_LABEL, label.data(), label.size()}};
  EXPECT_EQ(C_GetAttributeValue(hReadWrite_, hPrivate, unknownFirst, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(unknownFirst[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  const CK_OBJECT_HANDLE hDes = Created(SecretKey(CKK_DES, 8));
  EXPECT_EQ(Value(hDes, CKA_VALUE), Bytes(8, 0x5B)) << "a DES key is neither sensitive nor kept in by default";
  ASSERT_EQ(C_Logout(hReadWrite_), CKR_OK);
  CK_ATTRIBUTE labelOnly = {CKA_LABEL, nullptr, 0};
  // After the logout, the private key's handle is no longer valid, so even its public label cannot
  // be read.
  EXPECT_EQ(C_GetAttributeValue(hReadWrite_, hPrivate, &labelOnly, 1), CKR_OBJECT_HANDLE_INVALID);
}

// A token object changes and goes from a read-write session only; what can
// never change stays.
TEST_F(ObjectFunctions, ChangesAndDestructionOfTokenObjectsNeedAReadWriteSession) {
  // A public token data object needs no login.
  const CK_OBJECT_HANDLE hData = Created(DataObject(true));
  Template renamed;
  renamed.Text(CKA_LABEL, "renamed");
  EXPECT_EQ(C_SetAttributeValue(hReadOnly_, hData, renamed.Entries(), renamed.Count()), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_DestroyObject(hReadOnly_, hData), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_SetAttributeValue(hReadWrite_, hData, renamed.Entries(), renamed.Count()), CKR_OK);
  Template reclassed;
  reclassed.Number(CKA_CLASS, CKO_CERTIFICATE);
  // CKA_CLASS can never change, so the set is refused even from the read-write session, and the
  // earlier rename stays.
  EXPECT_EQ(C_SetAttributeValue(hReadWrite_, hData, reclassed.Entries(), reclassed.Count()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Value(hData, CKA_LABEL), B("renamed"));

  Restart();
  const std::vector<CK_OBJECT_HANDLE> found = FindByLabel("renamed");
  ASSERT_EQ(found.size(), 1u) << "the change reached the token";
  EXPECT_EQ(Value(found[0], CKA_VALUE), B("payload"));
  // The second destroy of the same handle finds the object gone.
  EXPECT_EQ(C_DestroyObject(hReadWrite_, found[0]), CKR_OK);
  EXPECT_EQ(C_DestroyObject(hReadWrite_, found[0]), CKR_OBJECT_HANDLE_INVALID);
  Restart();
  EXPECT_TRUE(FindByLabel("renamed").empty()) << "the object left the token";
}

// Another module process finds a token object this one created, and its
// callback hears of a public token certificate's creation and deletion.
TEST_F(ObjectFunctions, AnotherProcessFindsNewObjectsAndHearsOfCertificates) {
  // ready tells the parent that the child's module is up with its callback set; created tells the
  // child that both objects exist.
  qvtest::ProcessLatch ready, created;
  qvtest::ChildProcess other([&] {
    AUX_FUNCTION_LIST* aux = nullptr;
    // Exit statuses 1 to 7 name the step that failed in the child: callback, start, certificate
    // creation event, search, value, deletion event, finalize.
    if (E_GetAuxFunctionList(&aux) != CKR_OK || aux->E_SetNotifyCallback(&Listen) != CKR_OK) return 1;
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_Initialize(nullptr) != CKR_OK || C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) != CKR_OK)
      return 2;
    ready.Release();
    if (!created.Await() || !HeardWithinDeadline(AUX_EVENT_CERT_CREATED)) return 3;
    Template search;
    search.Text(CKA_LABEL, "data");
    CK_OBJECT_HANDLE hFound = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (C_FindObjectsInit(hSession, search.Entries(), search.Count()) != CKR_OK ||
        C_FindObjects(hSession, &hFound, 1, &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK || count != 1)
      return 4;
    uint8_t value[16];
    CK_ATTRIBUTE entry = {CKA_VALUE, value, sizeof value};
    // Reading the value shows that the object's content reached the other process, not just its
    // label.
    if (C_GetAttributeValue(hSession, hFound, &entry, 1) != CKR_OK || Bytes(value, value + entry.ulValueLen) != B("payload"))
      return 5;
    if (!HeardWithinDeadline(AUX_EVENT_CERT_DELETED)) return 6;
    return C_Finalize(nullptr) == CKR_OK ? 0 : 7;
  });
  ASSERT_TRUE(ready.Await());
  Created(DataObject(true));
  const CK_OBJECT_HANDLE hCert = Created(Certificate("cert", "key-1"));
  created.Release();
  // The deletion comes after the release, and the child waits for its event only after checking
  // the data object.
  EXPECT_EQ(C_DestroyObject(hReadWrite_, hCert), CKR_OK);
  EXPECT_EQ(other.Wait(), 0);
}

// On a token without container records, the objects' containers are named
// after their identifiers and have no record. A new object that names such a
// container gives it one, so the name stays with the object.
TEST_F(ObjectFunctions, ANewObjectNamingADefaultContainerGivesItARecord) {
  Created(Certificate("first", "key-1"));
  // Another process deletes every container record on the token; status 1 or 2 means a failed
  // listing or deletion, and 3 means there were none to delete.
  ASSERT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              return InTokenBracket(&slot, &token, [&] {
                CK_ULONG ulLength = 0;
                if (token.ListContainers(nullptr, &ulLength) != CKR_OK) return 1;
                const auto containers = token.Containers();
                for (const auto& entry : containers)
                  if (token.DeleteContainer(entry.first) != CKR_OK) return 2;
                return containers.empty() ? 3 : 0;
              });
            }),
            0);
  // Without records, the certificate's container falls back to a name derived from its identifier.
  Restart();
  const std::string id = "key-1";
  char named[CONTAINER_NAME_DERIVED_LEN];
  // The default name is derived from the bytes of the first certificate's id, "key-1".
  ASSERT_TRUE(ContainerNameOfModulus(reinterpret_cast<const uint8_t*>(id.data()), id.size(), named));
  const std::string defaultName = named;

  Template second = Certificate("second", "key-2");
  // The second certificate names that container by its default name with the prefix added.
  second.Text(CKA_CONTAINER_NAME, QV_CONTAINER_NAME_PREFIX + defaultName);
  CK_OBJECT_HANDLE hSecond = CK_INVALID_HANDLE;
  ASSERT_EQ(Create(second, &hSecond), CKR_OK);
  const std::string name = defaultName;
  // Another process checks that the container now has a record with a nonzero file id.
  EXPECT_EQ(InOtherProcess([&name](CTestSlot& slot, CCryptToken& token) {
              uint8_t ucFileId = 0;
              const bool bFound = InTokenBracket(&slot, &token, [&] { return token.FindContainer(name, &ucFileId); });
              return bFound && ucFileId != 0 ? 0 : 1;
            }),
            0)
      << "the container has a record";

  Restart();
  const std::vector<CK_OBJECT_HANDLE> found = FindByLabel("second");
  ASSERT_EQ(found.size(), 1u);
  const Bytes container = Value(found[0], CKA_CONTAINER_NAME);
  // strnlen stops at a terminating NUL if the value has one, and the name read back is compared
  // without the prefix used when creating the certificate.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(container.data()), strnlen(reinterpret_cast<const char*>(container.data()), container.size())),
            defaultName);
}

}  // namespace
