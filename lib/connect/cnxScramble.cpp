// The scrambled password form of XPAS: the password padded with zero bytes to a
// multiple of three, each byte XORed with a key byte plus 128, then Base64 (so
// never an "="). It keeps the password off the wire in plain letters and
// nothing more: it is an encoding, not protection. The key must be the daemon's;
// it is the setting "cnx.xpasKey". Every intermediate buffer is zeroed.
#include <cstdlib>
#include <cstring>

#include "lib/connect/cnxInt.h"
#include "lib/misc/base64.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"

#define CNX_XPAS_KEY_LEN 8
static const char cnxDefaultXpasKey[] = "q0rV3xAd";

char *CnxScrambleKey(void) {
  char *key = Preference_GetString(cnxDefaultXpasKey, "cnx.xpasKey");
  if (key == NULL || strlen(key) != CNX_XPAS_KEY_LEN) {
    if (key != NULL) {
      Log("CNX: cnx.xpasKey must have %d characters; using the default\n", CNX_XPAS_KEY_LEN);
    }
    free(key);
    key = Util_SafeStrdup(cnxDefaultXpasKey);
  }
  return key;
}

static void CnxScrambleBytes(unsigned char *bytes, size_t n, const char *key) {
  for (size_t i = 0; i < n; i++) {
    bytes[i] ^= (unsigned char)(((unsigned char)key[i % CNX_XPAS_KEY_LEN] + 128) & 0xff);
  }
}

char *CnxScramblePassword(const char *password, const char *key) {
  size_t n = strlen(password);
  size_t m = (n + 2) / 3 * 3;
  unsigned char *bytes = static_cast<unsigned char *>(calloc(m + 1, 1));
  char *out = static_cast<char *>(malloc(m / 3 * 4 + 1));
  if (bytes == NULL || out == NULL) {
    free(bytes);
    free(out);
    return NULL;
  }
  memcpy(bytes, password, n);
  CnxScrambleBytes(bytes, m, key);
  size_t outLen = 0;
  Bool ok = Base64_Encode(bytes, m, out, m / 3 * 4 + 1, &outLen);
  Util_Zero(bytes, m);
  free(bytes);
  if (!ok) {
    Util_Zero(out, m / 3 * 4 + 1);
    free(out);
    return NULL;
  }
  out[outLen] = '\0';
  return out;
}

char *CnxUnscramblePassword(const char *text, const char *key) {
  size_t len = strlen(text);
  if (len % 4 != 0 || !Base64_IsValid(text, len) || strchr(text, '=') != NULL) {
    return NULL;
  }
  size_t m = len / 4 * 3;
  unsigned char *bytes = static_cast<unsigned char *>(calloc(m + 1, 1));
  if (bytes == NULL) {
    return NULL;
  }
  size_t got = 0;
  if (!Base64_Decode(text, bytes, m + 1, &got) || got != m) {
    Util_Zero(bytes, m + 1);
    free(bytes);
    return NULL;
  }
  CnxScrambleBytes(bytes, m, key);
  bytes[m] = '\0'; // the padding is zero bytes, so the string ends there
  return reinterpret_cast<char *>(bytes);
}
