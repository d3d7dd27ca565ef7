// Driver tests against virtual KX31 tokens: a private token directory and
// environment root (with the test key file) per test, a private namespace for
// the driver's semaphores, and the commands each token received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"
#include "tsp/usb_device_kx.h"
#include "vtoken/fault.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace tsptest {

extern const std::array<uint8_t, 16> kTestKey;
constexpr const char* kUserPin = "1234-user";
constexpr const char* kSoPin = "5678-so-pin";

// A device object that is closed before it is destroyed, as TSPFinalize does.
struct CloseDevice {
  void operator()(CUSBDeviceKX* device) const {
    device->CloseDevice();
    delete device;
  }
};
using OpenedDevice = std::unique_ptr<CUSBDeviceKX, CloseDevice>;

class DriverTokenTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  vtoken::TokenDirectory& Tokens() { return *tokens_; }
  const std::string& EnvRoot() const { return root_.Path(); }
  // Creates and inserts a token with a transcript; the setup and the image
  // may be changed first.
  void CreateToken(const std::string& name,
                   const std::function<void(vtoken::CardImage&)>& adjustImage = {},
                   const std::function<void(vtoken::TokenSetup&)>& adjustSpec = {});
  // "file\0dir" of an inserted token, as the slot-monitor plug-in reports it.
  std::string DeviceId(const std::string& name);
  // A device object opened on the token (fails the test otherwise).
  OpenedDevice Open(const std::string& name);
  // Opened and inside the PKI application, transcript cleared.
  OpenedDevice OpenInside(const std::string& name);
  void ArmFault(const std::string& name, const vtoken::Fault& fault);

  // The commands the token received since the last clear, as hex text.
  std::vector<std::string> Commands(const std::string& name);
  std::string Transcript(const std::string& name);
  void ClearTranscript(const std::string& name);

 private:
  qvtest::TempDir root_;
  qvtest::TempDir tokenDir_;
  std::optional<vtoken::TokenDirectory> tokens_;
};

// Hex text of n bytes, for comparing command lists.
std::string HexOf(const uint8_t* data, size_t n);
const uint8_t* Text(const char* s);

// The next command with this INS (or any, vtoken::Fault::kAnyIns) is answered
// with these bytes, `times` times (0: always).
vtoken::Fault ReplyFault(int ins, const std::string& hex, uint32_t times = 1);
// The next `times` transfers of the stage fail with -err.
vtoken::Fault UsbErrorFault(vtoken::UsbStage stage, int err, uint32_t times);

}  // namespace tsptest
