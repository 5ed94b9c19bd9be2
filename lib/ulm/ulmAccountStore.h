// The account store: per-user records in one XML file, ".ulm-passwd" in the
// folder named by HOME (the current folder when HOME is unset or empty).
// Account entries keep opaque data under an account name; certificate entries
// record where a certificate's own file lies (the certificate name in the same
// folder). Every operation reads the whole file and writes it back whole.
//
//   <ulm><AccountInfo><bob>data</bob></AccountInfo>
//        <CertInfo><server%2epem>path</server%2epem></CertInfo></ulm>
//
// The stored data and paths are combined by exclusive or with one fixed byte:
// that is part of the file format and hides nothing, so no secret belongs in
// this store (key safes keep secrets). The certificate files hold the bytes
// unchanged. Characters of an entry's text that XML cannot carry as they are
// become references; bytes of a name other than letters, digits, "_" and "-"
// are written as "%" and two hexadecimal digits, so that every name reads back.
//
// The store and the certificate files are made with mode 0600 and kept so;
// links in their place are refused; every write goes to a new file that
// replaces the old one only once complete. Nothing locks the store: of two
// writers at once, the last one's document wins.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace Crypto {

class AccountStore : public virtual Interface {
 public:
  // The first character of an account name is dropped (a name shorter than
  // 3 characters gives FALSE without touching the file); context is unused.
  // FALSE when there is no such entry or the store cannot be opened. Failures
  // of reading, loading and writing the store raise as the readers, the
  // loader and the writers do.
  virtual Bool GetAccount(const char *accountName, const char *context,
                          StringLib::String &data) = 0;
  // Sets or replaces the entry (an empty data leaves the entry as it was).
  virtual Bool SetAccount(const char *accountName, const char *context,
                          const StringLib::String &data) = 0;
  // FALSE, with the file left as it was, when there is no such entry.
  virtual Bool RemoveAccount(const char *accountName) = 0;
  // The whole certificate file as a new array (delete[]) and its length.
  // FALSE when the entry or the file is missing.
  virtual Bool GetCertificate(const char *certificateName, uint8 *&bytes, int32 &length) = 0;
  // Writes the bytes to the file named certificateName beside the store and
  // records it. FALSE for a name holding "/" or "..", starting with "." or
  // empty, and when the file cannot be written or the store not opened.
  virtual Bool SetCertificate(const char *certificateName, const uint8 *bytes, int32 length) = 0;
};

class PosixAccountStore : public virtual AccountStore {
 public:
  // "PosixAccountStore".
  void ToString(StringLib::String &out) override;
  Bool GetAccount(const char *accountName, const char *context, StringLib::String &data) override;
  Bool SetAccount(const char *accountName, const char *context,
                  const StringLib::String &data) override;
  Bool RemoveAccount(const char *accountName) override;
  Bool GetCertificate(const char *certificateName, uint8 *&bytes, int32 &length) override;
  Bool SetCertificate(const char *certificateName, const uint8 *bytes, int32 length) override;
};

// A new store object; the caller deletes it.
AccountStore *NewAccountStore();

} // namespace Crypto
} // namespace ulm
