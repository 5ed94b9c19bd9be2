// The proxy's reader of what the remote side sends, without a socket, for the
// proxy itself, its tests and its fuzz harness. The reader asks for a 15-byte
// common header, then for the rest of the message the header announces, and
// says what it read.
#pragma once

#include "lib/misc/basicTypes.h"

enum QuillonRemoteReadResult {
  QUILLON_REMOTE_READ_MORE = 0,     // the rest of a message is to follow
  QUILLON_REMOTE_READ_REPLY = 1,    // a whole reply that passed its check
  QUILLON_REMOTE_READ_IGNORED = 2,  // a whole request, or a whole message of neither kind
  QUILLON_REMOTE_READ_DROPPED = 3,  // a malformed header, dropped
  QUILLON_REMOTE_READ_TOO_LONG = 4, // a message over the limit: give up the connection
};

struct QuillonRemoteReader {
  uint8 header[15];
  Bool readingHeader;
  uint8 *message; // header and rest, once the rest is awaited or read
  uint32 total;   // the message's length
};

void QuillonRemoteReader_Init(QuillonRemoteReader *r);
// Where the next bytes go and exactly how many (never 0).
void QuillonRemoteReader_Want(QuillonRemoteReader *r, uint8 **buf, uint32 *len);
// Those bytes have arrived.
QuillonRemoteReadResult QuillonRemoteReader_Got(QuillonRemoteReader *r);
// The whole message just read, until QuillonRemoteReader_Next.
const uint8 *QuillonRemoteReader_Message(const QuillonRemoteReader *r, uint32 *len);
// Lets go of the message and awaits the next header.
void QuillonRemoteReader_Next(QuillonRemoteReader *r);
void QuillonRemoteReader_Destroy(QuillonRemoteReader *r);

// The open request of a VM: 41 bytes plus both paths' lengths (a null path is
// empty); the caller frees it.
char *QuillonRemoteInt_NewOpenRequest(uint32 cookie, uint32 flags, const char *metadataPath,
                                      const char *configPath, uint32 *length);
