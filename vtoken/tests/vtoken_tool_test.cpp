// The vtoken command-line tool, run as a user runs it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

// Exit status of one tool run, and its standard output and error mixed together.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool binary as a child process. The tests read through tokens() what it created, so it
// works on the fixture's token directory.
class VtokenTool : public VirtualTokenTest {
 protected:
  // Runs the tool with `args` (shell words) and `input` on standard input;
  // a run still going after 10 s is ended (status 124).
  ToolRun tool(const std::string& args, const std::string& input = "") {
    // Standard input comes from a file beside the token directory, not inside it, so it is never
    // scanned as a token; each call overwrites it.
    std::string input_file = tokens().path() + "-input";
    qvtest::WriteFile(input_file, input);
    // timeout kills the run 1 s after its 10 s limit. Standard error goes into the output so tests
    // can search the error messages.
    std::string command = "timeout -k 1 10 " + std::string(VTOKEN_TOOL) + " " + args + " <" + input_file + " 2>&1";
    ToolRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    // A run ended by a signal is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  // Hex form of kTestKey: the create test expects a token made with it to hold secret(kTestKey) as
  // its maintenance key.
  const std::string kKeyHex = "404142434445464748494A4B4C4D4E4F";
};

TEST_F(VtokenTool, HelpDescribesEveryCommandAndOption) {
  ToolRun help = tool("help");
  ASSERT_EQ(help.status, 0);
  // Each word must appear in the help text, and a missing word is named in the failure.
  for (const char* word : {"create", "list", "show", "insert", "remove", "set", "fault", "transcript",
                           "--user-pin", "--so-pin", "--key-file", "--root", "--key", "--label", "--user-tries",
                           "--so-tries", "--public-size", "--private-size", "--public-data", "--private-data",
                           "--serial", "--bus", "--removed", "--access", "--busy", "--pso-busy", "--generate-busy",
                           "--get-response", "--select-fci", "--transcript", "--oem-id", "--atr", "--vendor-id",
                           "--product-id", "--key-slots", "--generation-exponent", "--clear", "error:", "short:",
                           "busy:", "reply:", "remove:", "QV_VTOKEN_DIR", "LD_LIBRARY_PATH"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  // --help must print the same text as the help command.
  EXPECT_EQ(tool("--help").out, help.out);
}

TEST_F(VtokenTool, CreateListShowRemoveInsert) {
  // With `--so-pin -` the SO PIN is given on standard input.
  ToolRun created = tool("create demo --user-pin 1234 --so-pin - --key " + kKeyHex +
                         " --label 'Demo token' --user-tries 5 --public-size 1000 --serial 0102030405060708",
                     "so-secret\n");
  ASSERT_EQ(created.status, 0) << created.out;
  CardImage image = tokens().read("demo");
  EXPECT_EQ(image.key_maintain, secret(kTestKey));
  EXPECT_EQ(image.user_pin.max_tries, 5);
  EXPECT_EQ(image.find_file(kFidPublicData)->data.size(), 1000u);
  EXPECT_EQ(image.find_file(kFidPinCounters)->data, hex("0A 0A 05 05"));

  ToolRun list = tool("list");
  EXPECT_EQ(list.status, 0);
  // The first token on an empty bus gets address 2, as next_address returns when no address is in
  // use.
  EXPECT_NE(list.out.find("demo                 inserted  001:002  \"Demo token\""), std::string::npos) << list.out;

  ToolRun show = tool("show demo");
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("serial:       01 02 03 04 05 06 07 08"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("user PIN:     5 of 5 tries left"), std::string::npos) << show.out;
  // show must reveal neither the PIN block nor the key, whether written as spaced or run-together
  // hex.
  for (const std::string& secret : {to_hex(image.user_pin.block.Data(), 4), std::string("40 41 42 43"),
                                    std::string("404142")})
    EXPECT_EQ(show.out.find(secret), std::string::npos) << secret;

  ASSERT_EQ(tool("remove demo").status, 0);
  EXPECT_NE(tool("list").out.find("demo                 removed   -"), std::string::npos);
  // Removing a token that is already removed is a runtime error (status 1), not a usage error
  // (status 2).
  EXPECT_EQ(tool("remove demo").status, 1);
  ASSERT_EQ(tool("insert demo").status, 0);
  // The re-inserted token gets 003, not its old 002: next_address counts the 2 still stored in its
  // removed image and returns 2 + 1.
  EXPECT_NE(tool("list").out.find("inserted  001:003"), std::string::npos);
  // A name already in use cannot be created again, even with other options.
  EXPECT_EQ(tool("create demo --user-pin 1 --so-pin 2 --key " + kKeyHex).status, 1);
}

TEST_F(VtokenTool, TheKeyComesFromAKeyFileTheRootOrTheCommandLine) {
  // The root directory is a sibling of the token directory, so it never shows up as tokens.
  std::string root = tokens().path() + "-root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/conf").c_str(), 0700), 0);
  qvtest::WriteFile(root + "/conf/tsp_kx31.key", "40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f\n");
  ASSERT_EQ(tool("create a --user-pin 1 --so-pin 2 --root " + root).status, 0);
  ASSERT_EQ(tool("create b --user-pin 1 --so-pin 2 --key-file " + root + "/conf/tsp_kx31.key").status, 0);
  ASSERT_EQ(tool("create c --user-pin 1 --so-pin 2 --key=" + kKeyHex).status, 0);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(tokens().read(name).key_maintain, secret(kTestKey)) << name;
  // A key of only four hex digits must be refused with status 1 and a message about its length.
  qvtest::WriteFile(root + "/conf/tsp_kx31.key", "4041\n");
  ToolRun bad = tool("create d --user-pin 1 --so-pin 2 --root " + root);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("32 hex digits"), std::string::npos) << bad.out;
}

TEST_F(VtokenTool, SetFaultAndTranscriptChangeTheToken) {
  // Made as removed, so set and fault below work on the image kept in removed/.
  ASSERT_EQ(tool("create t --removed --user-pin 1 --so-pin 2 --key " + kKeyHex + " --oem-id none --key-slots 3")
                .status,
            0);
  ASSERT_EQ(tool("set t --access strict --transcript on --busy 7 --atr 3B00").status, 0);
  ASSERT_EQ(tool("fault t error:send:6:19 reply:a4:6a82 remove:status busy:hold@f4#2").status, 0);
  CardImage image = tokens().read("t");
  EXPECT_FALSE(image.has_oem_id);
  EXPECT_EQ(image.keys.size(), 3u);
  EXPECT_EQ(image.settings.access, AccessProfile::strict);
  EXPECT_TRUE(image.settings.transcript);
  EXPECT_EQ(image.settings.busy_ms, 7u);
  EXPECT_EQ(image.atr, hex("3B 00"));
  ASSERT_EQ(image.faults.size(), 4u);
  // show prints faults in a normal form: hex in upper case, and a reply count of 1 where none was
  // given.
  EXPECT_NE(tool("show t").out.find("faults:       error:send:6:19 reply:A4:6A82:1 remove:status busy:hold@F4#2"),
            std::string::npos);
  ASSERT_EQ(tool("fault t --clear").status, 0);
  EXPECT_TRUE(tokens().read("t").faults.empty());

  ASSERT_EQ(tool("insert t").status, 0);
  // The transcript file is written directly to check that the transcript command prints it
  // unchanged.
  qvtest::WriteFile(tokens().transcript_path("t"), "> 00 A4\n");
  EXPECT_EQ(tool("transcript t").out, "> 00 A4\n");
  ASSERT_EQ(tool("transcript t --clear").status, 0);
  EXPECT_EQ(tool("transcript t").out, "");
}

// A faulty command line and a part of the message it must print.
struct Misuse {
  const char* args;
  const char* says;
};

// gtest prints parameters through PrintTo, so a failure shows the command line.
void PrintTo(const Misuse& m, std::ostream* out) { *out << "vtoken " << m.args; }

class VtokenToolMisuse : public VtokenTool, public ::testing::WithParamInterface<Misuse> {};

TEST_P(VtokenToolMisuse, IsAUsageError) {
  std::string args = GetParam().args;
  // Only the first "KEY" is replaced by the test key.
  if (size_t at = args.find("KEY"); at != std::string::npos) args.replace(at, 3, kKeyHex);
  ToolRun run = tool(args);
  // Status 2 marks a usage error, as opposed to the status 1 of runtime failures.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find(GetParam().says), std::string::npos) << run.out;
  // A refused command must leave no token behind, inserted or removed.
  EXPECT_TRUE(tokens().list().empty());
}

// Each case is named after its expected message through test_name, so the messages must give
// distinct, valid test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, VtokenToolMisuse,
    ::testing::Values(Misuse{"", "give a command"}, Misuse{"frobnicate", "unknown command"},
                      Misuse{"create t --so-pin 1 --key KEY", "--user-pin and --so-pin"},
                      Misuse{"create t --user-pin 1 --so-pin 2", "exactly one of --key-file"},
                      Misuse{"create t --user-pin 1 --so-pin 2 --key KEY --root /", "exactly one of --key-file, --root"},
                      Misuse{"create ../t --user-pin 1 --so-pin 2 --key KEY", "not a token name"},
                      Misuse{"create t --user-pin 1 --so-pin 2 --key KEY --user-tries 16", "--user-tries"},
                      Misuse{"create t --user-pin 1 --so-pin 2 --key KEY --colour red", "unknown option --colour"},
                      Misuse{"create t --user-pin 1 --so-pin 2 --key KEY --serial 0102", "--serial"},
                      Misuse{"create t --user-pin 1 --so-pin 2 --key KEY --access lax", "--access"},
                      Misuse{"create t --user-pin", "--user-pin needs a value"},
                      Misuse{"fault t error:usb:6", "unknown USB stage"},
                      Misuse{"fault t remove:atr@D6#1", "send, status or response stage"},
                      Misuse{"fault t", "give faults to arm, or --clear"},
                      Misuse{"set t", "at least one option"}),
    [](const ::testing::TestParamInfo<Misuse>& param_info) { return test_name(param_info.param.says); });

}  // namespace
}  // namespace vtoken::testing
