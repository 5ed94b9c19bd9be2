// Formats and payloads: parsing a format into its units, encoding values into
// a message's payload and decoding a payload that a peer sent. The wire keeps
// the protocol's 32-bit slots, little-endian; values are read and written
// through memcpy, since strings leave what follows them at any alignment.
//
// Decoding is the parser of what peers send: every length and count is
// checked against the bytes left before anything is made for it, and nothing
// is read beyond the payload.
#include <cstring>

#include "lib/ipc/ruxferInt.h"
#include "lib/misc/panic.h"

// A format text is first parsed into units, and both directions then walk that unit list in step
// with a RUXferValues, one value per unit. Marshalling drives a writer that appends to the message
// and grows it on demand; unmarshalling drives a reader that moves a cursor over the received
// bytes and leaves most values pointing into them. The encode and decode functions mirror each
// other, so a change to the layout of one type has to be made in both. A record carries its own
// format text, which makes both directions recursive. The first step that fails returns FALSE
// through all the callers and leaves a partly filled result behind.
static int RUXferInputWords(char type) {
  switch (type) {
  case 'l':
  case 'f':
  case 'b':
  case '.':
    return 2;
  case 'v':
    return 0;
  default:
    return 1;
  }
}

// Consumes two characters per pair and folds an array with its count pair into one unit that costs
// two words: "*s>d>l" gives two units and four words. A NULL text is a valid format without units.
// On FALSE the format holds the units parsed so far, so it must not be used.
Bool RUXferParseFormat(const char *text, Bool outputs, int wordBudget, RUXferFormat *format) {
  format->count = 0;
  format->words = 0;
  if (text == NULL) {
    return TRUE;
  }
  size_t len = strlen(text);
  if (len % 2 != 0) {
    return FALSE;
  }
  for (size_t i = 0; i < len; i += 2) {
    char dir = text[i];
    char type = text[i + 1];
    Bool isOutput, isArray;
    switch (dir) {
    case '>':
      isOutput = FALSE, isArray = FALSE;
      break;
    case '<':
    case '|':
      isOutput = TRUE, isArray = FALSE;
      break;
    case '*':
      isOutput = FALSE, isArray = TRUE;
      break;
    case '&':
    case '$':
      isOutput = TRUE, isArray = TRUE;
      break;
    default:
      return FALSE;
    }
    // A pair of the other direction fails here, so the caller has to pass the input and output
    // parts as separate texts. The count is tested before the unit is stored, which keeps the
    // write below inside the array; a "v" pair takes a slot too, though it costs no words.
    if (isOutput != outputs || format->count == RUXFER_MAX_VALUES) {
      return FALSE;
    }
    int words;
    if (isArray) {
      // The count pair follows, and says which way the array goes.
      if (strchr("dalfs", type) == NULL || i + 3 >= len || text[i + 3] != 'd') {
        return FALSE;
      }
      char countDir = text[i + 2];
      Bool countOutput = countDir == '<' || countDir == '|' || countDir == '&';
      if ((countDir != '>' && !countOutput) || countOutput != isOutput) {
        return FALSE;
      }
      i += 2;
      words = 2;
    } else if (isOutput) {
      if (strchr("adflsbv", type) == NULL) {
        return FALSE;
      }
      words = type == 'b' ? 2 : type == 'v' ? 0 : 1;
    } else {
      if (strchr("dalfsb.v", type) == NULL) {
        return FALSE;
      }
      words = RUXferInputWords(type);
    }
    format->words += words;
    if (format->words > wordBudget) {
      return FALSE;
    }
    format->unit[format->count++] = {type, (uint8)isArray, (uint8)isOutput};
  }
  return TRUE;
}

/*
 * Encoding.
 */

namespace {

class RUXferWriter {
 public:
  // Keeps the address of the caller's pointer, not the buffer itself, because growing replaces the
  // buffer and the caller has to see the new one.
  explicit RUXferWriter(IPCMessageBuffer **m) : m_(m) {}

  Bool Put(const void *bytes, size_t n) {
    // length_ stays at or below IPC_MAX_PAYLOAD, so the subtraction cannot wrap, while length_ + n
    // could for a huge n.
    if (n > IPC_MAX_PAYLOAD - length_) {
      return FALSE;
    }
    if (length_ + n > (*m_)->capacity) {
      *m_ = IPCMsgGrow(*m_, (uint32)(length_ + n), length_);
    }
    // An empty array or buffer may come with a NULL pointer, which memcpy must not be given.
    if (n > 0) {
      memcpy(IPCMsgPayload(*m_) + length_, bytes, n);
    }
    length_ += (uint32)n;
    return TRUE;
  }
  Bool Zeros(size_t n) {
    static const uint8 zero[64] = {0};
    while (n > 0) {
      size_t k = n < sizeof zero ? n : sizeof zero;
      if (!Put(zero, k)) {
        return FALSE;
      }
      n -= k;
    }
    return TRUE;
  }
  Bool U32(uint32 v) { return Put(&v, sizeof v); }
  Bool U64(uint64 v) { return Put(&v, sizeof v); }
  Bool String(const char *s) {
    if (s == NULL) {
      return U32(0);
    }
    size_t n = strlen(s) + 1;
    // The length counts the final NUL, so an empty string is sent as length 1 and stays distinct
    // from NULL, sent as 0. The bound is tested first so that the cast to 32 bits cannot cut the
    // length.
    return n <= IPC_MAX_PAYLOAD && U32((uint32)n) && Put(s, n);
  }
  // Takes an offset rather than a pointer, since the buffer can be replaced between reserving the
  // word and filling it in. The four bytes must have been written already.
  void Patch32(uint32 at, uint32 v) { memcpy(IPCMsgPayload(*m_) + at, &v, sizeof v); }
  uint32 Length() const { return length_; }

 private:
  IPCMessageBuffer **m_;
  uint32 length_ = 0;
};

Bool RUXferEncode(const RUXferFormat *format, const RUXferValues *values, RUXferWriter *w);

// Writes the count, then the elements packed without alignment padding in front. The caller's
// values are trusted to be consistent, hence the assertion: a negative count would turn into a
// huge size_t.
Bool RUXferEncodeArray(const RUXferUnit &u, const RUXferValue &v, RUXferWriter *w) {
  ASSERT_BUG(-1, v.count >= 0 && (v.count == 0 || v.data != NULL));
  size_t n = (size_t)v.count;
  if (!w->U32((uint32)v.count)) {
    return FALSE;
  }
  switch (u.type) {
  case 'd':
    return w->Put(v.data, n * 4);
  case 'l':
  case 'f':
    return w->Put(v.data, n * 8);
  case 'a':
    // Whole 32-bit words; the bytes beyond the array are sent as zeros.
    return w->Put(v.data, n) && w->Zeros((4 - n % 4) % 4);
  default: { // 's'
    const char *const *strings = static_cast<const char *const *>(v.data);
    if (!u.output && !w->Zeros(n * 4)) { // the receiver's pointer table
      return FALSE;
    }
    for (size_t i = 0; i < n; i++) {
      if (!w->String(strings[i])) {
        return FALSE;
      }
    }
    return TRUE;
  }
  }
}

// The layout follows the unit's type alone; the type and array members of the value are not looked
// at, so values built without them encode correctly.
Bool RUXferEncodeValue(const RUXferUnit &u, const RUXferValue &v, RUXferWriter *w) {
  if (u.array) {
    return RUXferEncodeArray(u, v, w);
  }
  switch (u.type) {
  case 'd':
    return w->U32((uint32)v.i);
  case 'a':
    // Only the low byte goes out, zero-extended into its slot: -1 is sent as 255, and the
    // decoder's sign extension turns it back into -1.
    return w->U32((uint32)(uint8)v.i);
  case 'l':
    return w->U64((uint64)v.l);
  case 'f': {
    uint64 bits;
    memcpy(&bits, &v.f, sizeof bits);
    return w->U64(bits);
  }
  case 's':
    return w->String(v.s);
  case 'b':
    ASSERT_BUG(-1, v.count >= 0 && (v.count == 0 || v.data != NULL));
    return w->U32((uint32)v.count) && w->Put(v.data, (size_t)v.count);
  case '.': {
    RUXferFormat fields;
    ASSERT_BUG(-1, v.format != NULL && v.fields != NULL);
    if (!RUXferParseFormat(v.format, FALSE, RUXFER_MAX_WORDS, &fields)) {
      NOT_REACHED();
    }
    if (!w->String(v.format)) {
      return FALSE;
    }
    // The length of the fields is known only after they are encoded, so a zero word holds its
    // place. For a ">d" record at the start of the payload, the text takes 4 + 3 bytes and at is
    // 7; after the field the length is 15, and 15 - 7 - 4 = 4 is patched in.
    uint32 at = w->Length();
    if (!w->U32(0) || !RUXferEncode(&fields, v.fields, w)) {
      return FALSE;
    }
    w->Patch32(at, w->Length() - at - 4);
    return TRUE;
  }
  default: // 'v'
    return TRUE;
  }
}

Bool RUXferEncode(const RUXferFormat *format, const RUXferValues *values, RUXferWriter *w) {
  for (int k = 0; k < format->count; k++) {
    if (!RUXferEncodeValue(format->unit[k], values->v[k], w)) {
      return FALSE;
    }
  }
  return TRUE;
}

} // namespace

Bool RUXferMarshal(const RUXferFormat *format, const RUXferValues *values, IPCMessageBuffer **m,
                   uint32 *length) {
  RUXferWriter w(m);
  Bool ok = RUXferEncode(format, values, &w);
  *length = w.Length();
  return ok;
}

/*
 * Decoding.
 */

namespace {

class RUXferReader {
 public:
  RUXferReader(const uint8 *data, uint32 length) : p_(data), left_(length) {}

  // n is 64 bits wide so that a 32-bit count times its element size arrives here without wrapping.
  // A failed take leaves the cursor where it was.
  Bool Take(uint64 n, const uint8 **bytes) {
    if (n > left_) {
      return FALSE;
    }
    *bytes = p_;
    p_ += n;
    left_ -= (uint32)n;
    return TRUE;
  }
  Bool U32(uint32 *v) {
    const uint8 *b;
    if (!Take(4, &b)) {
      return FALSE;
    }
    memcpy(v, b, 4);
    return TRUE;
  }
  Bool U64(uint64 *v) {
    const uint8 *b;
    if (!Take(8, &b)) {
      return FALSE;
    }
    memcpy(v, b, 8);
    return TRUE;
  }
  // A length, then that many bytes ending in a NUL; NULL for length 0.
  Bool String(const char **s) {
    uint32 n;
    const uint8 *b;
    if (!U32(&n)) {
      return FALSE;
    }
    if (n == 0) {
      *s = NULL;
      return TRUE;
    }
    // With the last byte known to be a NUL, string functions on the result stop inside the
    // payload. The && order matters: b is set only when Take succeeds.
    if (!Take(n, &b) || b[n - 1] != '\0') {
      return FALSE;
    }
    *s = reinterpret_cast<const char *>(b);
    return TRUE;
  }
  uint32 Left() const { return left_; }

 private:
  const uint8 *p_;
  uint32 left_;
};

Bool RUXferDecode(const RUXferFormat *format, RUXferReader *r, int freeWords, RUXferDecoded *d,
                  RUXferValues *values);

// Elements in the payload, or an aligned copy of them when the payload has
// them off their natural alignment.
const void *RUXferElements(const uint8 *bytes, size_t size, size_t align, RUXferDecoded *d) {
  if (reinterpret_cast<UPtr>(bytes) % align == 0) {
    return bytes;
  }
  // uint64 storage suits both element sizes; three int32 take 12 bytes and so two words. Adding
  // further copies later moves the inner vectors but not their heap storage, so pointers returned
  // earlier stay valid.
  d->alignedCopies.emplace_back((size + 7) / 8);
  memcpy(d->alignedCopies.back().data(), bytes, size);
  return d->alignedCopies.back().data();
}

Bool RUXferDecodeArray(const RUXferUnit &u, RUXferReader *r, RUXferDecoded *d, RUXferValue *v) {
  uint32 raw;
  const uint8 *bytes;
  if (!r->U32(&raw) || (int32)raw < 0) {
    return FALSE;
  }
  uint64 n = raw;
  v->count = (int32)raw;
  v->data = NULL;
  switch (u.type) {
  case 'd':
    if (!r->Take(n * 4, &bytes)) {
      return FALSE;
    }
    v->data = n > 0 ? RUXferElements(bytes, n * 4, 4, d) : NULL;
    return TRUE;
  case 'l':
  case 'f':
    if (!r->Take(n * 8, &bytes)) {
      return FALSE;
    }
    v->data = n > 0 ? RUXferElements(bytes, n * 8, 8, d) : NULL;
    return TRUE;
  case 'a':
    // Rounds up to the whole words that the encoder pads to: 5 bytes occupy 8. The count stays 5,
    // so the padding is skipped but not reported.
    if (!r->Take((n + 3) / 4 * 4, &bytes)) {
      return FALSE;
    }
    v->data = n > 0 ? bytes : NULL;
    return TRUE;
  default: { // 's': every string takes at least its length word
    // Bounds the table allocated below by the bytes really present: an input string needs a
    // pointer slot and a length word, an output string the length word only. A count of a million
    // with 100 bytes left fails here, before any allocation.
    if (n * (u.output ? 4 : 8) > r->Left()) {
      return FALSE;
    }
    // The slots of the pointer table are stepped over unread; the table handed out is built from
    // the strings that follow.
    if (!u.output && !r->Take(n * 4, &bytes)) {
      return FALSE;
    }
    if (n == 0) {
      return TRUE;
    }
    d->stringTables.emplace_back(n);
    std::vector<const char *> &table = d->stringTables.back();
    for (uint64 i = 0; i < n; i++) {
      if (!r->String(&table[i])) {
        return FALSE;
      }
    }
    v->data = table.data();
    return TRUE;
  }
  }
}

// A record: its format text (at most 4 bytes per argument word still free),
// the byte length of its fields, and fields that decode by that format.
Bool RUXferDecodeRecord(RUXferReader *r, int freeWords, RUXferValue *v) {
  uint32 textLength, fieldLength;
  const uint8 *text, *fields;
  if (!r->U32(&textLength) || textLength == 0 || textLength > 4u * (uint32)freeWords ||
      !r->Take(textLength, &text) || text[textLength - 1] != '\0') {
    return FALSE;
  }
  const char *formatText = reinterpret_cast<const char *>(text);
  RUXferFormat format;
  if (!RUXferParseFormat(formatText, FALSE, freeWords, &format) || !r->U32(&fieldLength) ||
      !r->Take(fieldLength, &fields)) {
    return FALSE;
  }
  // The fields are decoded into a throwaway result just to prove that they fit the format exactly.
  // The value keeps the raw bytes and the format text, both inside the payload, for a later
  // decode.
  RUXferReader fieldReader(fields, fieldLength);
  RUXferDecoded check;
  // Each level hands on only the words its own format left free, which bounds the recursion. A
  // message format of a single ">." leaves 14, each nested ">." takes 2 more, and at 0 free words
  // any record text is too long.
  if (!RUXferDecode(&format, &fieldReader, freeWords - format.words, &check, &check.values) ||
      fieldReader.Left() != 0) {
    return FALSE;
  }
  v->format = formatText;
  v->data = fieldLength > 0 ? fields : NULL;
  v->count = (int32)fieldLength;
  return TRUE;
}

Bool RUXferDecodeValue(const RUXferUnit &u, RUXferReader *r, int freeWords, RUXferDecoded *d,
                       RUXferValue *v) {
  v->type = u.type;
  v->array = u.array;
  if (u.array) {
    return RUXferDecodeArray(u, r, d, v);
  }
  uint32 w;
  uint64 q;
  const uint8 *bytes;
  switch (u.type) {
  case 'd':
    if (!r->U32(&w)) {
      return FALSE;
    }
    v->i = (int32)w;
    return TRUE;
  case 'a':
    if (!r->U32(&w)) {
      return FALSE;
    }
    // The upper three bytes of the slot are ignored.
    v->i = (int32)(int8)(uint8)(w & 0xff);
    return TRUE;
  case 'l':
    if (!r->U64(&q)) {
      return FALSE;
    }
    v->l = (int64)q;
    return TRUE;
  case 'f':
    if (!r->U64(&q)) {
      return FALSE;
    }
    memcpy(&v->f, &q, sizeof v->f);
    return TRUE;
  case 's':
    return r->String(&v->s);
  case 'b':
    if (!r->U32(&w) || !r->Take(w, &bytes)) {
      return FALSE;
    }
    v->data = w > 0 ? bytes : NULL;
    v->count = (int32)w;
    return TRUE;
  case '.':
    return RUXferDecodeRecord(r, freeWords, v);
  case 'v':
    return TRUE;
  default:
    return FALSE;
  }
}

Bool RUXferDecode(const RUXferFormat *format, RUXferReader *r, int freeWords, RUXferDecoded *d,
                  RUXferValues *values) {
  values->count = format->count;
  for (int k = 0; k < format->count; k++) {
    if (!RUXferDecodeValue(format->unit[k], r, freeWords, d, &values->v[k])) {
      return FALSE;
    }
  }
  return TRUE;
}

} // namespace

// The format must have been parsed with a budget of at most RUXFER_MAX_WORDS, or the free words
// passed on would be negative. The decoded values point into data, which has to outlive them.
Bool RUXferUnmarshal(const RUXferFormat *format, const uint8 *data, uint32 length,
                     RUXferDecoded *decoded) {
  // Decoding sets just the members that belong to a value's type; clearing first makes the others,
  // and the slots beyond the count, read as zero or NULL.
  memset(&decoded->values, 0, sizeof decoded->values);
  RUXferReader r(data, length);
  return RUXferDecode(format, &r, RUXFER_MAX_WORDS - format->words, decoded, &decoded->values) &&
         r.Left() == 0;
}
