// Attribute text: an ordered list of name=value pairs kept in one printable line,
// the stored form of exported keys, password-wrapped data, key caches and user-key
// lists. Every byte below 0x20 or above 0x7e and every '%', ':' and '=' is written
// as '%' and two lowercase hex digits; pairs are joined by ':' (separator mode) or
// each ended by '\n' (line mode). Reading accepts both, and CR LF.
#pragma once

#include "lib/crypto/crypto.h"

struct CryptoAttrList;
struct CryptoAttrListIter;

CryptoError CryptoAttrList_Create(CryptoAttrList **list);
// No list is returned on failure.
CryptoError CryptoAttrList_Parse(const char *text, uint32 length, CryptoAttrList **list);
// Wipes every name and value. NULL is fine.
void CryptoAttrList_Free(CryptoAttrList *list);

// A name occurs once: setting it again replaces the value in its old position.
// A failure to add sets the list's failed flag, so several sets can be tested once.
CryptoError CryptoAttrList_Set(CryptoAttrList *list, const char *name, const char *value);
CryptoError CryptoAttrList_SetBase64(CryptoAttrList *list, const char *name, const uint8 *bytes,
                                     uint32 length);
CryptoError CryptoAttrList_SetUInt(CryptoAttrList *list, const char *name, uint32 value);

// The value, or "" when absent (never NULL). The text stays the list's.
const char *CryptoAttrList_Get(const CryptoAttrList *list, const char *name);
CryptoError CryptoAttrList_GetBase64(const CryptoAttrList *list, const char *name, uint8 **bytes,
                                     uint32 *length);
CryptoError CryptoAttrList_GetUInt(const CryptoAttrList *list, const char *name, uint32 *value);
Bool CryptoAttrList_GetError(const CryptoAttrList *list);

CryptoError CryptoAttrList_ToText(const CryptoAttrList *list, Bool lineMode, char **text,
                                  uint32 *length);

CryptoAttrListIter *CryptoAttrListIter_Create(const CryptoAttrList *list);
Bool CryptoAttrListIter_HasMore(const CryptoAttrListIter *iter);
// FALSE at the end. The texts stay the list's.
Bool CryptoAttrListIter_Next(CryptoAttrListIter *iter, const char **name, const char **value);
void CryptoAttrListIter_Free(CryptoAttrListIter *iter);

// Key export: "type=key:cipher=NAME:key=BASE64", or that text password-wrapped.
CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, uint32 *length);
CryptoError CryptoKey_Import(const char *text, uint32 length, const char *password,
                             CryptoKey **key);
CryptoError ImportEncryptedKey(const char *text, uint32 length, const char *password,
                               CryptoKey **key);

// Password wrapping of any byte string ("type=wrappedData:..."). The text is new
// and NUL-terminated; its length excludes the NUL.
CryptoError Crypto_PasswordWrapData(const char *password, uint32 passwordLength, const uint8 *data,
                                    uint32 dataLength, char **text, uint32 *textLength);
CryptoError Crypto_PasswordUnwrapData(const char *password, uint32 passwordLength, const char *text,
                                      uint32 textLength, uint8 **data, uint32 *dataLength);

// Key files: the export text and one '\n', created with mode 0600.
CryptoError CryptoKey_WriteToFile(CryptoKey *key, const char *password, const char *path);
CryptoError CryptoKey_ReadFromFile(const char *path, const char *password, CryptoKey **key);
