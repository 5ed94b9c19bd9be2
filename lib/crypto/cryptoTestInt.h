// Keys for the tests of the crypto library and the modules above it, and a
// watch over freed memory for secrets that were not wiped first.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime calls these hooks for every allocation and release; the
// release hook runs while the block still holds its contents.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const void *, size_t),
                                                         void (*freeHook)(const void *));
extern "C" size_t __sanitizer_get_allocated_size(const void *p);
extern "C" void __sanitizer_print_stack_trace();
#define CRYPTO_TEST_CAN_WATCH_FREES 1
#else
#define CRYPTO_TEST_CAN_WATCH_FREES 0
#endif

namespace cryptoTest {

// A fresh random AES-128 key; the caller releases it.
inline CryptoKey *NewKey() {
  CryptoCipher *cipher;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0u);
  return key;
}

// Counts the blocks freed while it is armed that still hold one of its
// patterns. The hook allocates nothing; the patterns live in fixed buffers.
class FreedSecretWatch {
 public:
  static constexpr int kMaxPatterns = 6;
  static constexpr size_t kMaxPatternSize = 64;

  static bool Available() { return CRYPTO_TEST_CAN_WATCH_FREES != 0; }

  // Watches for these byte strings (at most kMaxPatterns, each at most
  // kMaxPatternSize bytes) until Disarm. Pass a named vector: a temporary one
  // is freed after arming and counts as a hit.
  static void Arm(const std::vector<std::string> &patterns) {
#if CRYPTO_TEST_CAN_WATCH_FREES
    static bool installed = false;
    if (!installed) {
      installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    }
#endif
    State &s = TheState();
    s.count = 0;
    for (const std::string &p : patterns) {
      if (s.count < kMaxPatterns && !p.empty() && p.size() <= kMaxPatternSize) {
        memcpy(s.bytes[s.count], p.data(), p.size());
        s.sizes[s.count] = p.size();
        s.count++;
      }
    }
    s.hits = 0;
    s.armed = true;
  }
  // Stops watching; returns how many freed blocks held a pattern.
  static int Disarm() {
    State &s = TheState();
    s.armed = false;
    return s.hits;
  }

 private:
  struct State {
    std::atomic<bool> armed{false};
    std::atomic<int> hits{0};
    int count = 0;
    char bytes[kMaxPatterns][kMaxPatternSize];
    size_t sizes[kMaxPatterns];
  };
  static State &TheState() {
    static State state;
    return state;
  }
  static void OnMalloc(const void *, size_t) {} // the runtime wants both hooks
  static void OnFree(const void *p) {
#if CRYPTO_TEST_CAN_WATCH_FREES
    State &s = TheState();
    if (!s.armed || p == nullptr) {
      return;
    }
    size_t size = __sanitizer_get_allocated_size(p);
    for (int i = 0; i < s.count; i++) {
      if (memmem(p, size, s.bytes[i], s.sizes[i]) != nullptr) {
        s.hits++;
        __sanitizer_print_stack_trace(); // where the unwiped block was freed
        return;
      }
    }
#else
    (void)p;
#endif
  }
};

} // namespace cryptoTest
