// The account store's file: the input is a store found in a home folder of the
// harness's own. Reading it ends with an answer or an exception of the library,
// never a fault. Once the store has written the file itself, every entry it set
// reads back: the account data given and the certificate's bytes.
//   byte 0: how many of the following bytes (at most 32) are the account data
//   the rest: the store file
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmAccountStore.h"
#include "lib/ulm/ulmException.h"

namespace {

// Runs call; FALSE (after freeing it) when it raised a library exception.
template <class F>
bool AccountStoreFuzzRuns(F call) {
  try {
    call();
    return true;
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    FUZZ_CHECK(e->GetMessage() != nullptr);
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t dataLength = fuzz::TakeByte(&data, &size) % 33;
  dataLength = dataLength < size ? dataLength : size;
  std::string account = fuzz::Bytes(data, dataLength) + "<&>\x01";
  std::string file = fuzz::Bytes(data + dataLength, size - dataLength);

  fuzz::Scratch dir;
  dir.Write(".ulm-passwd", file.data(), file.size());
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", dir.Dir().c_str(), 1);
  {
    std::unique_ptr<ulm::Crypto::AccountStore> store(ulm::Crypto::NewAccountStore());
    ulm::StringLib::String found;
    AccountStoreFuzzRuns([&] { store->GetAccount("xbob", nullptr, found); });
    // An entry of the input's own, which every write must keep as it reads.
    Bool hadCarol = FALSE;
    ulm::StringLib::String carol;
    AccountStoreFuzzRuns([&] { hadCarol = store->GetAccount("ycarol", nullptr, carol); });
    AccountStoreFuzzRuns([&] { store->RemoveAccount("xalice"); });
    Bool set = FALSE;
    ulm::StringLib::String value(ulm::StringLib::COPY, account.data(), (int32)account.size());
    AccountStoreFuzzRuns([&] { set = store->SetAccount("xbob", nullptr, value); });
    if (set) {
      // From here on the file is the store's own.
      Bool got = FALSE;
      FUZZ_CHECK(AccountStoreFuzzRuns([&] { got = store->GetAccount("ybob", nullptr, found); }));
      FUZZ_CHECK(got);
      FUZZ_CHECK(std::string(found.GetChars(), (size_t)found.GetLength()) == account);

      static const uint8 kCertificate[] = {'c', 0, '<', 0xff};
      Bool certified = FALSE;
      FUZZ_CHECK(AccountStoreFuzzRuns(
          [&] { certified = store->SetCertificate("c.pem", kCertificate, sizeof kCertificate); }));
      FUZZ_CHECK(certified);
      uint8 *bytes = nullptr;
      int32 length = 0;
      Bool read = FALSE;
      FUZZ_CHECK(
          AccountStoreFuzzRuns([&] { read = store->GetCertificate("c.pem", bytes, length); }));
      FUZZ_CHECK(read && length == (int32)sizeof kCertificate);
      FUZZ_CHECK(std::string(reinterpret_cast<char *>(bytes), (size_t)length) ==
                 std::string(reinterpret_cast<const char *>(kCertificate), sizeof kCertificate));
      delete[] bytes;
      Bool removed = FALSE;
      FUZZ_CHECK(AccountStoreFuzzRuns([&] { removed = store->RemoveAccount("zbob"); }));
      FUZZ_CHECK(removed);
      ulm::StringLib::String carolAfter;
      Bool hasCarol = FALSE;
      FUZZ_CHECK(AccountStoreFuzzRuns(
          [&] { hasCarol = store->GetAccount("ycarol", nullptr, carolAfter); }));
      FUZZ_CHECK(hasCarol == hadCarol);
      FUZZ_CHECK(!hadCarol ||
                 (carol.GetLength() == carolAfter.GetLength() &&
                  memcmp(carol.GetChars(), carolAfter.GetChars(), (size_t)carol.GetLength()) == 0));
    }
  }
  setenv("HOME", oldHome.c_str(), 1);
  fuzz::EndInput();
  return 0;
}
