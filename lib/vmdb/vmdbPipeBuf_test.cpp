#include "lib/vmdb/vmdbPipeBuf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct BufFree {
  void operator()(VmdbPipeBuf *b) const { VmdbPipeBuf_Free(b); }
};
typedef std::unique_ptr<VmdbPipeBuf, BufFree> Buf;

Buf NewBuf(int direction, Bool compressed = FALSE) {
  return Buf(VmdbPipeBuf_Alloc(direction, compressed));
}

std::string Held(const VmdbPipeBuf *b) {
  return std::string(VmdbPipeBuf_GetReadPtr(b), VmdbPipeBuf_GetReadLen(b));
}

// The bytes a write buffer builds for the messages (each a list of items).
std::string Encode(const std::vector<std::vector<const char *>> &messages) {
  Buf w = NewBuf(VMDB_PIPEBUF_WRITE);
  for (const auto &m : messages) {
    for (const char *item : m) {
      EXPECT_EQ(VmdbPipeBuf_WriteStr(w.get(), item), 0);
    }
    EXPECT_EQ(VmdbPipeBuf_EndMessage(w.get()), 0);
  }
  return Held(w.get());
}

MemAllocator Malloc() {
  MemAllocator a;
  EXPECT_TRUE(MemAllocator_InitMalloc(&a));
  return a;
}

TEST(VmdbPipeBuf, WritesItems) {
  struct Case {
    std::vector<const char *> items;
    std::string bytes;
  };
  const std::string q(26, 'q');
  const Case cases[] = {
      {{""}, std::string("0 \0", 3)},
      {{nullptr}, std::string("0 \0", 3)},
      {{"abc", "\n"}, std::string("3 abc1 \n\0", 9)},
      {{q.c_str()}, "1a " + q + std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Encode({c.items}), c.bytes);
  }
  Buf w = NewBuf(VMDB_PIPEBUF_WRITE);
  EXPECT_TRUE(VmdbPipeBuf_IsEmpty(w.get()));
  VmdbPipeBuf_WriteStr(w.get(), "");
  EXPECT_FALSE(VmdbPipeBuf_IsEmpty(w.get()));
  VmdbPipeBuf_Consume(w.get(), 2);
  EXPECT_EQ(VmdbPipeBuf_GetReadLen(w.get()), 0u);
  EXPECT_TRUE(VmdbPipeBuf_Reset(w.get(), 0, 0));
  EXPECT_TRUE(VmdbPipeBuf_IsEmpty(w.get()));
}

TEST(VmdbPipeBuf, CapacityRule) {
  const uint32 cases[][2] = {{0, 1024},      {1024, 1024},   {1025, 2048},    {4097, 8192},
                             {65535, 65536}, {65536, 65536}, {65537, 131072}, {200000, 262144}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(VmdbPipeBuf_CapacityFor(c[0]), c[1]);
  }
  // Growing for a need, and shrinking again on a reset to small positions.
  Buf r = NewBuf(VMDB_PIPEBUF_READ);
  EXPECT_EQ(r->capacity, 1024u);
  std::string bytes(1025, 'x');
  EXPECT_EQ(VmdbPipeBuf_PutRaw(r.get(), bytes.data(), (uint32)bytes.size()), 1);
  EXPECT_EQ(r->capacity, 2048u);
  std::string more(65537 - 1025, 'x');
  EXPECT_EQ(VmdbPipeBuf_PutRaw(r.get(), more.data(), (uint32)more.size()), 1);
  EXPECT_EQ(r->capacity, 131072u);
  EXPECT_TRUE(VmdbPipeBuf_Reset(r.get(), 0, 10));
  EXPECT_EQ(r->capacity, 1024u);
}

TEST(VmdbPipeBuf, ReadsItemsMessageByMessage) {
  Buf r = NewBuf(VMDB_PIPEBUF_READ);
  std::string two = Encode({{"abc", ""}, {"de"}});
  std::string partial = Encode({{"f"}});
  // Both messages and the start of a third arrive in one read.
  std::string wire = two + partial.substr(0, 2);
  EXPECT_EQ(VmdbPipeBuf_PutRaw(r.get(), wire.data(), (uint32)wire.size()), 0);
  char out[8];
  EXPECT_EQ(VmdbPipeBuf_ReadStr(r.get(), out, 3), VMDB_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(VmdbPipeBuf_ReadStr(r.get(), out, 4), 0);
  EXPECT_STREQ(out, "abc");
  MemAllocator a = Malloc();
  char *s = (char *)1;
  EXPECT_EQ(VmdbPipeBuf_AllocReadStr(r.get(), &a, &s), 0); // another message is here
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(VmdbPipeBuf_AllocReadStr(r.get(), &a, &s), 1); // none after this one
  EXPECT_STREQ(s, "de");
  a.free(&a, s);
  EXPECT_EQ(Held(r.get()), partial.substr(0, 2));
  EXPECT_EQ(VmdbPipeBuf_PutRaw(r.get(), partial.data() + 2, (uint32)partial.size() - 2), 0);
  EXPECT_EQ(VmdbPipeBuf_ReadStr(r.get(), out, sizeof out), 1);
  EXPECT_STREQ(out, "f");
  EXPECT_EQ(VmdbPipeBuf_GetReadLen(r.get()), 0u);
}

TEST(VmdbPipeBuf, RefusesMalformedItems) {
  struct Case {
    std::string bytes;
    VmdbResult expected;
  };
  const Case cases[] = {
      {std::string("x abc\0", 6), VMDB_E_PIPE_READ_FAILED},
      {std::string(" abc\0", 5), VMDB_E_PIPE_READ_FAILED},
      {std::string("3abc\0", 5), VMDB_E_PIPE_READ_FAILED},
      {"3 abc", VMDB_E_PIPE_READ_FAILED},                        // bytes run to the very end
      {std::string("5 abc\0", 6), VMDB_E_PIPE_READ_FAILED},      // longer than the message
      {std::string("1000001 a\0", 10), VMDB_E_PIPE_BAD_TOKEN},   // above the item limit
      {std::string("000000001 a\0", 12), VMDB_E_PIPE_BAD_TOKEN}, // nine digits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    Buf r = NewBuf(VMDB_PIPEBUF_READ);
    VmdbPipeBuf_PutRaw(r.get(), c.bytes.data(), (uint32)c.bytes.size());
    char out[64];
    EXPECT_EQ(VmdbPipeBuf_ReadStr(r.get(), out, sizeof out), c.expected);
    MemAllocator a = Malloc();
    char *s = nullptr;
    EXPECT_EQ(VmdbPipeBuf_AllocReadStr(r.get(), &a, &s), c.expected);
    EXPECT_EQ(s, nullptr);
  }
}

TEST(VmdbPipeBuf, EndlessMessageStopsAtTheLimit) {
  Buf r = NewBuf(VMDB_PIPEBUF_READ);
  EXPECT_EQ(r->limit, VMDB_PIPE_MAX_MESSAGE);
  VmdbPipeBuf_SetLimit(r.get(), 100000);
  std::string chunk(4096, 'z');
  VmdbResult ret = VMDB_S_FALSE;
  int chunks = 0;
  while (ret == VMDB_S_FALSE && chunks < 1000) {
    ret = VmdbPipeBuf_PutRaw(r.get(), chunk.data(), (uint32)chunk.size());
    chunks++;
  }
  EXPECT_EQ(ret, VMDB_E_PIPE_BAD_TOKEN);
  EXPECT_EQ(chunks, 25);
  EXPECT_LE(r->writeEnd, 100000u);
}

// Deflates messages and returns, for each, the compressed bytes it added.
std::vector<std::string> Deflate(const std::vector<std::vector<std::string>> &messages) {
  Buf w = NewBuf(VMDB_PIPEBUF_WRITE, TRUE);
  std::vector<std::string> out;
  for (const auto &m : messages) {
    for (const std::string &item : m) {
      EXPECT_EQ(VmdbPipeBuf_WriteStr(w.get(), item.c_str()), 0);
    }
    EXPECT_EQ(VmdbPipeBuf_EndMessage(w.get()), 0);
    out.push_back(Held(w.get()));
    VmdbPipeBuf_Consume(w.get(), VmdbPipeBuf_GetReadLen(w.get()));
    EXPECT_TRUE(VmdbPipeBuf_Reset(w.get(), 0, 0));
  }
  return out;
}

TEST(VmdbPipeBuf, CompressedMessagesInflateOneByOne) {
  std::string big;
  for (int i = 0; i < 3000; i++) {
    big += "/vm/#" + std::to_string(i) + "/config/";
  }
  const std::vector<std::vector<std::string>> messages = {
      {"VERSION", "\n", "1", "2", "\n", "\n"}, {big, ""}, {"STATUS", "0", "\n", "\n"}};
  std::vector<std::string> wire = Deflate(messages);
  // The zlib header: deflated with a 512-byte window (window bits 9) at the
  // fastest level, so that an inflater with window bits 11 takes it.
  ASSERT_GE(wire[0].size(), 2u);
  EXPECT_EQ(wire[0].substr(0, 2), "\x18\x19");

  // A plain zlib inflater with the same window gives back every message as soon
  // as its bytes are in, and each message's bytes end with the sync-flush mark.
  z_stream s = {};
  ASSERT_EQ(inflateInit2(&s, 11), Z_OK);
  for (size_t i = 0; i < messages.size(); i++) {
    SCOPED_TRACE(i);
    const std::string &bytes = wire[i];
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\0\0\xff\xff", 4));
    std::string plain(1 << 20, '\0');
    s.next_in = (Bytef *)bytes.data();
    s.avail_in = (uInt)bytes.size();
    s.next_out = (Bytef *)&plain[0];
    s.avail_out = (uInt)plain.size();
    EXPECT_EQ(inflate(&s, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(s.avail_in, 0u);
    plain.resize(plain.size() - s.avail_out);
    std::vector<const char *> items;
    for (const std::string &item : messages[i]) {
      items.push_back(item.c_str());
    }
    EXPECT_EQ(plain, Encode({items}));
  }
  inflateEnd(&s);

  // A compressed read buffer fed the same bytes in odd-sized chunks reads the items.
  Buf r = NewBuf(VMDB_PIPEBUF_READ, TRUE);
  std::string all = wire[0] + wire[1] + wire[2];
  size_t at = 0;
  std::vector<char> out(big.size() + 1);
  for (const auto &m : messages) {
    while (at < all.size()) {
      size_t n = std::min<size_t>(37, all.size() - at);
      VmdbResult ret = VmdbPipeBuf_PutRaw(r.get(), all.data() + at, (uint32)n);
      at += n;
      ASSERT_GE(ret, 0);
      if (ret == 0) {
        break;
      }
    }
    for (size_t k = 0; k < m.size(); k++) {
      VmdbResult ret = VmdbPipeBuf_ReadStr(r.get(), out.data(), (uint32)out.size());
      EXPECT_GE(ret, 0);
      if (k + 1 < m.size()) {
        EXPECT_EQ(ret, 0);
      }
      EXPECT_EQ(std::string(out.data()), m[k]);
    }
  }
  EXPECT_EQ(at, all.size());
  EXPECT_EQ(VmdbPipeBuf_GetReadLen(r.get()), 0u);
}

TEST(VmdbPipeBuf, CompressedBombStopsAtTheLimit) {
  std::string huge(1 << 20, 'a');
  std::vector<std::string> wire = Deflate({{huge}});
  ASSERT_LT(wire[0].size(), 16384u);
  Buf r = NewBuf(VMDB_PIPEBUF_READ, TRUE);
  VmdbPipeBuf_SetLimit(r.get(), 65536);
  EXPECT_EQ(VmdbPipeBuf_PutRaw(r.get(), wire[0].data(), (uint32)wire[0].size()),
            VMDB_E_PIPE_BAD_TOKEN);
  EXPECT_LE(r->writeEnd, 65536u);
  // A message as long as the limit passes compressed as it does plain; one
  // byte more fails either way.
  struct Case {
    uint32 total; // bytes of the message, its NUL included
    Bool compressed;
    VmdbResult put;
  };
  const Case cases[] = {
      {4095, TRUE, VMDB_S_OK},
      {4096, TRUE, VMDB_S_OK},
      {4097, TRUE, VMDB_E_PIPE_BAD_TOKEN},
      {4096, FALSE, VMDB_S_OK},
      {4097, FALSE, VMDB_E_PIPE_BAD_TOKEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + (c.compressed ? " compressed" : " plain"));
    std::string item(c.total - 1 - 4, 'm'); // headed "ffa " to "ffc ", four bytes
    Buf w = NewBuf(VMDB_PIPEBUF_WRITE, c.compressed);
    ASSERT_EQ(VmdbPipeBuf_WriteStr(w.get(), item.c_str()), 0);
    ASSERT_EQ(VmdbPipeBuf_EndMessage(w.get()), 0);
    Buf in = NewBuf(VMDB_PIPEBUF_READ, c.compressed);
    VmdbPipeBuf_SetLimit(in.get(), 4096);
    EXPECT_EQ(VmdbPipeBuf_PutRaw(in.get(), VmdbPipeBuf_GetReadPtr(w.get()),
                                 VmdbPipeBuf_GetReadLen(w.get())),
              c.put);
    EXPECT_LE(in->writeEnd, 4096u);
    if (c.put == VMDB_S_OK) {
      std::vector<char> got(c.total);
      EXPECT_EQ(VmdbPipeBuf_ReadStr(in.get(), got.data(), c.total), VMDB_S_FALSE);
      EXPECT_EQ(std::string(got.data()), item);
    }
  }
  // Bytes that are no zlib stream at all fail the same way as a broken one.
  Buf junk = NewBuf(VMDB_PIPEBUF_READ, TRUE);
  EXPECT_EQ(VmdbPipeBuf_PutRaw(junk.get(), "not zlib", 8), VMDB_E_PIPE_WRITE_FAILED);
}

} // namespace
