// What the tests of the VM list files and of their users share: the entries of
// an open list file as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vmlist/vmList.h"

// The entries of the slot's file as "KEY: NAME=VALUE NAME=VALUE", one each.
inline std::vector<std::string> VMListTest_Entries(int slot) {
  VMListEntry *entries = nullptr;
  int count = VMList_ReadAll(slot, &entries);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    std::string line = std::string(entries[i].key) + ":";
    for (int32 p = 0; p < entries[i].propCount; p++) {
      line += std::string(" ") + entries[i].props[p].name + "=" + entries[i].props[p].value;
    }
    out.push_back(line);
  }
  if (count > 0) {
    EXPECT_EQ(entries[count].key, nullptr);
    EXPECT_EQ(entries[count].propCount, -1);
  }
  VMList_FreeEntries(entries, count);
  return out;
}
