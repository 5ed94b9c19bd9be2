// Links to the web pages that explain a problem. Each page has a numeric topic;
// a few topics also carry facts about this installation (the log file) as extra
// query parameters. The parameters are process-wide and guarded by one lock, as
// the log sets them while other threads may be building links.
#include "lib/user/infoLink.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "lib/misc/escape.h"
#include "lib/user/preference.h"

namespace {

// The information pages live on this host unless the setting names another.
const char kDefaultHost[] = "www.qorvex.com";
const char kHostSetting[] = "infoLink.host";

enum InfoLinkParam {
  INFOLINK_LOG_FILE,
  INFOLINK_CORE_LOCATION,
  INFOLINK_NUM_PARAMS,
};

const char *const kParamNames[INFOLINK_NUM_PARAMS] = {"logFile", "coreLocation"};

struct InfoLinkTopic {
  int id;
  unsigned params;  // bit per InfoLinkParam
  const char *name; // what the desktop asks the host's link table for
};

const unsigned kLogAndCore = 1u << INFOLINK_LOG_FILE | 1u << INFOLINK_CORE_LOCATION;

// The first rows are the links of the desktop's Help menu; the rest are known
// by their number.
const InfoLinkTopic kTopics[] = {
    {1, 0, "qorvex"},     {2, 0, "support"},    {3, 0, "products"},   {4, 0, "report"},
    {5, 0, "topic5"},     {6, 0, "topic6"},     {7, 0, "topic7"},     {8, kLogAndCore, "topic8"},
    {9, 0, "topic9"},     {10, 0, "topic10"},   {11, 0, "topic11"},   {12, 0, "topic12"},
    {13, 0, "topic13"},   {127, 0, "topic127"}, {17, 0, "topic17"},   {18, 0, "topic18"},
    {19, 0, "topic19"},   {50, 0, "topic50"},   {128, 0, "topic128"}, {26, 0, "topic26"},
    {27, 0, "topic27"},   {28, 0, "topic28"},   {33, 0, "topic33"},   {34, 0, "topic34"},
    {35, 0, "topic35"},   {39, 0, "topic39"},   {40, 0, "topic40"},   {154, 0, "topic154"},
    {43, 0, "topic43"},   {47, 0, "topic47"},   {46, 0, "topic46"},   {323, 0, "topic323"},
    {131, 0, "topic131"}, {329, 0, "topic329"}, {324, 0, "topic324"}, {132, 0, "topic132"},
    {330, 0, "topic330"}, {97, 0, "topic97"},   {98, 0, "topic98"},   {99, 0, "topic99"},
    {100, 0, "topic100"}, {151, 0, "topic151"}, {152, 0, "topic152"}, {153, 0, "topic153"},
};
static_assert(sizeof kTopics / sizeof kTopics[0] == 44, "one row per information topic");

// Escaped names and values are cut to what fits in this many bytes.
const size_t kEscapedMax = 1024;

std::mutex gLock;
char *gValues[INFOLINK_NUM_PARAMS];

const InfoLinkTopic *InfoLinkFindTopic(int id) {
  for (const InfoLinkTopic &t : kTopics) {
    if (t.id == id) {
      return &t;
    }
  }
  return nullptr;
}

} // namespace

void InfoLink_SetParam(const char *param, const char *value) {
  if (param == NULL) {
    return;
  }
  for (int i = 0; i < INFOLINK_NUM_PARAMS; i++) {
    if (strcmp(param, kParamNames[i]) == 0) {
      char *copy = value == NULL ? NULL : strdup(value);
      std::lock_guard<std::mutex> guard(gLock);
      free(gValues[i]);
      gValues[i] = copy;
      return;
    }
  }
}

void InfoLink_ClearParams(void) {
  std::lock_guard<std::mutex> guard(gLock);
  for (char *&v : gValues) {
    free(v);
    v = NULL;
  }
}

char *InfoLink_GetUrl(int topic, Bool withParams) {
  const InfoLinkTopic *row = topic == 0 ? nullptr : InfoLinkFindTopic(topic);
  if (row == nullptr) {
    return NULL;
  }
  try {
    char *host = Preference_GetString(kDefaultHost, kHostSetting);
    std::string url = "http://";
    url += host != NULL ? host : kDefaultHost;
    free(host);
    url += "/info?id=";
    url += std::to_string(topic);
    if (withParams) {
      std::lock_guard<std::mutex> guard(gLock);
      for (int i = 0; i < INFOLINK_NUM_PARAMS; i++) {
        if ((row->params & (1u << i)) == 0 || gValues[i] == NULL) {
          continue;
        }
        char name[kEscapedMax];
        char value[kEscapedMax];
        Escape_UrlComponent(kParamNames[i], name, sizeof name);
        Escape_UrlComponent(gValues[i], value, sizeof value);
        url += '&';
        url += name;
        url += '=';
        url += value;
      }
    }
    return strdup(url.c_str());
  } catch (const std::bad_alloc &) {
    return NULL;
  }
}

int InfoLink_GetTopicCount(void) {
  return (int)(sizeof kTopics / sizeof kTopics[0]);
}

Bool InfoLink_GetTopic(int index, int *id, const char **name) {
  if (index < 0 || index >= InfoLink_GetTopicCount()) {
    return FALSE;
  }
  *id = kTopics[index].id;
  *name = kTopics[index].name;
  return TRUE;
}
