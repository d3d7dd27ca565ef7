// The driver binding against the recording fake driver.
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slotd/env_op.h"
#include "slotd/tests/fake_tsp.h"
#include "slotd/tsp_binding.h"
#include "tests/support/temp_dir.h"

namespace {

class TspBindingTest : public ::testing::Test {
 protected:
  // Each test gets its own env root, which Load hands to the driver before any other call.
  void SetUp() override {
    driver_ = fake_tsp::OpenRecorder(FAKE_TSP_PATH, &library_);
    ASSERT_NE(driver_, nullptr) << dlerror();
    ASSERT_TRUE(CqvEnvOp::GetInstance()->SetEnvRoot(root_.Path().c_str()));
  }
  void TearDown() override {
    // Releases the library handle that OpenRecorder returned through library_.
    if (library_ != nullptr) dlclose(library_);
  }

  // Only the names of the recorded driver entries, in call order.
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    for (const auto& call : driver_->Calls()) entries.push_back(call.entry);
    return entries;
  }

  qvtest::TempDir root_;
  void* library_ = nullptr;
  fake_tsp::Recorder* driver_ = nullptr;
};

// A second Load of the loaded path succeeds without reaching the driver, and any other path, even
// a link to the same file, is refused while a library is held.
TEST_F(TspBindingTest, LoadsOnceHandsTheRootFirstAndHoldsOneLibrary) {
  qvCTsp tsp;
  ASSERT_TRUE(tsp.Load(FAKE_TSP_PATH));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"TSPSetEnvRoot", "TSPGetLibInfo", "TSPGetVersion"}));
  EXPECT_EQ(driver_->env_root, root_.Path());
  EXPECT_EQ(driver_->Calls()[2].numbers, std::vector<uint64_t>{TSP_GET_VER_TSP});
  ASSERT_NE(tsp.GetLibInfo(), nullptr);
  EXPECT_EQ(tsp.GetLibInfo()->ulTokenTypeCount, 1u);

  // Cleared so that the empty record checked below covers both later loads.
  driver_->Reset();
  EXPECT_TRUE(tsp.Load(FAKE_TSP_PATH));
  const std::string other = root_.File("other.so");
  ASSERT_EQ(symlink(FAKE_TSP_PATH, other.c_str()), 0);
  EXPECT_FALSE(tsp.Load(other));
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(tsp.GetPath(), FAKE_TSP_PATH);
}

TEST_F(TspBindingTest, FailuresOfTheLibraryInformationAndVersion) {
  qvCTsp tsp;
  EXPECT_FALSE(tsp.Load(""));
  EXPECT_FALSE(tsp.Load(root_.File("missing.so")));
  driver_->results["TSPGetLibInfo"] = TSPR_DEVICE_ERROR;
  EXPECT_FALSE(tsp.Load(FAKE_TSP_PATH));
  // A failed load leaves no library, so forwarding answers TSPR_INVALID_HANDLE.
  EXPECT_EQ(tsp.Initialize("KX 0", nullptr, 0), TSPR_INVALID_HANDLE);
  // A later load starts again; a failing version query does not stop it.
  driver_->Reset();
  driver_->results["TSPGetVersion"] = TSPR_INVALID_PARAM;
  EXPECT_TRUE(tsp.Load(FAKE_TSP_PATH));

  qvCTsp withoutRoot;
  // A fresh binding shows that the library at FAKE_TSP_NO_ENV_ROOT_PATH loads as well.
  EXPECT_TRUE(withoutRoot.Load(FAKE_TSP_NO_ENV_ROOT_PATH));
}

// Forwarded calls need a loaded library and a successful Initialize; until then they answer
// TSPR_INVALID_HANDLE without reaching the driver, while Finalize answers TSPR_OK.
TEST_F(TspBindingTest, ForwardingNeedsLibraryTableAndDevice) {
  qvCTsp tsp;
  EXPECT_EQ(tsp.LockToken(), TSPR_INVALID_HANDLE);
  ASSERT_TRUE(tsp.Load(FAKE_TSP_PATH));
  EXPECT_EQ(tsp.Finalize(), TSPR_OK);
  EXPECT_EQ(tsp.LockToken(), TSPR_INVALID_HANDLE);

  const uint8_t device[] = {'0', '0', '5', 0, '0', '0', '1'};
  driver_->Reset();
  ASSERT_EQ(tsp.Initialize("KX 0", device, sizeof device), TSPR_OK);
  EXPECT_EQ(tsp.LockToken(), TSPR_OK);
  auto calls = driver_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Initialize passes the reader name and the device id as byte arguments, the id with its zero
  // byte.
  EXPECT_EQ(calls[0].blobs[0], (std::vector<uint8_t>{'K', 'X', ' ', '0'}));
  EXPECT_EQ(calls[0].blobs[1], std::vector<uint8_t>(device, device + sizeof device));
  // The handle is pointer-sized all the way.
  EXPECT_EQ(calls[1].handle, fake_tsp::kHandle);

  EXPECT_EQ(tsp.Finalize(), TSPR_OK);
  driver_->Reset();
  EXPECT_EQ(tsp.LockToken(), TSPR_INVALID_HANDLE);
  EXPECT_EQ(tsp.Finalize(), TSPR_OK);
  ASSERT_EQ(tsp.Initialize("KX 0", device, sizeof device), TSPR_OK);
  // After Unload even Initialize is refused; since the last reset only the Initialize before
  // Unload reached the driver, so neither a Finalize without a device nor Unload records an entry.
  tsp.Unload();
  EXPECT_EQ(tsp.LockToken(), TSPR_INVALID_HANDLE);
  EXPECT_EQ(tsp.Initialize("KX 0", device, sizeof device), TSPR_INVALID_HANDLE);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"TSPInitialize"}));
}

}  // namespace
