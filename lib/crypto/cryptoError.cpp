// The result texts: one message literal per result code, and the text without its
// message id. The texts and their order are part of what callers show and match.
#include <cstring>

#include "lib/crypto/crypto.h"

namespace {

const char *const cryptoErrorTexts[] = {
    "@&!*@*@(msg.crypto.success)The operation completed successfully",
    "@&!*@*@(msg.crypto.failed)Cryptographic operation failed",
    "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown",
    "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size",
    "@&!*@*@(msg.crypto.invalid)Invalid operation",
    "@&!*@*@(msg.crypto.random)I/O error obtaining random bytes",
    "@&!*@*@(msg.crypto.mem)Memory exhausted",
    "@&!*@*@(msg.crypto.password)Password required for operation",
    "@&!*@*@(msg.crypto.badPass)Wrong password supplied",
    "@&!*@*@(msg.crypto.io)I/O error",
    "@&!*@*@(msg.crypto.unknown)Unknown error",
    "@&!*@*@(msg.crypto.name)Name not found in dictionary",
    "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported",
};
const char cryptoUnknownText[] = "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

} // namespace

const char *CryptoError_ToString(CryptoError error) {
  return error < ARRAYSIZE(cryptoErrorTexts) ? cryptoErrorTexts[error] : cryptoUnknownText;
}

const char *CryptoError_ToMsgString(CryptoError error) {
  const char *text = CryptoError_ToString(error);
  const char *close = strchr(text, ')');
  return close != nullptr ? close + 1 : text;
}
