// Every command of the card's catalogue with its answers, through libusb.
#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

// The PKI application's name padded with seven zero bytes to the 16 bytes that Lc 0x10 declares.
// The catalogue shows the card also takes the bare 9-byte name, and most file commands below need
// this select first.
constexpr const char* kSelectPki = "00 A4 04 00 10 A0 00 00 00 03 86 98 07 03 00 00 00 00 00 00 00";

// One row of the catalogue: a description that also names the test, the commands that bring the
// card into the needed state, and the command with its expected answer.
struct CommandCase {
  const char* what;
  std::vector<const char*> before;  // commands sent first, each answered 90 00 or 61xx
  const char* command;
  const char* answer;  // hex, ".." for any byte
};

// gtest finds this by argument-dependent lookup when it prints the parameter, so a failing case is
// shown by its description rather than as the struct's raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.what; }

class CardCommands : public VirtualTokenTest, public ::testing::WithParamInterface<CommandCase> {};

// Each case starts from a fresh token whose settings feed the answers checked below. Selecting A0
// 01 answers its size 40 00, the serial read answers 01 to 08, and offset 3F FE is the last two
// bytes of that 0x4000-byte file.
TEST_P(CardCommands, AnswerAsTheCatalogueSays) {
  create_token("t", [](TokenSetup& setup) {
    setup.label = "LABEL";
    setup.public_size = 0x4000;
    setup.serial = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  });
  auto card = open("t");
  const CommandCase& c = GetParam();
  for (const char* command : c.before) {
    Bytes r = card->transmit(command);
    // ASSERT rather than EXPECT: if a preparing command fails, the final comparison would only
    // mislead, so the case stops and reports which command went wrong.
    ASSERT_TRUE(sw(r) == 0x9000 || (r.size() == 2 && r[0] == 0x61)) << command << " gave " << to_hex(r);
  }
  // The whole answer is compared, data and status word together. For the challenge only the eight
  // random bytes are wildcards, and the 90 00 must still match.
  EXPECT_PRED_FORMAT2(Matches, c.answer, card->transmit(c.command));
}

// The label file read with Le 0x20: the label set in the test, followed by zeros up to 32 bytes,
// then 90 00. The same file reports its size as 00 20 when it is selected.
const char* kLabelAnswer = "4C 41 42 45 4C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 90 00";

// The counter-file cases together show that the file holds 4 bytes. Offset 4 is past it (6B 00).
// Offset 2 with Le 4 returns the two remaining bytes with 62 82. A 2-byte update at offset 3 is
// refused with 67 00. Key generation takes the size in bits as two big-endian data bytes, so 01 00
// (256) and 04 80 (1152) are both refused with 6A 80. The last lambda turns each description into
// the test name.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CardCommands,
    ::testing::Values(
        CommandCase{"select the PKI application by its padded name", {}, kSelectPki, "90 00"},
        CommandCase{"select it by the bare name", {}, "00 A4 04 00 09 A0 00 00 00 03 86 98 07 03", "90 00"},
        CommandCase{"select another application", {}, "00 A4 04 00 09 A0 00 00 00 03 86 98 07 04", "6A 82"},
        CommandCase{"select a file outside the application", {}, "00 A4 00 00 02 A0 01", "6A 82"},
        CommandCase{"select a file: its size, big-endian", {kSelectPki}, "00 A4 00 00 02 A0 01", "40 00 90 00"},
        CommandCase{"select a missing file", {kSelectPki}, "00 A4 00 00 02 A0 04", "6A 82"},
        CommandCase{"select the master file", {kSelectPki}, "00 A4 00 00 02 3F 00", "90 00"},
        CommandCase{"select with other parameters", {}, "00 A4 02 00 02 A0 01", "6A 86"},
        CommandCase{"select a file id of three bytes", {kSelectPki}, "00 A4 00 00 03 A0 01 00", "67 00"},
        CommandCase{"read without a current file", {kSelectPki}, "00 B0 00 00 04", "69 86"},
        CommandCase{"read the label file", {kSelectPki, "00 A4 00 00 02 A0 03"}, "00 B0 00 00 20", kLabelAnswer},
        CommandCase{"read the counter file", {kSelectPki, "00 A4 00 00 02 A0 05"}, "00 B0 00 00 04",
                    "0A 0A 0A 0A 90 00"},
        CommandCase{"read from an offset past the file", {kSelectPki, "00 A4 00 00 02 A0 05"}, "00 B0 00 04 01",
                    "6B 00"},
        CommandCase{"read across the end of the file", {kSelectPki, "00 A4 00 00 02 A0 05"}, "00 B0 00 02 04",
                    "0A 0A 62 82"},
        CommandCase{"read at an offset above 0x7FFF (not a short file id)", {kSelectPki, "00 A4 00 00 02 A0 01"},
                    "00 B0 80 00 01", "6B 00"},
        CommandCase{"update and read back", {kSelectPki, "00 A4 00 00 02 A0 01", "00 D6 3F FE 02 AB CD"},
                    "00 B0 3F FE 02", "AB CD 90 00"},
        CommandCase{"update across the end of the file", {kSelectPki, "00 A4 00 00 02 A0 05"},
                    "00 D6 00 03 02 01 02", "67 00"},
        CommandCase{"update without a current file", {kSelectPki}, "00 D6 00 00 01 00", "69 86"},
        CommandCase{"read the serial number", {}, "80 EA 00 00 08", "01 02 03 04 05 06 07 08 90 00"},
        CommandCase{"read the serial number with a wrong length", {}, "80 EA 00 00 04", "67 00"},
        CommandCase{"read the OEM id", {}, "80 FC 02 00 04", "4B 58 33 31 90 00"},
        CommandCase{"read the OEM id with other parameters", {}, "80 FC 00 00 04", "6A 86"},
        CommandCase{"get a challenge", {}, "00 84 00 00 08", ".. .. .. .. .. .. .. .. 90 00"},
        CommandCase{"get a challenge of another length", {}, "00 84 00 00 04", "67 00"},
        CommandCase{"read the public key of an empty slot", {}, "80 E6 2A 01 00", "6A 88"},
        CommandCase{"read a public key of a slot that does not exist", {}, "80 E6 2A 0A 00", "6A 88"},
        CommandCase{"read a public key with another key type", {}, "80 E6 22 01 00", "6A 86"},
        CommandCase{"set up key generation", {}, "00 22 01 B8 04 83 02 03 2A", "90 00"},
        CommandCase{"set up key generation with a bad template", {}, "00 22 01 B8 04 83 02 03 22", "6A 80"},
        CommandCase{"set up key generation for key 10", {}, "00 22 01 B8 04 83 02 0A 2A", "6A 88"},
        CommandCase{"generate without setting up", {}, "00 46 00 00 02 04 00", "69 85"},
        CommandCase{"generate 256 bits", {"00 22 01 B8 04 83 02 01 2A"}, "00 46 00 00 02 01 00", "6A 80"},
        CommandCase{"generate 1152 bits", {"00 22 01 B8 04 83 02 01 2A"}, "00 46 00 00 02 04 80", "6A 80"},
        CommandCase{"set up the private key of an empty slot", {}, "00 22 41 B8 07 80 01 80 83 02 01 22", "6A 88"},
        CommandCase{"set up a private-key operation with a bad template", {},
                    "00 22 41 B8 07 80 01 80 83 02 01 2A", "6A 80"},
        CommandCase{"private-key operation without setting up", {}, "00 2A 86 80 02 00 01", "69 85"},
        CommandCase{"get response with nothing held", {}, "00 C0 00 00 02", "69 85"},
        CommandCase{"get response after another command", {kSelectPki}, "00 C0 00 00 02", "69 85"},
        CommandCase{"WRITE KEY without secure messaging", {}, "80 F4 0B 00 02 00 00", "69 88"},
        CommandCase{"an unknown instruction", {}, "00 FF 00 00 00", "6D 00"},
        CommandCase{"an unknown class", {}, "90 A4 04 00 00", "6E 00"},
        CommandCase{"a known instruction in the wrong class", {}, "80 20 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                    "6E 00"},
        CommandCase{"three bytes", {}, "00 A4 04", "67 00"},
        CommandCase{"a length byte that disagrees with the data", {}, "00 A4 04 00 05 A0 00", "67 00"}),
    [](const ::testing::TestParamInfo<CommandCase>& param_info) { return test_name(param_info.param.what); });

class CardAnswerForms : public VirtualTokenTest {};

TEST_F(CardAnswerForms, DataComeByGetResponseWhenTheCardSaysSo) {
  // With get_response_for_data set, an answer that carries data is held, and only 61 xx, the count
  // of bytes waiting, is returned.
  create_token("t", {}, [](CardImage& image) { image.settings.get_response_for_data = true; });
  auto card = open("t");
  ASSERT_EQ(sw(card->transmit(kSelectPki)), 0x9000);
  // The two held bytes are the file size, which the next two fetches return one byte at a time.
  EXPECT_PRED_FORMAT2(Matches, "61 02", card->transmit("00 A4 00 00 02 A0 01"));
  // Fetched in two parts: the rest is announced by 61 xx.
  EXPECT_PRED_FORMAT2(Matches, "40 61 01", card->transmit("00 C0 00 00 01"));
  // The second fetch empties what was held, so it ends with 90 00 instead of another 61 xx.
  EXPECT_PRED_FORMAT2(Matches, "00 90 00", card->transmit("00 C0 00 00 01"));
  // With nothing left held, GET RESPONSE is refused with 69 85.
  EXPECT_PRED_FORMAT2(Matches, "69 85", card->transmit("00 C0 00 00 01"));
  // A held answer lasts only until the next command.
  EXPECT_PRED_FORMAT2(Matches, "61 08", card->transmit("80 EA 00 00 08"));
  // Selecting without fetching the 8 held serial bytes discards them; the new 61 02 announces only
  // the label file's size.
  EXPECT_PRED_FORMAT2(Matches, "61 02", card->transmit("00 A4 00 00 02 A0 03"));
  // Le 8 asks for more than the two held bytes. The card returns just those two, 00 20, the size
  // of the 32-byte label file, with 90 00.
  EXPECT_PRED_FORMAT2(Matches, "00 20 90 00", card->transmit("00 C0 00 00 08"));
}

TEST_F(CardAnswerForms, SelectCanAnswerFileControlInformationEndingInTheSize) {
  create_token("t", [](TokenSetup& setup) { setup.private_size = 0x1234; },
               [](CardImage& image) { image.settings.select_fci = true; });
  auto card = open("t");
  ASSERT_EQ(sw(card->transmit(kSelectPki)), 0x9000);
  // The length byte 0B counts 82 01 01, 83 02 A0 02 and 80 02 12 34, which is 3 + 4 + 4 = 11
  // bytes. The last item carries the private_size set here, 0x1234.
  EXPECT_PRED_FORMAT2(Matches, "62 0B 82 01 01 83 02 A0 02 80 02 12 34 90 00", card->transmit("00 A4 00 00 02 A0 02"));
}

TEST_F(CardAnswerForms, AnOlderCardOsDoesNotKnowTheOemIdRead) {
  create_token("t", {}, [](CardImage& image) { image.has_oem_id = false; });
  auto card = open("t");
  // Without the OEM id, the read is answered 6D 00, the same as an instruction the card does not
  // know at all.
  EXPECT_PRED_FORMAT2(Matches, "6D 00", card->transmit("80 FC 02 00 04"));
}

TEST_F(CardAnswerForms, KeyIdsBeyondTheConfiguredSlotsDoNotExist) {
  // With two key slots, key id 2 is still accepted for generation set-up, and id 3 gets 6A 88, as
  // id 10 does with the default slots.
  create_token("t", {}, [](CardImage& image) { image.keys.resize(2); });
  auto card = open("t");
  EXPECT_PRED_FORMAT2(Matches, "90 00", card->transmit("00 22 01 B8 04 83 02 02 2A"));
  EXPECT_PRED_FORMAT2(Matches, "6A 88", card->transmit("00 22 01 B8 04 83 02 03 2A"));
}

TEST_F(CardAnswerForms, ResetForgetsTheSelection) {
  create_token("t");
  auto card = open("t");
  card->select_file(kFidLabel);
  // atr() resets the card. Afterwards neither the file nor the application stays selected, so READ
  // BINARY finds no current file and a file select falls outside any application.
  card->atr();
  EXPECT_PRED_FORMAT2(Matches, "69 86", card->transmit("00 B0 00 00 01"));
  EXPECT_PRED_FORMAT2(Matches, "6A 82", card->transmit("00 A4 00 00 02 A0 03"));
}

}  // namespace
}  // namespace vtoken::testing
