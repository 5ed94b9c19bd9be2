// The encrypted form of a descriptor: three length-prefixed fields (the facts a
// caller may read without the key, the key safe that holds the descriptor key,
// and the descriptor text encrypted under it), in a file of its own or in a
// sparse extent's embedded area. Every key, key safe and plain text is wiped or
// released on every path.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/descriptorInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// Builds the value byte by byte, so the result does not depend on the host's byte order: 18 00 00
// 00 in hexadecimal reads as 24. Each byte is widened before the shift, which keeps a top byte of
// 0x80 or more out of the sign bit of an int.
uint32 GetLE32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

void PutLE32(uint8 *p, uint32 v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8)(v >> (8 * i));
  }
}

// Takes the descriptor key out of an unsealed safe. On success the caller owns *key and has to
// release it.
DiskLibError GetKeyFromKeySafe(KeySafe *safe, CryptoKey **key) {
  const uint8 *data = NULL;
  uint32 size = 0;
  KeySafeError kerr = KeySafe_GetData(safe, &data, &size);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: KeySafe_GetData failed\n");
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  CryptoError cerr = CryptoKey_Import(reinterpret_cast<const char *>(data), size, NULL, key);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: CryptoKey_Import failed\n");
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  // The descriptor text is encrypted and decrypted directly with this key, so any other type is
  // turned down here.
  if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_SYMMETRIC) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: imported key not symmetric\n");
    CryptoKey_Release(*key);
    *key = NULL;
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  return DISKLIBERR_SUCCESS;
}

} // namespace

// Reads and splits a package; wantText also requires the encrypted text.
DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *aio, uint64 offset, uint64 size,
                                            Bool wantText, EncryptedPackage *pkg) {
  // Checked before the buffer is allocated, because the size may come from the file. It also makes
  // the later cast to uint32 exact.
  if (size > DESCRIPTOR_MAX_ENCRYPTED_SIZE) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max size\n");
    return DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0);
  }
  pkg->bytes.assign((size_t)size, 0);
  struct iovec v = {pkg->bytes.data(), (size_t)size};
  AIOMgrError aerr = AIOMgr_Queue(aio, &v, 1, FALSE, offset, size, NULL, NULL, NULL);
  if (AIOMGR_FAILED(aerr)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // Unpacking copies nothing: the field pointers in pkg point into pkg->bytes and are valid only
  // as long as that buffer is.
  const uint8 *window = pkg->bytes.data();
  uint32 remaining = (uint32)size;
  uint32 length = 0;
  // The fields have no tags and are known by their order alone. The first must be exactly 24 bytes
  // long, which also turns away most files that are not packages.
  if (!UnpackageBytes(&window, &remaining, &pkg->noIOInfo, &length) ||
      length != DESCRIPTOR_NOIO_INFO_SIZE ||
      !UnpackageBytes(&window, &remaining, &pkg->keySafeText, &pkg->keySafeLength)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  // The probe for the kind passes FALSE and does without this field; cipherText and cipherLength
  // are then not set by this call.
  if (wantText && !UnpackageBytes(&window, &remaining, &pkg->cipherText, &pkg->cipherLength)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorOpenEncrypted(DiskDescriptor *desc, uint32 openFlags,
                                     KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                     ExtentNode **nodes, DataKey **dataKey) {
  // Without user keys the safe cannot be opened, so the caller hears that a key is needed before
  // the file is touched.
  if (keyArg == NULL) {
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, desc->fileName, AccessRead, OpenExisting, "Simple");
  if (AIOMGR_FAILED(aerr)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromFile: AIOMgr_Open failed\n");
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  EncryptedPackage pkg;
  DiskLibError err = ReadEncryptedDescriptorFromAIO(aio, desc->areaOffset, desc->areaSize, TRUE,
                                                    &pkg);
  AIOMgr_Close(aio);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  KeySafe *safe = NULL;
  KeySafeError kerr = KeySafe_FromText(reinterpret_cast<const char *>(pkg.keySafeText),
                                       pkg.keySafeLength, &safe);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  // Every unseal failure is reported as a missing key, whatever the reason the safe gave.
  if (KeySafe_Unseal(NULL, safe, keyArg) != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  CryptoKey *key = NULL;
  err = GetKeyFromKeySafe(safe, &key);
  if (DISKLIB_FAILED(err)) {
    KeySafe_Destroy(safe);
    return err;
  }
  CryptoKeyedHash *mac = NULL;
  uint8 *plain = NULL;
  uint32 plainLength = 0;
  CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  // The keyed hash is checked along with the decryption, so altered text or a wrong key shows up
  // as an error and is never parsed.
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoKey_DecryptWithMAC(key, mac, pkg.cipherText, pkg.cipherLength, &plain,
                                    &plainLength);
  }
  // Released before the result is looked at, so that success and failure both let go of the key.
  CryptoKey_Release(key);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_LOG "DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  // The reader walks over the decrypted buffer itself, so parsing has to finish before the buffer
  // is wiped below.
  MemoryLines lines = {reinterpret_cast<const char *>(plain), plainLength, 0};
  const char *reason = NULL;
  err = DescriptorParse(
      desc, [&](std::string *l) { return lines.Next(l); }, &reason);
  Crypto_Wipe(plain, plainLength);
  free(plain);
  if (DISKLIB_FAILED(err)) {
    LogParseFailure(desc, reason);
    KeySafe_Destroy(safe);
    return err;
  }
  // The safe now belongs to desc, where Descriptor_WriteEncrypted needs it to seal the text again.
  // If the next step fails it must not be destroyed here, since Descriptor_Free will do that.
  desc->descKeySafe = safe;
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// Writes a four-byte little-endian length and then the bytes, so a field of 24 bytes takes 28.
void PackageBytes(const void *bytes, uint32 length, GrowBuf *out) {
  uint8 count[4];
  PutLE32(count, length);
  if (!GrowBuf_Append(out, count, 4) || !GrowBuf_Append(out, bytes, length)) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
}

// Takes one field off the front of the window and moves the window past it. On FALSE neither the
// window nor the outputs have changed.
Bool UnpackageBytes(const uint8 **window, uint32 *remaining, const uint8 **bytes, uint32 *length) {
  if (*remaining < 4) {
    return FALSE;
  }
  uint32 count = GetLE32(*window);
  // The first check guarantees that the subtraction cannot wrap, while count + 4 could. With 28
  // bytes left, a count of 24 fits exactly and 25 is refused.
  if (count > *remaining - 4) {
    return FALSE;
  }
  *bytes = *window + 4;
  *length = count;
  *window += 4 + count;
  *remaining -= 4 + count;
  return TRUE;
}

DiskLibError Descriptor_WriteEncrypted(DiskDescriptor *desc) {
  // Without the unlocked safe there is no key to encrypt with, so the descriptor counts as
  // read-only.
  if (desc->descKeySafe == NULL) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  GrowBuf text;
  GrowBuf_Init(&text);
  DiskLibError err = Descriptor_FormatText(desc, &text);
  if (DISKLIB_FAILED(err)) {
    GrowBuf_Destroy(&text);
    return err;
  }
  // The part that stays readable without a key: bytes 0 to 15 hold the adapter type, 16 to 19 the
  // hardware version and 20 to 23 the content id. A short adapter name is padded with zeros; one
  // of 16 or more characters is cut to 16 and has no terminator.
  uint8 noIO[DESCRIPTOR_NOIO_INFO_SIZE] = {};
  char *adapter = DDB_Get(desc->ddb, "adapterType");
  if (adapter == NULL) {
    Log(DSCPTR_LOG "ComposeNoIOInfo: couldn't get adapterType\n");
  } else {
    memcpy(noIO, adapter, strnlen(adapter, 16));
    free(adapter);
  }
  // A version that is absent or does not start with a number is written as 3.
  int hw = 3;
  if (!DDB_GetInt(desc->ddb, "virtualHWVersion", &hw)) {
    Log(DSCPTR_LOG "ComposeNoIOInfo: couldn't get hwVersion\n");
    hw = 3;
  }
  PutLE32(noIO + 16, (uint32)hw);
  PutLE32(noIO + 20, desc->cid);

  CryptoKey *key = NULL;
  err = GetKeyFromKeySafe(desc->descKeySafe, &key);
  uint8 *cipher = NULL;
  uint32 cipherLength = 0;
  if (DISKLIB_SUCCEEDED(err)) {
    CryptoKeyedHash *mac = NULL;
    CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
    if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_EncryptWithMAC(key, mac, static_cast<const uint8 *>(GrowBuf_Get(&text)),
                                      GrowBuf_GetSize(&text), &cipher, &cipherLength);
    }
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log(DSCPTR_LOG "EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
      err = DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
    }
  }
  CryptoKey_Release(key);
  // The plain text is wiped before the error check, so it is also cleared when the key or the
  // encryption failed.
  Crypto_Wipe(GrowBuf_Get(&text), GrowBuf_GetSize(&text));
  GrowBuf_Destroy(&text);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  char *safeText = NULL;
  uint32 safeLength = 0;
  KeySafeError kerr = KeySafe_ToText(desc->descKeySafe, &safeText, &safeLength);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "AssembleEncryptedDescriptor: KeySafe_Export failed\n");
    free(cipher);
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  GrowBuf pkg;
  GrowBuf_Init(&pkg);
  // The order has to match ReadEncryptedDescriptorFromAIO: readable facts, key safe, encrypted
  // text.
  PackageBytes(noIO, sizeof noIO, &pkg);
  PackageBytes(safeText, safeLength, &pkg);
  PackageBytes(cipher, cipherLength, &pkg);
  free(safeText);
  free(cipher);
  err = Descriptor_WriteFile(desc->fileName, desc->areaOffset,
                             desc->areaOffset != 0 ? desc->areaSize : 0, GrowBuf_Get(&pkg),
                             GrowBuf_GetSize(&pkg));
  // A file of its own may have changed length, and areaSize has to follow because the encrypted
  // reader takes it as the number of bytes to read. An embedded area keeps its fixed size.
  if (DISKLIB_SUCCEEDED(err) && desc->areaOffset == 0) {
    desc->areaSize = GrowBuf_GetSize(&pkg);
  }
  GrowBuf_Destroy(&pkg);
  return err;
}
