// The one-line text form of key locators: "qorvex:key/" and one locator. Texts are
// read by other installations, so every byte is fixed: fields keep ASCII letters
// and digits and write every other byte as '%' and two lowercase hex digits; a
// missing value is the null token and an empty one the empty-string token, both
// unescaped; groups are parenthesised and their members comma-separated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/keyLocator/keyLocatorInt.h"
#include "lib/misc/base64.h"
#include "lib/misc/escape.h"
#include "lib/misc/panic.h"

namespace {

const char kScheme[] = "qorvex:key";
const char kNullToken[] = "<QORVEX-NULL>";
const char kEmptyToken[] = "<QORVEX-EMPTYSTRING>";

// Indexed by KeyLocatorKind, so the order must follow the enum. Slot 0 belongs to the invalid kind
// and is a null pointer, which is why ReadLocator starts its search at KEYLOCATOR_TYPE_NULL.
const char *const kKindNames[] = {nullptr,  "null", "rawkey", "phrase", "ldap",
                                  "script", "role", "list",   "pair"};
// Indexed by KeyLocatorRole. ReadIndirect casts the matching index back to the enum, so a
// reordering would change the role that an existing text names.
const char *const kRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery"};

// A text being built; wiped when it goes, since it may hold wrapped keys.
class UrlText {
 public:
  ~UrlText() { Wipe(); }
  void Wipe() {
    Crypto_Wipe(&text_[0], text_.capacity());
    text_.clear();
  }
  // Raw output is for structure: the scheme, separators and parentheses. Values go through Field,
  // so a comma or parenthesis inside one is not taken for a delimiter.
  void Raw(const char *s) { text_ += s; }
  void Raw(char c) { text_ += c; }
  // F(x) for bytes; NULL writes the null token, no bytes the empty-string token.
  void Field(const void *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    if (bytes == nullptr) {
      text_ += kNullToken;
      return;
    }
    if (size == 0) {
      text_ += kEmptyToken;
      return;
    }
    const uint8 *p = (const uint8 *)bytes;
    for (size_t i = 0; i < size; i++) {
      uint8 c = p[i];
      // The ranges are spelled out because isalnum can depend on the locale, and the bytes written
      // must not. An '=' (0x3d) fails the test and becomes %3d: 0x3d >> 4 is 3 and 0x3d & 15 is
      // 13, the digit d.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        text_ += (char)c;
      } else {
        text_ += '%';
        text_ += digits[c >> 4];
        text_ += digits[c & 15];
      }
    }
  }
  void Field(const char *s) { Field(s, s != nullptr ? strlen(s) : 0); }
  const std::string &Get() const { return text_; }

 private:
  std::string text_;
};

KeyLocatorError WriteLocator(UrlText &out, const KeyLocator *l);

// Writes the unique id, then the kind's own fields separated by '/', in the order in which
// ReadIndirect takes them back. A field added or moved here needs the same change there.
KeyLocatorError WriteIndirect(UrlText &out, const KeyLocatorIndirect *ind) {
  out.Field(ind->uniqueId);
  out.Raw('/');
  switch (ind->type) {
  case KEYLOCATOR_TYPE_PHRASE:
    out.Field(ind->u.phrase.params, ind->u.phrase.params != nullptr ? ind->u.phrase.paramsSize : 0);
    break;
  case KEYLOCATOR_TYPE_LDAP: {
    out.Field(ind->u.ldap.first);
    out.Raw('/');
    out.Field(ind->u.ldap.second);
    out.Raw('/');
    // The minus sign is neither letter nor digit, so -5 is written as %2d5.
    std::string number = std::to_string(ind->u.ldap.number);
    out.Field(number.c_str());
    out.Raw('/');
    out.Field(ind->u.ldap.flag ? "TRUE" : "FALSE");
    out.Raw('/');
    out.Field(ind->u.ldap.third);
    break;
  }
  case KEYLOCATOR_TYPE_SCRIPT:
    out.Field(ind->u.script.path);
    out.Raw('/');
    out.Field(ind->u.script.data, ind->u.script.dataSize);
    break;
  case KEYLOCATOR_TYPE_ROLE: {
    uint32 role = (uint32)ind->u.role.role;
    // The unsigned cast lets one comparison also cover negative values; a role outside the table
    // is written as the null token instead of indexing past the names.
    out.Field(role < ARRAYSIZE(kRoleNames) ? kRoleNames[role] : nullptr);
    break;
  }
  default:
    NOT_REACHED();
  }
  return KEYLOCATOR_SUCCESS;
}

// Writes the kind name, a '/' and the body, calling itself for list members and for the locator
// inside a pair. On failure the text stays half written, and KeyLocator_ToUrl then drops it.
KeyLocatorError WriteLocator(UrlText &out, const KeyLocator *l) {
  if (l->type < KEYLOCATOR_TYPE_NULL || l->type > KEYLOCATOR_TYPE_PAIR) {
    NOT_REACHED();
  }
  out.Field(kKindNames[l->type]);
  out.Raw('/');
  switch (l->type) {
  case KEYLOCATOR_TYPE_NULL:
    // The token is passed as if it were a value, so it comes out escaped as
    // %3cQORVEX%2dEMPTYSTRING%3e. It still reads back as empty because UrlReader looks for tokens
    // after unescaping.
    out.Field(kEmptyToken);
    return KEYLOCATOR_SUCCESS;
  case KEYLOCATOR_TYPE_RAWKEY: {
    char *pass = KeyLocatorPassPhrase();
    char *exported = nullptr;
    uint32 exportedSize = 0;
    CryptoError err = pass == nullptr ? CRYPTO_ERROR_NOMEM
                                      : CryptoKey_Export(l->u.key, pass, &exported, &exportedSize);
    Util_ZeroFreeString(pass);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
    }
    out.Field(exported, exportedSize);
    Crypto_Wipe(exported, exportedSize);
    free(exported);
    return KEYLOCATOR_SUCCESS;
  }
  case KEYLOCATOR_TYPE_LIST: {
    out.Raw('(');
    const char *sep = "";
    // The list is circular with l->u.list as its head, so the walk ends on returning to the head.
    // An empty list skips the loop and gives "()".
    for (const CircList *n = l->u.list.next; n != &l->u.list; n = n->next) {
      out.Raw(sep);
      KeyLocatorError err = WriteLocator(out, CIRCLIST_CONTAINER(n, KeyLocator, links));
      if (err != KEYLOCATOR_SUCCESS) {
        return err;
      }
      sep = ",";
    }
    out.Raw(')');
    return KEYLOCATOR_SUCCESS;
  }
  case KEYLOCATOR_TYPE_PAIR: {
    const KeyLocatorPair *p = l->u.pair;
    out.Raw('(');
    KeyLocatorError err = WriteLocator(out, p->locator);
    if (err != KEYLOCATOR_SUCCESS) {
      return err;
    }
    out.Raw(',');
    out.Field(CryptoKeyedHash_GetName(p->keyedHash));
    out.Raw(',');
    char *b64;
    if (!Base64_EncodeAlloc(p->lockedData, p->lockedDataSize, &b64)) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    // Base64 can contain '+', '/' and '=', which Field escapes. ReadBody undoes the two layers in
    // the opposite order.
    out.Field(b64);
    free(b64);
    out.Raw(')');
    return KEYLOCATOR_SUCCESS;
  }
  default:
    return WriteIndirect(out, l->u.indirect);
  }
}

// Groups nest at most this deep. Real texts nest three levels (a list of pairs
// of locators); the bound keeps a hostile text from exhausting the stack or
// rescanning a long text once per level.
const size_t kMaxNesting = 64;

// A field as read: absent (the null token) or bytes with a NUL after them.
struct Field {
  // Tells an absent value from an empty one, since bytes is empty in both cases.
  Bool isNull = FALSE;
  std::string bytes;
  ~Field() { Crypto_Wipe(&bytes[0], bytes.capacity()); }
};

// A cursor over a text or over the inside of a group.
class UrlReader {
 public:
  // Borrows the text without copying it, so the text must outlive this reader and the group
  // readers cut from it.
  UrlReader(const char *p, size_t len) : p_(p), len_(len) {}
  Bool AtEnd() const { return pos_ >= len_; }

  // Reads a field up to sep (or the end) and moves past it and one sep.
  Bool ReadField(char sep, Bool allowNull, Field *f) {
    // A field without characters is refused rather than read as empty; an empty value has to be
    // spelled with its token.
    if (AtEnd() || p_[pos_] == sep) {
      return FALSE;
    }
    size_t end = pos_;
    // The separator is searched for in the escaped text, so a %2f inside a field is data and does
    // not end it.
    while (end < len_ && p_[end] != sep) {
      end++;
    }
    f->bytes.clear();
    for (size_t i = pos_; i < end; i++) {
      if (p_[i] != '%') {
        f->bytes += p_[i];
        continue;
      }
      int hi, lo;
      // Both digits must lie inside the field. In "%4" i + 2 equals end, so it is refused; in
      // "%3d" i + 2 is the last index, and 3 << 4 | 13 gives 0x3d.
      if (i + 2 >= end || (hi = Escape_HexDigitValue(p_[i + 1])) < 0 ||
          (lo = Escape_HexDigitValue(p_[i + 2])) < 0) {
        return FALSE;
      }
      f->bytes += (char)(hi << 4 | lo);
      i += 2;
    }
    pos_ = end < len_ ? end + 1 : end;
    return Tokens(allowNull, f);
  }

  // The rest of the text as one field.
  Bool ReadRest(Field *f) { return ReadField('\0', FALSE, f); }

  // A parenthesised group, followed by sep or the end, with at most maxNesting
  // groups nested in it (itself counted).
  Bool ReadGroup(char sep, size_t maxNesting, UrlReader *group, Bool *empty) {
    if (AtEnd() || p_[pos_] != '(') {
      return FALSE;
    }
    // Only literal parentheses count, since Field writes those in values as %28 and %29. The first
    // character makes depth 1 and the loop stops when it is 0 again, so the unsigned counter does
    // not wrap.
    size_t depth = 0, i = pos_;
    for (; i < len_; i++) {
      if (p_[i] == '(') {
        if (++depth > maxNesting) {
          return FALSE;
        }
      } else if (p_[i] == ')' && --depth == 0) {
        break;
      }
    }
    if (i >= len_ || (i + 1 < len_ && p_[i + 1] != sep)) {
      return FALSE;
    }
    // In "(a,(b)),c" the matching parenthesis is at i = 6, so the inside is the 5 characters
    // "a,(b)" and pos_ becomes 8, at the "c". The group is a view into the same text.
    const char *inner = p_ + pos_ + 1;
    size_t innerLen = i - pos_ - 1;
    pos_ = i + 1 < len_ ? i + 2 : i + 1;
    *empty = innerLen == 0 || IsToken(inner, innerLen, kEmptyToken);
    if (IsToken(inner, innerLen, kNullToken)) {
      return FALSE;
    }
    *group = UrlReader(inner, innerLen);
    return TRUE;
  }

 private:
  static Bool IsToken(const char *s, size_t n, const char *token) {
    return n == strlen(token) && strncasecmp(s, token, n) == 0;
  }
  // Runs on unescaped bytes, so a token counts whether its brackets were escaped or not, in upper
  // or lower case. A null token fails the read when the caller does not allow an absent value.
  static Bool Tokens(Bool allowNull, Field *f) {
    if (IsToken(f->bytes.data(), f->bytes.size(), kNullToken)) {
      f->bytes.clear();
      f->isNull = TRUE;
      return allowNull;
    }
    f->isNull = FALSE;
    if (IsToken(f->bytes.data(), f->bytes.size(), kEmptyToken)) {
      f->bytes.clear();
    }
    return TRUE;
  }

  const char *p_;
  size_t len_;
  size_t pos_ = 0;
};

// Returns a malloc'ed, NUL-terminated copy. NULL means either an absent field or a failed
// allocation, so callers that allow absent fields must check isNull to tell them apart.
char *FieldDup(const Field &f) {
  if (f.isNull) {
    return nullptr;
  }
  char *s = (char *)malloc(f.bytes.size() + 1);
  if (s != nullptr) {
    memcpy(s, f.bytes.data(), f.bytes.size());
    s[f.bytes.size()] = '\0';
  }
  return s;
}

KeyLocatorError ReadLocator(UrlReader &in, char lastSep, size_t depth, KeyLocator **out);

// Fills a zeroed record that already hangs off its locator. An early return therefore frees
// nothing here: ReadLocator destroys the locator along with whatever was filled in.
KeyLocatorError ReadIndirect(UrlReader &in, char lastSep, KeyLocatorKind kind,
                             KeyLocatorIndirect *ind) {
  Field f;
  ind->type = kind;
  if (!in.ReadField('/', FALSE, &f)) {
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  }
  if ((ind->uniqueId = FieldDup(f)) == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  switch (kind) {
  case KEYLOCATOR_TYPE_PHRASE:
    if (!in.ReadField(lastSep, FALSE, &f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    if ((ind->u.phrase.params = FieldDup(f)) == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    ind->u.phrase.paramsSize = (uint32)strlen(ind->u.phrase.params);
    return KEYLOCATOR_SUCCESS;
  case KEYLOCATOR_TYPE_LDAP: {
    Field first, second, number, flag, third;
    if (!in.ReadField('/', TRUE, &first) || !in.ReadField('/', TRUE, &second) ||
        !in.ReadField('/', FALSE, &number) || !in.ReadField('/', FALSE, &flag) ||
        !in.ReadField(lastSep, FALSE, &third)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    if (strcasecmp(flag.bytes.c_str(), "TRUE") == 0) {
      ind->u.ldap.flag = TRUE;
    } else if (strcasecmp(flag.bytes.c_str(), "FALSE") == 0) {
      ind->u.ldap.flag = FALSE;
    } else {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    // The number is the field's leading signed decimal digits; none reads as 0.
    const char *s = number.bytes.c_str();
    Bool negative = *s == '-';
    s += *s == '-' || *s == '+';
    int64 v = 0;
    // The bound stops the loop once v exceeds INT32_MAX, so v stays below 2^35 and cannot
    // overflow. Being 64 bits wide, v can also hold 2147483648, which "-2147483648" needs before
    // the sign is applied.
    for (; *s >= '0' && *s <= '9' && v <= INT32_MAX; s++) {
      v = v * 10 + (*s - '0');
    }
    ind->u.ldap.number = (int32)(negative ? -v : v);
    ind->u.ldap.first = FieldDup(first);
    ind->u.ldap.second = FieldDup(second);
    ind->u.ldap.third = FieldDup(third);
    if ((!first.isNull && ind->u.ldap.first == nullptr) ||
        (!second.isNull && ind->u.ldap.second == nullptr) || ind->u.ldap.third == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    return KEYLOCATOR_SUCCESS;
  }
  case KEYLOCATOR_TYPE_SCRIPT: {
    Field path, data;
    if (!in.ReadField('/', FALSE, &path) || !in.ReadField(lastSep, TRUE, &data)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    ind->u.script.path = FieldDup(path);
    if (ind->u.script.path == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    if (!data.isNull) {
      // The data comes back as a text: its terminator is counted.
      ind->u.script.data = (uint8 *)FieldDup(data);
      if (ind->u.script.data == nullptr) {
        return KEYLOCATOR_ERROR_NOMEM;
      }
      // "abc" gives size 4 and is written again as abc%00. Reading that back finds the NUL after 3
      // bytes and gives 4 again, so the data does not grow with each round trip.
      ind->u.script.dataSize = (uint32)strlen((const char *)ind->u.script.data) + 1;
    }
    return KEYLOCATOR_SUCCESS;
  }
  case KEYLOCATOR_TYPE_ROLE:
    if (!in.ReadField(lastSep, FALSE, &f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    for (uint32 r = 0; r < ARRAYSIZE(kRoleNames); r++) {
      if (strcasecmp(f.bytes.c_str(), kRoleNames[r]) == 0) {
        ind->u.role.role = (KeyLocatorRole)r;
        return KEYLOCATOR_SUCCESS;
      }
    }
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  default:
    NOT_REACHED();
  }
}

// Reads what follows the kind name into l, whose type is already set. lastSep is the character
// that ends the locator's last field: '/' at the top level, ',' inside a group.
KeyLocatorError ReadBody(UrlReader &in, char lastSep, size_t depth, KeyLocator *l) {
  Field f;
  switch (l->type) {
  case KEYLOCATOR_TYPE_NULL:
    if (!in.ReadField(lastSep, FALSE, &f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    return f.bytes.empty() ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_BAD_LOCATOR;
  case KEYLOCATOR_TYPE_RAWKEY: {
    if (!in.ReadField(lastSep, FALSE, &f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    char *pass = KeyLocatorPassPhrase();
    CryptoError err = pass == nullptr ? CRYPTO_ERROR_NOMEM
                                      : CryptoKey_Import(f.bytes.data(), (uint32)f.bytes.size(),
                                                         pass, &l->u.key);
    Util_ZeroFreeString(pass);
    return err == CRYPTO_ERROR_SUCCESS ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_CRYPTO;
  }
  case KEYLOCATOR_TYPE_LIST: {
    UrlReader group(nullptr, 0);
    Bool empty;
    // ReadLocator has refused any depth above kMaxNesting, so the subtraction leaves at least 1.
    // At depth 0 the limit is 65, and the scan gives up at the 66th open parenthesis, however long
    // the text is.
    if (!in.ReadGroup(lastSep, kMaxNesting + 1 - depth, &group, &empty)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    while (!empty && !group.AtEnd()) {
      KeyLocator *member;
      KeyLocatorError err = ReadLocator(group, ',', depth + 1, &member);
      if (err != KEYLOCATOR_SUCCESS) {
        return err;
      }
      // Linking before the head appends at the tail, which keeps the order of the text. Members
      // read before a failure are already in the list and go when l is destroyed.
      CircList_LinkBefore(&l->u.list, &member->links);
    }
    return KEYLOCATOR_SUCCESS;
  }
  case KEYLOCATOR_TYPE_PAIR: {
    UrlReader group(nullptr, 0);
    Bool empty;
    KeyLocatorPair *p = (KeyLocatorPair *)calloc(1, sizeof *p);
    if (p == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    // Attached before anything is parsed, so that each failure below leaves the partial pair to
    // the cleanup in ReadLocator.
    l->u.pair = p;
    if (!in.ReadGroup(lastSep, kMaxNesting + 1 - depth, &group, &empty) || empty) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    KeyLocatorError err = ReadLocator(group, ',', depth + 1, &p->locator);
    if (err != KEYLOCATOR_SUCCESS) {
      return err;
    }
    if (!group.ReadField(',', FALSE, &f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    if (CryptoKeyedHash_FromString(f.bytes.c_str(), &p->keyedHash) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
    }
    if (!group.ReadRest(&f)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
    }
    size_t size;
    // Text that does not decode is reported with the same error as a failed allocation. The upper
    // limit is there because lockedDataSize has 32 bits.
    if (!Base64_DecodeAlloc(f.bytes.c_str(), &p->lockedData, &size) || size > UINT32_MAX) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    p->lockedDataSize = (uint32)size;
    return KEYLOCATOR_SUCCESS;
  }
  default: {
    KeyLocatorIndirect *ind = (KeyLocatorIndirect *)calloc(1, sizeof *ind);
    if (ind == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
    }
    l->u.indirect = ind;
    return ReadIndirect(in, lastSep, l->type, ind);
  }
  }
}

// Reads one locator and, through ReadBody, those nested in it. The depth check bounds this
// recursion and must come before ReadBody subtracts depth from the limit. On failure *out is NULL
// and nothing is left for the caller to free.
KeyLocatorError ReadLocator(UrlReader &in, char lastSep, size_t depth, KeyLocator **out) {
  *out = nullptr;
  if (depth > kMaxNesting) {
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  }
  Field kindName;
  if (!in.ReadField('/', FALSE, &kindName)) {
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  }
  KeyLocatorKind kind = KEYLOCATOR_TYPE_INVALID;
  for (int k = KEYLOCATOR_TYPE_NULL; k <= KEYLOCATOR_TYPE_PAIR; k++) {
    if (strcasecmp(kindName.bytes.c_str(), kKindNames[k]) == 0) {
      kind = (KeyLocatorKind)k;
    }
  }
  if (kind == KEYLOCATOR_TYPE_INVALID) {
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  }
  KeyLocator *l = (KeyLocator *)calloc(1, sizeof *l);
  if (l == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  CircList_Init(&l->links);
  l->type = kind;
  // A list head must point to itself before ReadBody can fail, or destroying the locator would
  // walk null links. For the other kinds the zeroed union already means "nothing owned yet".
  if (kind == KEYLOCATOR_TYPE_LIST) {
    CircList_Init(&l->u.list);
  }
  KeyLocatorError err = ReadBody(in, lastSep, depth, l);
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(l);
    return err;
  }
  *out = l;
  return KEYLOCATOR_SUCCESS;
}

} // namespace

// The result is a plain malloc'ed string that the caller frees; the working copy is wiped when out
// goes out of scope. On failure *text is NULL.
KeyLocatorError KeyLocator_ToUrl(const KeyLocator *locator, char **text) {
  *text = nullptr;
  UrlText out;
  out.Raw(kScheme);
  out.Raw('/');
  KeyLocatorError err = WriteLocator(out, locator);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  *text = strdup(out.Get().c_str());
  return *text != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

KeyLocatorError KeyLocator_FromUrl(const char *text, KeyLocator **locator) {
  *locator = nullptr;
  UrlReader in(text, strlen(text));
  Field scheme;
  if (!in.ReadField('/', FALSE, &scheme) || strcasecmp(scheme.bytes.c_str(), kScheme) != 0) {
    return KEYLOCATOR_ERROR_BAD_LOCATOR;
  }
  // With '/' as the last separator, the locator ends at the next '/' after its last field and the
  // remaining text is left unread. A text that is only the scheme fails here, because no kind name
  // follows.
  return ReadLocator(in, '/', 0, locator);
}
