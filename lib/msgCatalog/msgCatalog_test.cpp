// Catalogue files on disk: where they are looked for, what a file that cannot
// be loaded leaves in place, locales that would lead out of the catalogue
// folder, and files whose entries join the current catalogue.
#include "lib/msgCatalog/msgCatalog.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;

class MsgCatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/msgCatalogXXXXXX"));
    logPath_ = tmp_.Path("msg.log");
    Preference_SetBool(FALSE, "log.timeStamp");
    Preference_SetBool(FALSE, "log.threadName");
    ASSERT_TRUE(Log_Init(strdup(logPath_.c_str()), NULL, "msgtest"));
    Warning_SetLogOnly(TRUE);
    Preference_SetString(tmp_.Dir().c_str(), "libdir");
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    Msg_SetLocale(NULL, NULL);
    Msg_Reset(FALSE);
    Log_Exit();
    EXPECT_TRUE(tmp_.Remove());
  }
  // A catalogue <libdir>/messages/<locale>/test.vmsg with the given lines.
  void WriteCatalog(const std::string &locale, const std::string &lines) {
    std::string folder = tmp_.Path("messages");
    mkdir(folder.c_str(), 0700);
    folder += "/" + locale;
    mkdir(folder.c_str(), 0700);
    WriteFile(folder + "/test.vmsg", lines);
  }
  static std::string Text(const char *literal) {
    char *s = Msg_GetString(literal);
    std::string text = s != nullptr ? s : "(null)";
    free(s);
    return text;
  }
  qtest::TempDir tmp_;
  std::string logPath_;
};

TEST_F(MsgCatalogTest, LoadsReplacesAndMergesCatalogueFiles) {
  WriteCatalog("de", "# test catalogue\n"
                     "msg.test.good = \"Gut %s, %d\"\n"
                     "msg.test.swapped = \"%d %s\"\n"
                     "msg.test.plain = \"Klar|0A\"\n");
  ASSERT_TRUE(Msg_SetLocale("de", "test"));
  EXPECT_STREQ(Msg_GetLocale(), "de");
  char *path = Msg_GetMessageFilePath("de", "test", "vmsg");
  EXPECT_EQ(std::string(path), tmp_.Path("messages/de/test.vmsg"));
  free(path);
  char *good = Msg_Format("@&!*@*@(msg.test.good)Good %s, %d", "x", 3);
  EXPECT_STREQ(good, "Gut x, 3");
  free(good);
  EXPECT_EQ(Text("@&!*@*@(msg.test.plain)Clear"), "Klar\n");
  // The conversions still decide whether a text from a file is used.
  char *swapped = Msg_Format("@&!*@*@(msg.test.swapped)Swapped %s %d", "x", 3);
  EXPECT_STREQ(swapped, "Swapped x 3");
  free(swapped);

  // A catalogue that cannot be loaded leaves the current one in place.
  size_t from = ReadFile(logPath_).size();
  EXPECT_FALSE(Msg_SetLocale("xx", "test"));
  EXPECT_STREQ(Msg_GetLocale(), "de");
  EXPECT_NE(ReadFile(logPath_).substr(from).find("Cannot load message dictionary \"" +
                                                 tmp_.Path("messages/xx/test.vmsg") + "\".\n"),
            std::string::npos);
  EXPECT_FALSE(Msg_Present());
  EXPECT_EQ(Text("@&!*@*@(msg.test.plain)Clear"), "Klar\n");

  // A locale cannot lead out of the catalogue folder.
  EXPECT_EQ(Msg_GetMessageFilePath("../de", "test", "vmsg"), nullptr);
  EXPECT_FALSE(Msg_SetLocale("..", "test"));
  EXPECT_STREQ(Msg_GetLocale(), "de");

  // More entries join the current catalogue.
  std::string extra = tmp_.Path("extra.vmsg");
  WriteFile(extra, "msg.test.added = \"Dazu\"\n");
  EXPECT_TRUE(Msg_LoadMessageFile("de", extra.c_str()));
  EXPECT_FALSE(Msg_LoadMessageFile("de", NULL));
  EXPECT_EQ(Text("@&!*@*@(msg.test.added)Added"), "Dazu");
  EXPECT_EQ(Text("@&!*@*@(msg.test.good)Good %s, %d"), "Gut %s, %d");

  // Without a locale the default texts come back.
  EXPECT_TRUE(Msg_SetLocale(NULL, NULL));
  EXPECT_EQ(Msg_GetLocale(), nullptr);
  EXPECT_EQ(Text("@&!*@*@(msg.test.good)Good %s, %d"), "Good %s, %d");
}

TEST_F(MsgCatalogTest, AFileLoadedWithoutACatalogueBecomesIt) {
  std::string file = tmp_.Path("only.vmsg");
  WriteFile(file, "msg.test.only = \"Nur\"\n");
  EXPECT_TRUE(Msg_LoadMessageFile("fr", file.c_str()));
  EXPECT_STREQ(Msg_GetLocale(), "fr");
  EXPECT_EQ(Text("@&!*@*@(msg.test.only)Only"), "Nur");
  EXPECT_FALSE(Msg_LoadMessageFile("fr", tmp_.Path("missing.vmsg").c_str()));
  EXPECT_EQ(Text("@&!*@*@(msg.test.only)Only"), "Nur");
}

} // namespace
