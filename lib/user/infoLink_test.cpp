/*
 * Checks the links built by InfoLink_GetUrl and the topic walk against literal expected strings.
 * Parameter values and the host setting are process-wide state, so the fixture clears the
 * parameters around each test, and the tests set what they need before asking for a URL. Url turns
 * the C string result into a std::string, which lets unknown topics be compared like known ones.
 */
#include "lib/user/infoLink.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "lib/user/preference.h"
#include "lib/user/preferenceTestInt.h"

namespace {

// Frees the string InfoLink_GetUrl hands over and returns "(null)" in place of NULL.
std::string Url(int topic, Bool withParams) {
  char *url = InfoLink_GetUrl(topic, withParams);
  std::string s = url == nullptr ? "(null)" : url;
  free(url);
  return s;
}

class InfoLink : public testing::Test {
 protected:
  // Values left by an earlier test in the same process would otherwise show up in topic 8's link.
  void SetUp() override { InfoLink_ClearParams(); }
  void TearDown() override { InfoLink_ClearParams(); }
  prefTest::ScopedStore prefs_;
};

} // namespace

TEST_F(InfoLink, KnowsExactlyItsTopics) {
  const std::set<int> topics = {1,   2,   3,   4,   5,  6,   7,  8,   9,   10,  11,
                                12,  13,  127, 17,  18, 19,  50, 128, 26,  27,  28,
                                33,  34,  35,  39,  40, 154, 43, 47,  46,  323, 131,
                                329, 324, 132, 330, 97, 98,  99, 100, 151, 152, 153};
  // The set merges duplicates silently, so this catches a number typed twice above.
  ASSERT_EQ(topics.size(), 44u);
  for (int id = -2; id <= 400; id++) {
    SCOPED_TRACE(id);
    std::string expected = topics.count(id) ? "http://www.qorvex.com/info?id=" + std::to_string(id)
                                            : "(null)";
    EXPECT_EQ(Url(id, FALSE), expected);
    EXPECT_EQ(Url(id, TRUE), expected); // no parameter has a value
  }
  // The walk gives every topic once, in the table's order, each with a name of
  // its own; the Help menu's links are among them.
  ASSERT_EQ(InfoLink_GetTopicCount(), 44);
  std::set<int> walked;
  std::set<std::string> names;
  int id = 0;
  const char *name = nullptr;
  // The walk ends when index 44 returns FALSE.
  for (int i = 0; InfoLink_GetTopic(i, &id, &name); i++) {
    walked.insert(id);
    names.insert(name);
  }
  EXPECT_EQ(walked, topics);
  EXPECT_EQ(names.size(), 44u);
  for (const char *link : {"qorvex", "support", "products", "report"}) {
    EXPECT_EQ(names.count(link), 1u) << link;
  }
  // Index 13 is a row position, not an id: the fourteenth row holds topic 127.
  EXPECT_TRUE(InfoLink_GetTopic(13, &id, &name));
  EXPECT_EQ(id, 127);
  EXPECT_FALSE(InfoLink_GetTopic(-1, &id, &name));
  EXPECT_FALSE(InfoLink_GetTopic(44, &id, &name));
}

TEST_F(InfoLink, TopicEightCarriesTheLogFile) {
  InfoLink_SetParam("logFile", "/tmp/my logs/ui.log");
  EXPECT_EQ(Url(8, TRUE), "http://www.qorvex.com/info?id=8&logFile=%2ftmp%2fmy%20logs%2fui%2elog");
  EXPECT_EQ(Url(8, FALSE), "http://www.qorvex.com/info?id=8");
  // Topic 1 has no parameter bits, so asking for parameters adds nothing.
  EXPECT_EQ(Url(1, TRUE), "http://www.qorvex.com/info?id=1");

  InfoLink_SetParam("coreLocation", "/cores");
  EXPECT_EQ(Url(8, TRUE), "http://www.qorvex.com/info?id=8&logFile=%2ftmp%2fmy%20logs%2fui%2elog"
                          "&coreLocation=%2fcores");

  InfoLink_SetParam("logFile", "b");
  InfoLink_SetParam("noSuchParam", "x");
  EXPECT_EQ(Url(8, TRUE), "http://www.qorvex.com/info?id=8&logFile=b&coreLocation=%2fcores");
  InfoLink_SetParam("coreLocation", nullptr);
  EXPECT_EQ(Url(8, TRUE), "http://www.qorvex.com/info?id=8&logFile=b");
  InfoLink_ClearParams();
  EXPECT_EQ(Url(8, TRUE), "http://www.qorvex.com/info?id=8");
}

TEST_F(InfoLink, LongValuesAreCut) {
  // Each '/' becomes the three bytes "%2f", so 340 whole escapes give 1020.
  InfoLink_SetParam("logFile", std::string(2000, '/').c_str());
  std::string url = Url(8, TRUE);
  std::string value = url.substr(url.find("logFile=") + 8);
  EXPECT_EQ(value.size(), 1020u); // escapes while more than four bytes of 1024 remain
}

TEST_F(InfoLink, HostIsASetting) {
  Preference_SetString("info.example.org", "infoLink.host");
  // 14 is missing from the table; the host setting does not change that.
  EXPECT_EQ(Url(14, FALSE), "(null)");
  EXPECT_EQ(Url(153, FALSE), "http://info.example.org/info?id=153");
}
