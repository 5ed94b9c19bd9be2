// Printf formats of message texts: which arguments a format reads, so that a
// catalogue text is only ever used in place of a default whose conversions it
// repeats exactly. Anything else falls back to the default, so a catalogue file
// cannot change what a format reads from its arguments.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/user/msgInt.h"

// Widths and precisions above this are refused in catalogue texts.
#define MSG_MAX_FIELD 1024

static Bool MsgReadNumber(const char **p, int *value) {
  const char *q = *p;
  long n = 0;
  if (!isdigit((unsigned char)*q)) {
    return FALSE;
  }
  while (isdigit((unsigned char)*q)) {
    n = n * 10 + (*q - '0');
    if (n > MSG_MAX_FIELD) {
      return FALSE;
    }
    q++;
  }
  *p = q;
  *value = (int)n;
  return TRUE;
}

// One argument that a printf format reads: its position (1-based) and the kind
// of value read for it ("si" signed int, "uil" unsigned long, "s", "p", ...).
struct MsgFormatArg {
  int position;
  std::string kind;
  bool operator==(const MsgFormatArg &o) const { return position == o.position && kind == o.kind; }
};

// The arguments a printf format reads, in the order its conversions stand ("%%"
// and "%m" read none). FALSE for a format that is malformed, mixes numbered and
// unnumbered arguments, writes through %n or asks for a field wider than
// MSG_MAX_FIELD.
static Bool MsgParseFormat(const char *fmt, std::vector<MsgFormatArg> *args) {
  enum { UNKNOWN, SEQUENTIAL, NUMBERED } mode = UNKNOWN;
  int next = 0;
  args->clear();

  // An argument read at an explicit position (> 0) or at the next one.
  auto take = [&](int position, const char *kind) -> Bool {
    if (position > 0) {
      if (mode == SEQUENTIAL) {
        return FALSE;
      }
      mode = NUMBERED;
    } else {
      if (mode == NUMBERED) {
        return FALSE;
      }
      mode = SEQUENTIAL;
      position = ++next;
    }
    args->push_back(MsgFormatArg{position, kind});
    return TRUE;
  };
  // "n$" after a '%' or a '*'; 0 when absent, -1 when malformed.
  auto position = [](const char **p) -> int {
    const char *q = *p;
    int n;
    if (!MsgReadNumber(&q, &n) || *q != '$') {
      return 0;
    }
    if (n == 0) {
      return -1;
    }
    *p = q + 1;
    return n;
  };
  // A '*' width or precision: an int argument.
  auto star = [&](const char **p) -> Bool {
    (*p)++;
    const char *q = *p;
    int pos = 0;
    if (isdigit((unsigned char)*q)) {
      pos = position(&q);
      if (pos <= 0) {
        return FALSE;
      }
      *p = q;
    }
    return take(pos, "si");
  };

  for (const char *p = fmt; *p != '\0';) {
    if (*p++ != '%') {
      continue;
    }
    if (*p == '%') {
      p++;
      continue;
    }
    int pos = position(&p);
    if (pos < 0) {
      return FALSE;
    }
    while (*p != '\0' && strchr("-+ #0'I", *p) != NULL) {
      p++;
    }
    int n;
    if (*p == '*') {
      if (!star(&p)) {
        return FALSE;
      }
    } else if (isdigit((unsigned char)*p) && !MsgReadNumber(&p, &n)) {
      return FALSE;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        if (!star(&p)) {
          return FALSE;
        }
      } else if (isdigit((unsigned char)*p) && !MsgReadNumber(&p, &n)) {
        return FALSE;
      }
    }

    enum { LEN_NONE, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_LONGDOUBLE } len = LEN_NONE;
    if (p[0] == 'h') {
      p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      len = LEN_LL;
      p += 2;
    } else if (p[0] == 'l') {
      len = LEN_L;
      p++;
    } else if (p[0] == 'L') {
      len = LEN_LONGDOUBLE;
      p++;
    } else if (p[0] == 'q') {
      len = LEN_LL;
      p++;
    } else if (p[0] == 'j') {
      len = LEN_J;
      p++;
    } else if (p[0] == 'z' || p[0] == 'Z') {
      len = LEN_Z;
      p++;
    } else if (p[0] == 't') {
      len = LEN_T;
      p++;
    }

    static const char *const intSuffix[] = {"", "l", "ll", "j", "z", "t", "ll"};
    std::string kind;
    char conv = *p;
    if (conv == '\0') {
      return FALSE;
    }
    p++;
    switch (conv) {
    case 'd':
    case 'i':
      kind = std::string("si") + intSuffix[len];
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      kind = std::string("ui") + intSuffix[len];
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == LEN_NONE || len == LEN_L) {
        kind = "f";
      } else if (len == LEN_LONGDOUBLE) {
        kind = "Lf";
      } else {
        return FALSE;
      }
      break;
    case 'c':
    case 's':
      if (len != LEN_NONE && len != LEN_L) {
        return FALSE;
      }
      kind = std::string(len == LEN_L ? "w" : "") + conv;
      break;
    case 'C':
    case 'S':
      if (len != LEN_NONE) {
        return FALSE;
      }
      kind = conv == 'C' ? "wc" : "ws";
      break;
    case 'p':
      if (len != LEN_NONE) {
        return FALSE;
      }
      kind = "p";
      break;
    case 'm': // the text of errno; reads no argument
      if (len != LEN_NONE || pos != 0) {
        return FALSE;
      }
      continue;
    default: // 'n' writes through an argument; anything else is not a conversion
      return FALSE;
    }
    if (!take(pos, kind.c_str())) {
      return FALSE;
    }
  }
  return TRUE;
}

Bool MsgFormatsAgree(const char *defaultText, const char *translation) {
  std::vector<MsgFormatArg> a, b;
  return MsgParseFormat(defaultText, &a) && MsgParseFormat(translation, &b) && a == b;
}
