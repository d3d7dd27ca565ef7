// The text form of faults, as the command-line tool takes them and `show`
// prints them: every form reads back as itself, and malformed ones are refused
// with their reason.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vtoken/fault.h"

namespace vtoken {
namespace {

// Each form is parsed, described and parsed again. The description must equal the expected
// canonical text and must read back as an equal Fault. The canonical text puts hex in upper case
// and spells out the count :1 where the input left it out, so reply:a4:6a82 becomes
// reply:A4:6A82:1.
TEST(FaultText, EveryFormReadsBackAsItself) {
  const struct Case {
    const char* text;
    const char* described;  // nullptr: the text itself
  } cases[] = {
      {"error:send:6:19", nullptr},
      {"error:any:5", "error:any:5:1"},
      {"short:status:0:always", nullptr},
      {"busy:40:2", nullptr},
      {"busy:forever", "busy:forever:1"},
      {"busy:hold", nullptr},
      {"reply:a4:6a82", "reply:A4:6A82:1"},
      {"reply:*:9000:always", nullptr},
      {"remove:status", nullptr},
      {"remove:send@D6#3", nullptr},
      {"remove:status@d6#1", "remove:status@D6#1"},
      {"error:send:5@D6#2", "error:send:5:1@D6#2"},
      {"error:response:6:3@F4#1", nullptr},
      {"busy:hold@D6#4", nullptr},
      {"busy:100@46#1", "busy:100:1@46#1"},
      {"reply:d6:6f00@D6#3", "reply:D6:6F00:1@D6#3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Fault fault = parse_fault(c.text);
    const std::string described = describe(fault);
    EXPECT_EQ(described, c.described != nullptr ? c.described : c.text);
    EXPECT_EQ(parse_fault(described), fault);
  }
  // The part after @ names the instruction and the command number that trigger the fault: @D6#3
  // gives trigger_ins 0xD6 and trigger_writes 3.
  const Fault triggered = parse_fault("remove:send@D6#3");
  EXPECT_EQ(triggered.trigger_ins, 0xD6);
  EXPECT_EQ(triggered.trigger_writes, 3u);
  EXPECT_FALSE(parse_fault("remove:send").has_trigger());
  // holds() is true for busy:hold only while it has no trigger; the same form with @D6#1 does not
  // hold.
  EXPECT_TRUE(parse_fault("busy:hold").holds());
  EXPECT_FALSE(parse_fault("busy:hold@D6#1").holds());
}

TEST(FaultText, MalformedFormsAreRefusedWithTheirReason) {
  const struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"error:usb:6", "unknown USB stage"},
      {"busy:hold:2", "takes no count"},
      {"short:send:3@D6#1", "error, remove, busy and reply"},
      {"remove:atr@D6#1", "send, status or response stage"},
      {"error:any:5@D6#1", "send, status or response stage"},
      {"remove:send@D6", "INS#K"},
      {"remove:send@D6#0", "bad command number"},
      {"remove:send@D6#", "bad command number"},
      {"remove:send@1D6#2", "bad INS"},
      {"remove:send@#2", "bad INS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every form must throw std::invalid_argument with a message that contains the listed phrase.
    // Any other exception type escapes this try and fails the test.
    try {
      parse_fault(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vtoken
