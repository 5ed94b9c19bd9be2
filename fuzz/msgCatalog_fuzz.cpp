// Message catalogues (".vmsg" dictionaries of message ids and texts), which
// translators and installations supply: a catalogue loads or is refused
// whole, and a text it gives for a message with conversions is only used when
// it is safe with the message's arguments. The catalogue is dropped after each
// input.
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/msgCatalog/msgCatalog.h"
#include "lib/user/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string path = dir.Write("fuzz.vmsg", data, size);
  if (Msg_LoadMessageFile("xx", path.c_str())) {
    free(Msg_GetString("@&!*@*@(msg.fuzz.plain)Plain text"));
    free(Msg_GetPlainString("@&!*@*@(msg.fuzz.plain)Plain text"));
    free(Msg_Format("@&!*@*@(msg.fuzz.format)File \"%s\", line %d, %u of %lld bytes (%.1f%%)",
                    "name", 7, 8u, 9ll, 1.5));
    free(Msg_Format("@&!*@*@(msg.fuzz.pointer)At %p %c %x", (void *)&path, 'c', 255u));
    Msg_Append("@&!*@*@(msg.fuzz.append)Appended %s and %d\n", "text", 3);
    Msg_GetMessages();
    free(Msg_StripMsgId("@&!*@*@(msg.fuzz.plain)Plain text"));
  }
  Msg_SetLocale(NULL, NULL);
  fuzz::EndInput();
  return 0;
}
