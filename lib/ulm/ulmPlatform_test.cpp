/*
 * Checks the platform services against the real system, so the library tests need zlib installed
 * as "libz.so". Exceptions are thrown as pointers, which the tests wrap in Caught before looking
 * at their fields; a call that should have raised but returns runs into ADD_FAILURE. The calls
 * that end the process run as death tests, in a child process, so the test program itself lives
 * on.
 */
#include "lib/ulm/ulmPlatform.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

#include "lib/ulm/ulmTestInt.h"

namespace {

using ulm::StringLib::String;

TEST(UlmDynamicLibrary, LoadsByBaseNameAndFindsSymbols) {
  std::unique_ptr<ulm::DLoadLib::DynamicLibrary> z(ulm::DLoadLib::LoadLibrary("libz"));
  typedef const char *(*VersionFunc)();
  auto version = reinterpret_cast<VersionFunc>(z->GetSymbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version()[0], '1');
  // A second load is a new object for the same library, which stays loaded
  // after both are gone.
  std::unique_ptr<ulm::DLoadLib::DynamicLibrary> again(ulm::DLoadLib::LoadLibrary("libz"));
  EXPECT_NE(again.get(), z.get());
  EXPECT_EQ(again->GetSymbol("zlibVersion"), (void *)version);
  // Deleting both objects must leave the library mapped, or the call through version below would
  // jump into code that is gone.
  z.reset();
  again.reset();
  EXPECT_EQ(version()[0], '1');

  std::unique_ptr<ulm::DLoadLib::DynamicLibrary> lib(ulm::DLoadLib::LoadLibrary("libz"));
  try {
    lib->GetSymbol("noSuchSymbolHere");
    ADD_FAILURE() << "no exception";
  } catch (ulm::DLoadLib::SymbolNotFoundException *thrown) {
    ulm::Caught<ulm::DLoadLib::SymbolNotFoundException> e(thrown);
    EXPECT_STREQ(e->GetLibraryName().GetChars(), "libz");
    EXPECT_STREQ(e->GetSymbolName().GetChars(), "noSuchSymbolHere");
    EXPECT_NE(strstr(e->GetMessage(), "noSuchSymbolHere"), nullptr) << e->GetMessage();
  }
}

TEST(UlmDynamicLibrary, AMissingLibraryRaises) {
  try {
    ulm::DLoadLib::LoadLibrary("libnoSuchLibraryAtAll");
    ADD_FAILURE() << "no exception";
  } catch (ulm::DLoadLib::SymbolNotFoundException *thrown) {
    // This handler has to stand before the one for the base class, which would otherwise catch a
    // SymbolNotFoundException as well and hide the difference.
    ulm::Caught<ulm::DLoadLib::SymbolNotFoundException> e(thrown);
    ADD_FAILURE() << "a library, not a symbol, is missing";
  } catch (ulm::DLoadLib::DynamicLibraryException *thrown) {
    ulm::Caught<ulm::DLoadLib::DynamicLibraryException> e(thrown);
    EXPECT_STREQ(e->GetLibraryName().GetChars(), "libnoSuchLibraryAtAll");
    EXPECT_NE(strstr(e->GetMessage(), "libnoSuchLibraryAtAll.so"), nullptr) << e->GetMessage();
  }
}

TEST(UlmUuidText, ThirtySixCharactersWithFourDashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    String text;
    ulm::NewUuidText(text);
    ASSERT_EQ(text.GetLength(), 36);
    ASSERT_TRUE(text.IsOwned());
    std::string s(text.GetChars(), 36);
    for (int pos = 1; pos <= 36; pos++) {
      // Positions count from 1: groups of 8, 4, 4 and 4 characters put the dashes at 9, 14, 19 and
      // 24, and the last 12 characters have none.
      bool dash = pos == 9 || pos == 14 || pos == 19 || pos == 24;
      char c = s[pos - 1];
      ASSERT_EQ(c == '-', dash) << s << " at " << pos;
      if (!dash) {
        // Small values are padded with blanks instead of zeros, so a blank may stand where a digit
        // would.
        ASSERT_TRUE(c == ' ' || isxdigit((unsigned char)c)) << s;
      }
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 2000u) << "calls in the same microsecond differ too";
}

TEST(UlmPlatform, SessionDirectoryAndErrorTexts) {
  String dir;
  ulm::GetSessionDirectory(dir);
  EXPECT_STREQ(dir.GetChars(), "/var/tmp/session");
  EXPECT_FALSE(dir.IsOwned());
  String text;
  ulm::SystemErrorText(EACCES, text);
  EXPECT_STREQ(text.GetChars(), strerror(EACCES));
  EXPECT_TRUE(text.IsOwned());
  EXPECT_EQ(ulm::CaptureTrace(), nullptr);
}

TEST(UlmPlatformDeathTest, EndsOfTheProcess) {
  EXPECT_EXIT(ulm::Abort(), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(ulm::ExitNow(7), testing::ExitedWithCode(7), "");
}

} // namespace
