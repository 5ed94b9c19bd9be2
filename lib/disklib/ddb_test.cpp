/*
 * Checks the disk database through its public functions: key order, replacement in place,
 * byte-exact keys and integer parsing. Each test builds its own store and frees it, along with the
 * copies the getters hand out.
 */
#include "lib/disklib/ddb.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Turns the key array into a vector for comparison, freeing each key as it is copied and then the
// array itself.
std::vector<std::string> Keys(const DDB *ddb) {
  std::vector<std::string> out;
  char **keys = DDB_GetKeys(ddb);
  for (char **k = keys; *k != nullptr; k++) {
    out.push_back(*k);
    free(*k);
  }
  free(keys);
  return out;
}

TEST(DDB, NewestKeyFirstAndChangesInPlace) {
  DDB *ddb = DDB_New();
  EXPECT_TRUE(Keys(ddb).empty());
  DDB_Set(ddb, "a", "1");
  DDB_Set(ddb, "b", "2");
  DDB_SetFormat(ddb, "c", "%d-%s", 3, "x");
  EXPECT_EQ(Keys(ddb), (std::vector<std::string>{"c", "b", "a"}));
  // Setting "a" again must not move it to the front.
  DDB_Set(ddb, "a", "new");
  EXPECT_EQ(Keys(ddb), (std::vector<std::string>{"c", "b", "a"}));
  char *v = DDB_Get(ddb, "a");
  EXPECT_STREQ(v, "new");
  free(v);
  v = DDB_Get(ddb, "c");
  EXPECT_STREQ(v, "3-x");
  free(v);
  EXPECT_EQ(DDB_Get(ddb, "missing"), nullptr);

  DDB_Set(ddb, "adapterType", "ide");
  DDB_Set(ddb, "adaptertype", "buslogic");
  v = DDB_Get(ddb, "adapterType");
  EXPECT_STREQ(v, "ide");
  free(v);
  DDB_Free(ddb);
}

TEST(DDB, GetInt) {
  DDB *ddb = DDB_New();
  DDB_Set(ddb, "digits", "12abc");
  DDB_Set(ddb, "letters", "abc");
  struct Case {
    const char *key;
    Bool ok;
    int value;
  };
  const Case cases[] = {{"digits", TRUE, 12}, {"letters", FALSE, -1}, {"absent", FALSE, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // The -1 shows whether a failed read left the caller's variable alone.
    int value = -1;
    EXPECT_EQ(DDB_GetInt(ddb, c.key, &value), c.ok);
    EXPECT_EQ(value, c.value);
  }
  DDB_Free(ddb);
}

} // namespace
