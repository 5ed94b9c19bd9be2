// The random source: one is installed at a time, and the default draws from the
// kernel. A failed fill never leaves partial bytes behind.
#include <atomic>

#include "lib/crypto/crypto.h"
#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/user/log.h"

namespace {

CryptoError DefaultRandomBytes(CryptoRandomSource *source, uint8 *buffer, uint32 size) {
  return Default_GetRandomBytes(source, buffer, size);
}

CryptoRandomSource defaultRandomSource = {DefaultRandomBytes, DefaultRandomBytes, nullptr};
std::atomic<CryptoRandomSource *> installedRandomSource{&defaultRandomSource};

} // namespace

typedef CryptoError (*CryptoRandomGetter)(CryptoRandomSource *source, uint8 *buffer, uint32 size);

// Fills buffer through one of the installed source's functions; a failed
// source leaves no partial bytes behind.
static CryptoError CryptoRandomFill(CryptoRandomGetter CryptoRandomSource::*getter, uint8 *buffer,
                                    uint32 size) {
  CryptoRandomSource *source = installedRandomSource.load();
  CryptoError err = (source->*getter)(source, buffer, size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Wipe(buffer, size);
  }
  return err;
}

CryptoError CryptoRandom_GetBytes(uint8 *buffer, uint32 size) {
  return CryptoRandomFill(&CryptoRandomSource::getBytes, buffer, size);
}

CryptoError CryptoRandom_GetBytes2(uint8 *buffer, uint32 size) {
  return CryptoRandomFill(&CryptoRandomSource::getBytes2, buffer, size);
}

CryptoRandomSource *CryptoRandom_SetSource(CryptoRandomSource *source) {
  installedRandomSource.store(source != nullptr ? source : &defaultRandomSource);
  return installedRandomSource.load();
}

CryptoRandomSource *CryptoRandom_GetSource(void) {
  CryptoRandomSource *source = installedRandomSource.load();
  return source == &defaultRandomSource ? nullptr : source;
}

void CryptoRandom_DestroySource(CryptoRandomSource *source) {
  if (source == nullptr || source->destroy == nullptr) {
    NOT_REACHED();
  }
  source->destroy(source);
}

CryptoError Default_GetRandomBytes(CryptoRandomSource *, uint8 *buffer, uint32 size) {
  if (!Random_Crypto(size, buffer)) {
    Log("Default_GetRandomBytes: could not obtain random bytes\n");
    return CRYPTO_ERROR_RANDOM_DEVICE;
  }
  return CRYPTO_ERROR_SUCCESS;
}
