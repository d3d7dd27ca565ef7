// Calls whose card writes fail leave no value that is no longer live in the
// virtual token's private data file, read raw from its image once the next
// login has collected what the failure left: the zeroing
// of a cluster moved out of the growing directory's way failing before a
// secret is destroyed; a set of a private value to a shorter one with each
// of its card writes failing in turn; and a seeded loop of creations, sets
// and destroys, each with one card write failing at the send, at the status
// or by a pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "p11/api/tests/object_descriptions.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "tests/e2e/private_secrets_fixture.h"
#include "tests/support/printed_seed.h"

namespace {

using qvtest::Bytes;
using qvtest::RunFound;
using qvtest::Secret;

// How a card write fails: the text of a fault on the n-th UPDATE BINARY.
struct FailingWay {
  const char* name;
  const char* prefix;
  bool bPulls;
};
const FailingWay kWays[] = {{"at the send", "error:send:5", false},
                            {"at the status", "error:status:5", false},
                            {"by a pull after the card ran it", "remove:status", true}};

class CutShortSecrets : public qvtest::PrivateSecretsTest {
 protected:
  CK_RV SetValue(CK_OBJECT_HANDLE hObject, const Bytes& value) {
    CK_ATTRIBUTE entry = qvtest::Attribute(CKA_VALUE, value.data(), value.size());
    return C_SetAttributeValue(hSession_, hObject, &entry, 1);
  }

  // The one object of the session's view with that label, if there is one.
  bool FindOne(const std::string& label, CK_OBJECT_HANDLE* phObject) {
    CK_ATTRIBUTE match = qvtest::Attribute(CKA_LABEL, label.data(), label.size());
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(hSession_, &match, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(hSession_, found, 2, &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
    EXPECT_LE(count, 1u) << label << " listed twice";
    *phObject = found[0];
    return count == 1;
  }

  // Those of values that a file of the private volume holds whole.
  std::vector<Bytes> FilesHolding(const std::vector<Bytes>& values) {
    const Fat8Check check = CheckFat8Image(PrivateFile());
    EXPECT_TRUE(check.Sound()) << check.Describe();
    std::vector<Bytes> held;
    for (const Bytes& value : values) {
      if (std::any_of(check.contents.begin(), check.contents.end(),
                      [&](const auto& content) { return qvtest::Holds(content.second, value); }))
        held.push_back(value);
    }
    return held;
  }

  // No value of written that no file of the private volume holds whole
  // leaves an 8-byte run in the private data file.
  void ExpectNoRunOfADeadValue(const std::vector<Bytes>& written, const std::string& where) {
    SCOPED_TRACE(where);
    const std::vector<Bytes> held = FilesHolding(written);
    const Bytes file = PrivateFile();
    for (const Bytes& value : written) {
      if (std::find(held.begin(), held.end(), value) == held.end()) {
        EXPECT_EQ(RunFound(file, value), -1) << "a value no longer live stays";
      }
    }
  }

  // A private data object, whatever the call answers.
  CK_RV CreateDataAnswering(const Bytes& value, const std::string& label) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_BBOOL bTrue = CK_TRUE;
    CK_ATTRIBUTE entries[] = {qvtest::Attribute(CKA_CLASS, &dataClass, sizeof dataClass),
                              qvtest::Attribute(CKA_TOKEN, &bTrue, 1), qvtest::Attribute(CKA_PRIVATE, &bTrue, 1),
                              qvtest::Attribute(CKA_VALUE, value.data(), value.size()),
                              qvtest::Attribute(CKA_LABEL, label.data(), label.size())};
    CK_OBJECT_HANDLE hNew = CK_INVALID_HANDLE;
    return C_CreateObject(hSession_, entries, 5, &hNew);
  }

  // Arms the failure of the n-th UPDATE BINARY from now.
  void ArmFailure(const FailingWay& way, uint32_t n) { ArmFault(std::string(way.prefix) + "@D6#" + std::to_string(n)); }

  // After a call that may have met an armed failure: the module finalised,
  // the token back in, the faults cleared. Whether the failure struck.
  bool Settle(const FailingWay& way) {
    Finish();
    bool bStruck = false;
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      bStruck = image.faults.empty();
      image.faults.clear();
    });
    if (way.bPulls && bStruck) {
      EXPECT_TRUE(stack_.WaitForToken(kSlot0, false));
      Tokens().insert(kToken);
      EXPECT_TRUE(stack_.WaitForToken(kSlot0, true));
    }
    return bStruck;
  }
};

// A private 400-byte secret, then private fillers until the directory grows
// over the secret's clusters; the growth's move of a cluster aside, whose
// old place is zeroed, meets a USB error at its send. The secret is then
// destroyed: with 12 fillers the cluster would be left free, with 13 the
// directory's, holding the secret either way had the failed zeroing gone
// unnoticed.
TEST_F(CutShortSecrets, AMoveWhoseZeroingFailedLeavesNoRunOfTheSecretDestroyedAfter) {
  for (const int fillers : {12, 13}) {
    SCOPED_TRACE(std::to_string(fillers) + " fillers");
    LogIn();
    const Bytes secret = Secret(400, 0x4000 + fillers);
    const CK_OBJECT_HANDLE hSecret = CreateData(secret, "secret");
    std::vector<std::pair<std::string, Bytes>> objects;
    bool bStruck = false;
    for (int i = 0; i < fillers; ++i) {
      objects.push_back({"filler " + std::to_string(i), Secret(20, 0x4100 + 16 * fillers + i)});
      if (i == 11) ArmFault("error:send:5@D6#4");
      CreateData(objects.back().second, objects.back().first);
      if (i == 11)
        Tokens().update(kToken, [&](vtoken::CardImage& image) {
          bStruck = image.faults.empty();
          image.faults.clear();
        });
    }
    ASSERT_TRUE(bStruck) << "the fault did not strike";
    EXPECT_EQ(C_DestroyObject(hSession_, hSecret), CKR_OK);
    Finish();
    EXPECT_EQ(RunFound(PrivateFile(), secret), -1) << "the destroyed secret stays";
    EXPECT_EQ(FreshListing(), ListingOf(objects));
    EXPECT_EQ(RunFound(PrivateFile(), secret), -1) << "the destroyed secret stays after a fresh login";
    // The next case starts from an empty private volume.
    LogIn();
    for (const auto& object : objects) EXPECT_EQ(C_DestroyObject(hSession_, Find(object.first)), CKR_OK);
    Finish();
  }
}

// A private 1,000-byte value among ten private fillers set to 100 bytes,
// each card write of the set failing in turn in each way: once the next
// login has collected what the failure left, the private volume holds the
// old value or the new one (the new one where the call answered CKR_OK),
// every filler whole, and the value it does not hold leaves no run.
TEST_F(CutShortSecrets, ASetWithEachCardWriteFailingLeavesNoRunOfTheValueNotLive) {
  LogIn();
  const Bytes old = Secret(1000, 0x5001), fresh = Secret(100, 0x5002);
  std::vector<Bytes> fillers;
  for (int i = 0; i < 10; ++i) {
    fillers.push_back(Secret(40 + 13 * i, 0x5100 + i));
    CreateData(fillers.back(), "filler " + std::to_string(i));
  }
  CreateData(old, "value");
  Finish();
  const Bytes laid = PrivateFile();
  LogIn();
  const uint32_t ulWrites = CardWritesOf([&] { EXPECT_EQ(SetValue(Find("value"), fresh), CKR_OK); });
  Finish();
  ASSERT_GT(ulWrites, 2u);

  for (const FailingWay& way : kWays) {
    for (uint32_t n = 1; n <= ulWrites; ++n) {
      SCOPED_TRACE(std::string("card write ") + std::to_string(n) + " of " + std::to_string(ulWrites) + " failing " +
                   way.name);
      SetPrivateFile(laid);
      LogIn();
      const CK_OBJECT_HANDLE hValue = Find("value");
      ArmFailure(way, n);
      const CK_RV rv = SetValue(hValue, fresh);
      EXPECT_TRUE(Settle(way)) << "the fault did not strike";
      LogIn();
      Finish();
      const std::vector<Bytes> held = FilesHolding({old, fresh});
      EXPECT_TRUE(held == std::vector<Bytes>{old} || held == std::vector<Bytes>{fresh}) << "neither state is held";
      if (rv == CKR_OK) {
        EXPECT_EQ(held, std::vector<Bytes>{fresh}) << "the call answered CKR_OK";
      }
      EXPECT_EQ(FilesHolding(fillers), fillers) << "a filler changed";
      ExpectNoRunOfADeadValue({old, fresh}, "the set");
      if (HasFailure()) return;
    }
  }
}

// Creations, sets and destroys of private data objects of random sizes, on
// random objects, in turn, each with one card write failing at the send, at
// the status or by a pull after the card ran it, the way in turn and the
// write drawn (a call with fewer writes meets no failure). After each, the next login collects what the failure left, and
// no value that no file of the private volume holds any more leaves a run;
// a fresh process then lists each object once. Bounded by a count; the seed
// is printed (QV_STRESS_SEED=... repeats a run).
TEST_F(CutShortSecrets, ASeededLoopOfCallsCutShortLeavesNoRunOfAValueNotLive) {
  const uint32_t ulSeed = qvtest::PrintedSeed("QV_STRESS_SEED");
  CheckAnswers("QV_STRESS_SEED=" + std::to_string(ulSeed));
  std::mt19937 random(ulSeed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  uint32_t ulNextSeed = 0x6000;

  // The three calls in turn, each with its failure in each way in turn, at
  // a card write the seed picks among the first twelve.
  constexpr uint32_t kCalls = 3, kRounds = 24;
  std::vector<std::string> labels;
  std::vector<Bytes> written;
  std::string last = "no round";
  for (uint32_t round = 0; round < kRounds && !HasFailure(); ++round) {
    const FailingWay& way = kWays[round / kCalls % std::size(kWays)];
    const uint32_t n = 1 + pick(12);
    const unsigned uCall = round % kCalls;
    const std::string where = "QV_STRESS_SEED=" + std::to_string(ulSeed) + ", round " + std::to_string(round) +
                              ", call " + std::to_string(uCall) + ", card write " + std::to_string(n) + " failing " +
                              way.name;
    // The login collects what the last round's failure left.
    LogIn();
    ExpectNoRunOfADeadValue(written, "after " + last);
    last = where;
    SCOPED_TRACE(where);
    qvtest::AnswerCheck::At(where);
    // Objects the failures did not leave are forgotten; three at least are
    // there for the sets and destroys, made without a failure.
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    labels.erase(std::remove_if(labels.begin(), labels.end(),
                                [&](const std::string& label) { return !FindOne(label, &hObject); }),
                 labels.end());
    while (labels.size() < 3) {
      labels.push_back("object " + std::to_string(ulNextSeed));
      written.push_back(Secret(1 + pick(600), ulNextSeed++));
      EXPECT_EQ(CreateDataAnswering(written.back(), labels.back()), CKR_OK);
    }
    const std::string label = uCall == 0 ? "object " + std::to_string(ulNextSeed) : labels[pick(labels.size())];
    if (uCall != 0) FindOne(label, &hObject);
    const Bytes next = Secret(1 + pick(600), ulNextSeed++);
    ArmFailure(way, n);
    switch (uCall) {
      case 0:
        written.push_back(next);
        labels.push_back(label);
        CreateDataAnswering(next, label);
        break;
      case 1:
        written.push_back(next);
        SetValue(hObject, next);
        break;
      default:
        C_DestroyObject(hSession_, hObject);
        break;
    }
    Settle(way);
  }
  LogIn();
  ExpectNoRunOfADeadValue(written, "after " + last);
  qvtest::AnswerCheck::At("the objects described");
  const std::map<std::string, std::string> here = qvtest::DescribeTokenObjects(hSession_);
  Finish();
  // Every attribute of each object reads in this process as in a fresh one.
  const std::map<std::string, std::string> fresh = qvtest::FreshDescriptions(kSlot0, qvtest::TokenStack::kDefaultUserPin);
  EXPECT_EQ(here, fresh);
  const std::vector<std::string> listing = FreshListing();
  ASSERT_NE(listing, std::vector<std::string>{"FAILED"});
  for (size_t i = 1; i < listing.size(); ++i)
    EXPECT_NE(listing[i].substr(0, listing[i].rfind(' ')), listing[i - 1].substr(0, listing[i - 1].rfind(' ')))
        << "an object listed twice";
}

}  // namespace
