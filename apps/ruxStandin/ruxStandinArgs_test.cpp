// The stand-in's command line: the pipe argument split into socket and VM id,
// and refused where a part could not be used safely (a socket path that does
// not fit, an id that would reach elsewhere in the database); the controls and
// their bounded numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/ruxStandin/ruxStandinArgs.h"

namespace {

// Runs the parser over tables of rows, each with an input, the expected verdict and, where it is
// accepted, the values to find. The first test calls the pipe splitter directly and also checks
// that a refusal leaves both outputs as they were. The second goes through the whole command line,
// with a callback per accepted row to inspect the filled struct, and wants a message for every
// refusal.
TEST(RuxStandinArgs, SplitsThePipeArgument) {
  // Linux gives sun_path 108 bytes, so 107 characters and the NUL just fit, and one more "s" is
  // refused. The table keeps a pointer into this string, so it must outlive the loop.
  const std::string longest(107, 's');
  struct Case {
    std::string arg;
    bool ok;
    const char *sock;
    const char *id;
  };
  // The row with a NUL in its path passes the length 18, because a string built from the literal
  // alone would stop at that NUL.
  const Case cases[] = {
      {"pipe=/tmp/q/rux0123456789abcdef;vm=0123456789abcdef", true, "/tmp/q/rux0123456789abcdef",
       "0123456789abcdef"},
      // The last separator splits: a socket folder may hold the words.
      {"pipe=/tmp/a;vm=b/ruxC;vm=C", true, "/tmp/a;vm=b/ruxC", "C"},
      {"pipe=" + longest + ";vm=1", true, longest.c_str(), "1"},
      {"pipe=" + longest + "s;vm=1", false, nullptr, nullptr}, // no room for the NUL
      {"pipe=;vm=1", false, nullptr, nullptr},
      {"pipe=/tmp/s;vm=", false, nullptr, nullptr},
      {"pipe=/tmp/s;vm=../../x", false, nullptr, nullptr},
      {"pipe=/tmp/s;vm=ab/", false, nullptr, nullptr},
      {"pipe=/tmp/s;vm=" + std::string(65, 'a'), false, nullptr, nullptr},
      {"pipe=/tmp/s;vm=" + std::string(64, 'a'), true, "/tmp/s", nullptr},
      {std::string("pipe=/tmp/s\0x;vm=1", 18), false, nullptr, nullptr},
      {"pipe=/tmp/s", false, nullptr, nullptr},
      {"socket=/tmp/s;vm=1", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    std::string sock = "untouched";
    std::string id = "untouched";
    ASSERT_EQ(RuxStandinArgs_ParsePipe(c.arg, &sock, &id), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sock, "untouched");
      EXPECT_EQ(id, "untouched");
      // Refused rows hold a null sock, which must not reach the string comparison below.
      continue;
    }
    EXPECT_EQ(sock, c.sock);
    // A null id in an accepted row means it is not compared, as with the one of 64 letters.
    if (c.id != nullptr) {
      EXPECT_EQ(id, c.id);
    }
  }
}

TEST(RuxStandinArgs, ReadsTheControlsBeforeTheMark) {
  struct Case {
    const char *name;
    std::vector<const char *> argv; // after the program
    bool ok;
    // Null in the refused rows, where it is not called.
    std::function<void(const RuxStandinArgs &)> check;
  };
  const char *pipe = "pipe=/tmp/s;vm=ab12";
  const Case cases[] = {
      {"no controls",
       {"-@", pipe, "/vm/a.rux"},
       true,
       [](const RuxStandinArgs &a) {
         EXPECT_EQ(a.sockPath, "/tmp/s");
         EXPECT_EQ(a.vmId, "ab12");
         EXPECT_EQ(a.cfgPath, "/vm/a.rux");
         EXPECT_FALSE(a.exitBeforeListen || a.neverListen || a.listenInChild || a.dropAfterMount ||
                      a.failPowerOn);
         EXPECT_EQ(a.delayMs, 0);
         EXPECT_TRUE(a.others.empty());
       }},
      {"every control",
       {"--exit-before-listen", "--never-listen", "--listen-in-child", "--drop-after-mount",
        "--fail-power-on=errorText:No room: at all", "--delay=250", "--listen-after=600000",
        "--later", "-@", pipe, "/vm/a.rux", "ignored"},
       true,
       [](const RuxStandinArgs &a) {
         EXPECT_TRUE(a.exitBeforeListen && a.neverListen && a.listenInChild && a.dropAfterMount);
         EXPECT_TRUE(a.failPowerOn);
         EXPECT_EQ(a.failId, "errorText");
         EXPECT_EQ(a.failText, "No room: at all");
         EXPECT_EQ(a.delayMs, 250);
         // 600000 is the limit itself and passes, while the row with 600001 is refused.
         EXPECT_EQ(a.listenAfterMs, 600000);
         // The unknown control is kept, but "ignored", which follows the configuration path, is
         // not.
         EXPECT_EQ(a.others, std::vector<std::string>{"--later"});
       }},
      {"a failure without a text",
       {"--fail-power-on=-7", "-@", pipe, "c"},
       true,
       [](const RuxStandinArgs &a) {
         EXPECT_EQ(a.failId, "-7");
         EXPECT_EQ(a.failText, "");
       }},
      {"no mark", {pipe, "/vm/a.rux"}, false, nullptr},
      {"no configuration", {"-@", pipe}, false, nullptr},
      {"an empty configuration", {"-@", pipe, ""}, false, nullptr},
      {"a bad pipe argument", {"-@", "pipe=/tmp/s;vm=a/b", "c"}, false, nullptr},
      {"a delay too long", {"--delay=600001", "-@", pipe, "c"}, false, nullptr},
      {"a negative delay", {"--delay=-1", "-@", pipe, "c"}, false, nullptr},
      {"a delay with a tail", {"--delay=10ms", "-@", pipe, "c"}, false, nullptr},
      {"an empty delay", {"--listen-after=", "-@", pipe, "c"}, false, nullptr},
      {"a huge delay", {"--delay=99999999999999999999", "-@", pipe, "c"}, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The parser starts at index 1, so without a name here the first control would be skipped.
    std::vector<const char *> argv = {"qorvex-rux-standin"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    RuxStandinArgs args;
    std::string err;
    // A wrong verdict ends the test here, so check sees only a struct from a successful parse.
    ASSERT_EQ(RuxStandinArgs_Parse((int)argv.size(), argv.data(), &args, &err), c.ok) << err;
    if (c.ok) {
      c.check(args);
    } else {
      // Only the presence of a message is checked, not its wording.
      EXPECT_FALSE(err.empty());
    }
  }
}

} // namespace
