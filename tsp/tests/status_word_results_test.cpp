// The card's answer to each command the driver sends, against virtual
// tokens: the status words that are the card's verdict on the command give
// their own result; any other status word (6F00, 6581), and an exchange
// lost at the send (the card never ran the command) or at the status (it
// ran it, its answer is lost), is the card failing the command, result 5.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tsp/tests/driver_token_fixture.h"
#include "tsp/tests/rsa_oracle.h"
#include "vtoken/bytes.h"
#include "vtoken/fault.h"

namespace tsptest {
namespace {

using Bytes = std::vector<uint8_t>;

// One status word's verdict.
struct Verdict {
  // Status word as hex text, the form the fault strings take.
  const char* sw;
  TSP_RESULT result;
};

// One command the driver sends, the operation that makes it send it, and the status words that
// carry a result of their own. The test adds 6F00, 6581 and lost exchanges itself.
struct Command {
  const char* name;
  // The INS of the command; the k-th of that INS the operation sends is the
  // one answered.
  const char* ins;
  int nth;
  std::function<TSP_RESULT(CUSBDeviceKX&)> operation;
  std::vector<Verdict> verdicts;
};

// 128 bytes, the length of a 1024-bit modulus, for raw signing.
const Bytes kBlock(128, 0x11);

// Opens the public file before the binary command under test; bWrite chooses UPDATE BINARY (D6)
// over READ BINARY (B0).
TSP_RESULT ReadPublic(CUSBDeviceKX& device, bool bWrite) {
  _TSP_FILE_INFO info{};
  const TSP_RESULT rv = device.OpenFile(TSP_FILE_INDEX_PUBLIC, &info);
  if (rv != TSPR_OK) return rv;
  uint8_t bytes[16] = {};
  const uint32_t len = sizeof bytes;
  return bWrite ? device.WriteBinary(0, &len, bytes) : device.ReadBinary(0, &len, bytes);
}

// Raw signing with key index 1, which makes the MSE, PSO and GET RESPONSE exchanges that three
// table rows answer.
TSP_RESULT RawSign(CUSBDeviceKX& device) {
  uint8_t out[128];
  uint32_t len = sizeof out;
  return device.Sign(TSP_PAD_RSA_X509, 1, kBlock.data(), 128, out, &len);
}

// Each verdict list holds the answers that have a result of their own. For example, 6A82 to the
// application's selection gives NOT_IN_PKI_APP, and 6D00 to the OEM identity's read still gives
// OK. An empty list means only the device-error answers apply.
const Command kCommands[] = {
    {"the PKI application's selection", "A4", 1, [](CUSBDeviceKX& d) { return d.ChangeToPKIApp(); },
     {{"6A82", TSPR_NOT_IN_PKI_APP}}},
    {"a file's selection", "A4", 1,
     [](CUSBDeviceKX& d) {
       _TSP_FILE_INFO info{};
       return d.OpenFile(TSP_FILE_INDEX_PUBLIC, &info);
     },
     {}},
    {"READ BINARY", "B0", 1, [](CUSBDeviceKX& d) { return ReadPublic(d, false); }, {}},
    {"UPDATE BINARY", "D6", 1, [](CUSBDeviceKX& d) { return ReadPublic(d, true); }, {}},
    {"VERIFY", "20", 1,
     [](CUSBDeviceKX& d) { return d.cmd_VerifyUPin(Text(kUserPin), uint32_t(std::strlen(kUserPin))); },
     {{"63C5", TSPR_PIN_INCORRECT}, {"63C0", TSPR_PIN_LOCKED}, {"6983", TSPR_PIN_LOCKED}}},
    {"CHANGE REFERENCE DATA", "24", 1,
     [](CUSBDeviceKX& d) {
       const unsigned long len = std::strlen(kUserPin);
       return d.cmd_ChangeUPin(Text(kUserPin), len, Text(kUserPin), len);
     },
     {{"63C5", TSPR_PIN_INCORRECT}, {"63C0", TSPR_PIN_LOCKED}, {"6983", TSPR_PIN_LOCKED}}},
    {"GET CHALLENGE", "84", 1,
     [](CUSBDeviceKX& d) {
       uint8_t random[8];
       const uint32_t len = sizeof random;
       return d.GenRandom(&len, random);
     },
     {}},
    {"WRITE KEY", "F4", 1,
     [](CUSBDeviceKX& d) {
       // 18 bytes under 0x0B, the length the secure-messaging tests give the user-PIN record.
       uint8_t record[18] = {0xAA, 0x00};
       return d.im_WriteKeyUpdate(0, 0x0B, record, sizeof record);
     },
     {{"6A88", TSPR_KEY_NOT_FOUND}}},
    {"the serial number's read", "EA", 1,
     [](CUSBDeviceKX& d) {
       uint8_t serial[32];
       unsigned long len = sizeof serial;
       return d.GetSerialNumber(serial, &len);
     },
     {}},
    {"the OEM identity's read", "FC", 1,
     [](CUSBDeviceKX& d) {
       uint8_t oem[4];
       return d.GetOEMID(oem);
     },
     {{"6D00", TSPR_OK}}},
    {"the public key's read", "E6", 1,
     [](CUSBDeviceKX& d) {
       uint8_t n[128], e[4];
       _TSP_PUBLIC_KEY key{sizeof n, sizeof e, n, e};
       return d.ReadRSAPubKey(1, &key);
     },
     {}},
    {"the key's length read before a private-key operation", "E6", 1,
     [](CUSBDeviceKX& d) {
       uint32_t len = 0;
       // A null output makes Sign only ask for the length, so the first E6 it sends is the key's
       // length read.
       return d.Sign(TSP_PAD_RSA_X509, 1, kBlock.data(), 128, nullptr, &len);
     },
     {{"6A88", TSPR_DATA_INVALID}}},
    {"the private-key operation's environment (MSE)", "22", 1, RawSign, {}},
    {"the private-key operation (PSO)", "2A", 1, RawSign, {{"6A80", TSPR_DATA_INVALID}}},
    {"the private-key operation's answer (GET RESPONSE)", "C0", 1, RawSign, {}},
    {"the key pair's generation", "46", 1,
     [](CUSBDeviceKX& d) {
       // Only the 1024 bits are given; no buffers are passed.
       _TSP_PUBLIC_KEY size{1024, 0, nullptr, nullptr};
       return d.GenRSAKeyPair(_TSP_KEY_PAIR_INDEX{2, 2}, &size);
     },
     {}},
};

class StatusWordResults : public DriverTokenTest {};

TEST_F(StatusWordResults, EachCommandGivesItsVerdictsAndResultFiveForAnyOtherAnswer) {
  // One key pair for the whole test, imported into every fresh token.
  const rsaoracle::KeyPair pair = rsaoracle::Generate(1024, 65537);
  int tokens = 0;
  for (const Command& command : kCommands) {
    std::vector<Verdict> answers = command.verdicts;
    // Every command also gets the two answers with no verdict, each expected as a device error.
    for (const char* other : {"6F00", "6581"}) answers.push_back({other, TSPR_DEVICE_ERROR});
    // A trigger such as @20#1: the fault strikes the nth exchange with that INS.
    const std::string trigger = std::string("@") + command.ins + "#" + std::to_string(command.nth);
    // The empty fault comes first: the operation must succeed unharmed on a token set up this way.
    std::vector<std::pair<std::string, TSP_RESULT>> faults = {{"", TSPR_OK}};
    for (const Verdict& answer : answers)
      faults.push_back({std::string("reply:") + command.ins + ":" + answer.sw + trigger, answer.result});
    for (const char* stage : {"send", "status"})
      faults.push_back({std::string("error:") + stage + ":5" + trigger, TSPR_DEVICE_ERROR});
    for (const auto& [fault, expected] : faults) {
      SCOPED_TRACE(std::string(command.name) + ", " + (fault.empty() ? "no fault" : fault));
      // A token of its own, with a key in key index 1.
      const std::string name = "t" + std::to_string(++tokens);
      CreateToken(name);
      auto device = OpenInside(name);
      Bytes n = pair.n, e = pair.e, d = pair.d;
      _TSP_PUBLIC_KEY pub{uint32_t(n.size()), uint32_t(e.size()), n.data(), e.data()};
      ASSERT_EQ(device->WriteRSAKey(1, TSP_KEY_TYPE_RSA_PUBLIC, &pub), TSPR_OK);
      _TSP_PRIVATE_KEY prv{};
      prv.ulComponentLen[TSP_PRV_MODULUS] = uint32_t(n.size());
      prv.pComponent[TSP_PRV_MODULUS] = n.data();
      prv.ulComponentLen[TSP_PRV_PRIVATE_EXPONENT] = uint32_t(d.size());
      prv.pComponent[TSP_PRV_PRIVATE_EXPONENT] = d.data();
      ASSERT_EQ(device->WriteRSAKey(1, TSP_KEY_TYPE_RSA_PRIVATE, &prv), TSPR_OK);
      if (!fault.empty()) ArmFault(name, vtoken::parse_fault(fault));
      EXPECT_EQ(command.operation(*device), expected);
      // The token empties its fault list when a fault fires. One left over means the operation
      // never sent that exchange, and the case proved nothing.
      EXPECT_TRUE(Tokens().read(name).faults.empty()) << "the fault did not strike";
    }
  }
}

}  // namespace
}  // namespace tsptest
