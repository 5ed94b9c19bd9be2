// Throughput of the crypto layer against libcrypto called directly, and of the
// encrypted data file against plain FileIO and against the cipher and MAC it
// needs (the floor), in one binary so one run gives the ratios.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/encFile/encFile.h"
#include "lib/file/fileIO.h"
#include "lib/testing/tempDir.h"

namespace {

// Runs the same work through the project's crypto layer and through libcrypto, then moves a 64 MB
// file through EncFile with and without a key. The memory benchmarks share one static buffer, and
// the ciphers share one set of key bytes. FileRun drives all the file benchmarks, the key and two
// flags choosing the case, while CipherMacFloor does only the cipher and MAC work in memory. Every
// rate is in plaintext bytes, so the results can be divided by one another.
const size_t kBufferSize = 64 << 20;
const size_t kFileSize = 64 << 20;
const size_t kPiece = 64 << 10;

// The CBC benchmarks encrypt this buffer in place, so its contents change from round to round; the
// benchmarks here rely on its size and not on particular bytes.
std::vector<uint8> &Buffer() {
  static std::vector<uint8> buf(kBufferSize, 0x5a);
  return buf;
}

const uint8 kKeyBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The key is made on the first call and kept for the life of the process, so later calls cost only
// the static's check.
CryptoKey *Key() {
  static CryptoKey *key = [] {
    CryptoCipher *cipher;
    CryptoKey *k = nullptr;
    CryptoCipher_FromString("AES-128", &cipher);
    CryptoKey_Create(cipher, kKeyBytes, 16, &k);
    return k;
  }();
  return key;
}

void BM_AesCbc_Ours(benchmark::State &state) {
  std::vector<uint8> &buf = Buffer();
  for (auto _ : state) {
    // Declared inside the loop so that each round starts from the same IV, even if the call writes
    // to it.
    uint8 iv[16] = {0};
    CryptoKey_CBCEncrypt(Key(), iv, 16, buf.data(), buf.data(), (uint32)buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_AesCbc_Ours)->Unit(benchmark::kMillisecond);

void BM_AesCbc_Evp(benchmark::State &state) {
  std::vector<uint8> &buf = Buffer();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    uint8 iv[16] = {0};
    int outLen;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKeyBytes, iv);
    // Set after the init call, which prepares the context. The buffer is a multiple of 16 bytes,
    // so without padding the update call produces all the output, exactly as long as the input,
    // and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, buf.data(), &outLen, buf.data(), (int)buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_AesCbc_Evp)->Unit(benchmark::kMillisecond);

void BM_Sha1_Ours(benchmark::State &state) {
  std::vector<uint8> &buf = Buffer();
  CryptoHash *sha1;
  CryptoHash_FromString("SHA-1", &sha1);
  uint8 digest[20];
  for (auto _ : state) {
    CryptoHash_Compute(sha1, buf.data(), (uint32)buf.size(), digest, 20);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha1_Ours)->Unit(benchmark::kMillisecond);

// Hashes through the separate init, update and final calls, to set beside the one-call form above.
// The context is initialized anew each round because a finished one can't take more data.
void BM_Sha1_ThreeStep(benchmark::State &state) {
  std::vector<uint8> &buf = Buffer();
  uint8 digest[20];
  for (auto _ : state) {
    SHA1Context ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, buf.data(), buf.size());
    SHA1_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha1_ThreeStep)->Unit(benchmark::kMillisecond);

void BM_Sha1_Evp(benchmark::State &state) {
  std::vector<uint8> &buf = Buffer();
  uint8 digest[20];
  unsigned int size;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), digest, &size, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha1_Evp)->Unit(benchmark::kMillisecond);

// A writable array, since mkdtemp replaces the X's in place. RemoveBenchDir then finds the real
// name here at exit.
char benchDir[] = "/tmp/cryptoBenchXXXXXX";

void RemoveBenchDir() {
  qtest::RemoveTree(benchDir);
}

std::string TempPath(const char *name) {
  // The static's initializer runs once, so the folder is made and its removal registered on the
  // first call only.
  static bool made = [] {
    bool ok = mkdtemp(benchDir) != nullptr;
    atexit(RemoveBenchDir);
    return ok;
  }();
  (void)made;
  return std::string(benchDir) + "/" + name;
}

// Sequential writes of the whole file in 64 KB pieces, then sequential reads.
// A write makes a new file each time, unless rewrite is set: then it writes over
// the whole of an existing file, whose pages the host already holds.
void FileRun(benchmark::State &state, CryptoKey *key, Bool write, Bool rewrite = FALSE) {
  std::string path = TempPath(key != nullptr ? "enc" : "plain");
  std::vector<uint8> piece(kPiece, 0x33);
  // Reads and rewrites need a complete file before the clock starts: 1,024 pieces of 64 KB. A
  // plain write skips this and creates its file in each round.
  if (!write || rewrite) {
    unlink(path.c_str());
    EncFile *f;
    EncFile_Open(&f, path.c_str(), AccessWrite, OpenOrCreate, key);
    for (size_t done = 0; done < kFileSize; done += kPiece) {
      EncFile_Write(f, piece.data(), kPiece, nullptr);
    }
    EncFile_Close(f);
  }
  for (auto _ : state) {
    if (write && !rewrite) {
      // Removing the last round's file (dropping its pages) is not part of the write.
      state.PauseTiming();
      unlink(path.c_str());
      state.ResumeTiming();
    }
    EncFile *f;
    // OpenOrCreate serves both write cases: after the unlink above it makes a new file, and in a
    // rewrite it finds the existing one. Reads insist on a file that is already there.
    EncFile_Open(&f, path.c_str(), write ? (uint32)AccessWrite : 0u,
                 write ? OpenOrCreate : OpenExisting, key);
    for (size_t done = 0; done < kFileSize; done += kPiece) {
      if (write) {
        EncFile_Write(f, piece.data(), kPiece, nullptr);
      } else {
        EncFile_Read(f, piece.data(), kPiece, nullptr);
      }
    }
    // Closing is inside the timed part, so work done at close counts towards the rate.
    EncFile_Close(f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);
}

// The floor of the encrypted data file, through libcrypto directly with
// contexts made once: per 4096-byte block, AES-128-CBC over its 4064 data bytes
// and HMAC-SHA-1 over the block number and the data and IV, as openssl speed
// -bytes 4096 measures the two. Bytes are counted as plaintext, as the file's are.
void CipherMacFloor(benchmark::State &state, bool encrypt) {
  const size_t D = 4064;
  // Division rounds down: 67,108,864 / 4064 gives 16,513 blocks, or 67,108,832 bytes. The rate at
  // the end uses that product, not kFileSize.
  const size_t blocks = kFileSize / D;
  std::vector<uint8> plain(D, 0x33);
  std::vector<uint8> block(4096, 0);
  EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
  // The cipher and key are set once here. Each block holds 4064 data bytes, which is 254 cipher
  // blocks, then the 16-byte IV at offset D; the last 16 bytes are not used.
  EVP_CipherInit_ex(cipher, EVP_aes_128_cbc(), nullptr, kKeyBytes, block.data() + D,
                    encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last 16 bytes for a final call. Off, each
  // update handles all D bytes.
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *macCtx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  // HMAC needs its digest named before the first init. The size of 0 makes libcrypto measure the
  // string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(macCtx, params);
  for (auto _ : state) {
    for (uint64 k = 1; k <= blocks; k++) {
      int outLen = 0;
      size_t macLen = 0;
      uint8 tag[EVP_MAX_MD_SIZE];
      // Writing encrypts first, because the MAC covers the ciphertext. Reading reverses the order,
      // computing the MAC over the block before decrypting it.
      if (encrypt) {
        // Null cipher and key keep those already set, and -1 keeps the direction, so only the IV
        // is loaded again and the key schedule isn't repeated.
        EVP_CipherInit_ex(cipher, nullptr, nullptr, nullptr, block.data() + D, -1);
        EVP_CipherUpdate(cipher, block.data(), &outLen, plain.data(), (int)D);
      }
      EVP_MAC_init(macCtx, kKeyBytes, 16, nullptr);
      EVP_MAC_update(macCtx, reinterpret_cast<const uint8 *>(&k), 8);
      // Covers the data and the IV behind it, 4080 bytes in one call because they are adjacent.
      EVP_MAC_update(macCtx, block.data(), D + 16);
      EVP_MAC_final(macCtx, tag, &macLen, sizeof tag);
      if (!encrypt) {
        EVP_CipherInit_ex(cipher, nullptr, nullptr, nullptr, block.data() + D, -1);
        EVP_CipherUpdate(cipher, plain.data(), &outLen, block.data(), (int)D);
      }
      benchmark::DoNotOptimize(tag);
    }
  }
  EVP_MAC_CTX_free(macCtx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(cipher);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(blocks * D));
}

void BM_CipherMacFloorWrite(benchmark::State &state) {
  CipherMacFloor(state, true);
}
BENCHMARK(BM_CipherMacFloorWrite)->Unit(benchmark::kMillisecond);

void BM_CipherMacFloorRead(benchmark::State &state) {
  CipherMacFloor(state, false);
}
BENCHMARK(BM_CipherMacFloorRead)->Unit(benchmark::kMillisecond);

void BM_EncFileWrite(benchmark::State &state) {
  FileRun(state, Key(), TRUE);
}
BENCHMARK(BM_EncFileWrite)->Unit(benchmark::kMillisecond);

void BM_PlainFileIOWrite(benchmark::State &state) {
  FileRun(state, nullptr, TRUE);
}
BENCHMARK(BM_PlainFileIOWrite)->Unit(benchmark::kMillisecond);

// The file stays in place between rounds, so the gap between this and BM_EncFileWrite is the cost
// of starting from a new file.
void BM_EncFileRewrite(benchmark::State &state) {
  FileRun(state, Key(), TRUE, TRUE);
}
BENCHMARK(BM_EncFileRewrite)->Unit(benchmark::kMillisecond);

void BM_PlainFileIORewrite(benchmark::State &state) {
  FileRun(state, nullptr, TRUE, TRUE);
}
BENCHMARK(BM_PlainFileIORewrite)->Unit(benchmark::kMillisecond);

// Compare with BM_CipherMacFloorRead for the cost above the cipher and MAC, and with
// BM_PlainFileIORead for the cost of encryption as a whole.
void BM_EncFileRead(benchmark::State &state) {
  FileRun(state, Key(), FALSE);
}
BENCHMARK(BM_EncFileRead)->Unit(benchmark::kMillisecond);

void BM_PlainFileIORead(benchmark::State &state) {
  FileRun(state, nullptr, FALSE);
}
BENCHMARK(BM_PlainFileIORead)->Unit(benchmark::kMillisecond);

} // namespace
