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
  unsigned params; // bit per InfoLinkParam
};

const unsigned kLogAndCore = 1u << INFOLINK_LOG_FILE | 1u << INFOLINK_CORE_LOCATION;

const InfoLinkTopic kTopics[] = {
    {1, 0},   {2, 0},  {3, 0},  {4, 0},  {5, 0},   {6, 0},   {7, 0},   {8, kLogAndCore}, {9, 0},
    {10, 0},  {11, 0}, {12, 0}, {13, 0}, {127, 0}, {17, 0},  {18, 0},  {19, 0},          {50, 0},
    {128, 0}, {26, 0}, {27, 0}, {28, 0}, {33, 0},  {34, 0},  {35, 0},  {39, 0},          {40, 0},
    {154, 0}, {43, 0}, {47, 0}, {46, 0}, {323, 0}, {131, 0}, {329, 0}, {324, 0},         {132, 0},
    {330, 0}, {97, 0}, {98, 0}, {99, 0}, {100, 0}, {151, 0}, {152, 0}, {153, 0},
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
