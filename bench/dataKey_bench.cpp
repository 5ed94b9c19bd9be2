// Sequential 1 MB writes and reads of an encrypted growable disk, against the
// same plain disk (the disk library without the cipher) and against AES-128-CBC
// over the same bytes in 512-byte runs called directly on libcrypto (the cipher
// alone). The disks are QORVEX_DATAKEY_BENCH_MB megabytes (default 1024), made
// by the library in a temporary folder; each write pass fills a fresh disk.
//
// BM_OneLargeRequest reports, as counters, how much the resident size grew while
// one 64 MB write and one 64 MB read of the encrypted disk ran (the peak minus
// the size before, the caller's buffer already touched): the request's own
// buffers, which stay at one write chunk however large the request is.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/benchDisk.h"
#include "lib/crypto/crypto.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/keyLocator/keySafe.h"

namespace {

const uint64 CHUNK = 2048; // sectors: 1 MB

qbench::DiskFolder &TheFolder() {
  static qbench::DiskFolder f("dataKeyBench");
  return f;
}

uint64 Sectors() {
  return qbench::EnvMB("QORVEX_DATAKEY_BENCH_MB", 1024) * 2048;
}

KeySafeUserKeyList *UserKeys() {
  static KeySafeUserKeyList *list = [] {
    CryptoCipher *cipher = nullptr;
    CryptoKey *key = nullptr;
    KeySafeUserKeyList *l = nullptr;
    if (CryptoCipher_FromString("AES-128", &cipher) != 0 || CryptoKey_Generate(cipher, &key) != 0 ||
        KeySafeUserKeyList_Create(&l) != 0 || KeySafeUserKeyList_AddKey(l, key) != 0) {
      abort();
    }
    CryptoKey_Release(key);
    return l;
  }();
  return list;
}

std::string NewDisk(const std::string &name, Bool encrypted, uint64 sectors) {
  TheFolder();
  std::string path = TheFolder().Path(name);
  DiskLib_Unlink(path.c_str(), UserKeys());
  DiskLibCryptoParams crypto = {};
  crypto.encrypt = TRUE;
  crypto.userKeys = UserKeys();
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = sectors;
  p.grainSize = 128;
  p.cryptoParams = encrypted ? &crypto : nullptr;
  if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr))) {
    abort();
  }
  return path;
}

DiskHandle *Open(const std::string &path) {
  DiskHandle *h = nullptr;
  if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), 0, UserKeys(), &h))) {
    abort();
  }
  return h;
}

std::vector<uint8> &Buffer(size_t bytes) {
  static std::vector<uint8> buf;
  if (buf.size() < bytes) {
    buf.assign(bytes, 0);
    for (size_t i = 0; i < buf.size(); i++) {
      buf[i] = (uint8)(i * 131 + 7);
    }
  }
  return buf;
}

// A disk written all over once, for the read passes.
const std::string &WrittenDisk(Bool encrypted) {
  static std::string paths[2];
  std::string &path = paths[encrypted ? 1 : 0];
  if (path.empty()) {
    path = NewDisk(encrypted ? "read-encrypted.qdsk" : "read-plain.qdsk", encrypted, Sectors());
    DiskHandle *h = Open(path);
    std::vector<uint8> &buf = Buffer(CHUNK * 512);
    for (uint64 s = 0; s < Sectors(); s += CHUNK) {
      if (DISKLIB_FAILED(DiskLib_Write(h, s, CHUNK, buf.data(), nullptr, nullptr))) {
        abort();
      }
    }
    DiskLib_Close(h);
  }
  return path;
}

void Pass(benchmark::State &state, Bool encrypted, Bool write) {
  std::vector<uint8> &buf = Buffer(CHUNK * 512);
  uint64 sectors = Sectors();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = write ? NewDisk("write.qdsk", encrypted, sectors) : WrittenDisk(encrypted);
    DiskHandle *h = Open(path);
    state.ResumeTiming();
    for (uint64 s = 0; s < sectors; s += CHUNK) {
      DiskLibError err = write ? DiskLib_Write(h, s, CHUNK, buf.data(), nullptr, nullptr)
                               : DiskLib_Read(h, s, CHUNK, buf.data(), nullptr, nullptr);
      if (DISKLIB_FAILED(err)) {
        state.SkipWithError("disk I/O failed");
        break;
      }
    }
    state.PauseTiming();
    DiskLib_Close(h);
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(sectors * 512));
}

// The cipher alone: every sector one CBC run of 512 bytes under its own IV, as
// the disk encrypts them, straight on libcrypto.
void Cipher(benchmark::State &state, Bool encrypt) {
  static const uint8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8> &buf = Buffer(CHUNK * 512);
  std::vector<uint8> out(buf.size());
  uint64 sectors = Sectors();
  EVP_CIPHER_CTX *ecb = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX *cbc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  EVP_CipherInit_ex(cbc, EVP_aes_128_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(cbc, 0);
  for (auto _ : state) {
    for (uint64 s = 0; s < sectors; s += CHUNK) {
      for (uint64 i = 0; i < CHUNK; i++) {
        uint8 iv[16] = {};
        uint64 n = s + i;
        for (int b = 0; b < 8; b++) {
          iv[b] = (uint8)(n >> (8 * (7 - b)));
        }
        int len = 0;
        EVP_EncryptUpdate(ecb, iv, &len, iv, 16);
        EVP_CipherInit_ex(cbc, nullptr, nullptr, nullptr, iv, -1);
        EVP_CipherUpdate(cbc, out.data() + i * 512, &len, buf.data() + i * 512, 512);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ecb);
  EVP_CIPHER_CTX_free(cbc);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(sectors * 512));
}

// Kilobytes from a line of /proc/self/status.
long StatusKB(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  size_t n = strlen(field);
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, field, n) == 0) {
      kb = atol(line + n + 1);
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return kb;
}

// Starts a new peak of the resident size (Linux 4.0 and later).
void ResetPeak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    fputs("5", f);
    fclose(f);
  }
}

void BM_OneLargeRequest(benchmark::State &state) {
  const uint64 sectors = 64 * 2048;
  std::vector<uint8> &buf = Buffer(sectors * 512);
  std::string path = NewDisk("large.qdsk", TRUE, sectors);
  double writeKB = 0;
  double readKB = 0;
  for (auto _ : state) {
    DiskHandle *h = Open(path);
    ResetPeak();
    long before = StatusKB("VmRSS");
    if (DISKLIB_FAILED(DiskLib_Write(h, 0, sectors, buf.data(), nullptr, nullptr))) {
      state.SkipWithError("write failed");
    }
    writeKB = (double)(StatusKB("VmHWM") - before);
    ResetPeak();
    before = StatusKB("VmRSS");
    if (DISKLIB_FAILED(DiskLib_Read(h, 0, sectors, buf.data(), nullptr, nullptr))) {
      state.SkipWithError("read failed");
    }
    readKB = (double)(StatusKB("VmHWM") - before);
    DiskLib_Close(h);
  }
  state.counters["writeGrowthKB"] = writeKB;
  state.counters["readGrowthKB"] = readKB;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(2 * sectors * 512));
}
BENCHMARK(BM_OneLargeRequest)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EncryptedWrite(benchmark::State &state) {
  Pass(state, TRUE, TRUE);
}
void BM_PlainWrite(benchmark::State &state) {
  Pass(state, FALSE, TRUE);
}
void BM_CipherEncrypt(benchmark::State &state) {
  Cipher(state, TRUE);
}
void BM_EncryptedRead(benchmark::State &state) {
  Pass(state, TRUE, FALSE);
}
void BM_PlainRead(benchmark::State &state) {
  Pass(state, FALSE, FALSE);
}
void BM_CipherDecrypt(benchmark::State &state) {
  Cipher(state, FALSE);
}

BENCHMARK(BM_EncryptedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CipherEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CipherDecrypt)->Unit(benchmark::kMillisecond);

} // namespace
