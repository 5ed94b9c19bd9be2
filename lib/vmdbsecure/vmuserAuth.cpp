// PAM conversation: the password answers every prompt that does not echo, the
// user name every prompt that does; informational messages get no answer.
#include "lib/vmdbsecure/vmuserAuth.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/user/log.h"

namespace {

// Carries the two strings from VmuSPAuth_Pam to the conversation callback. The function puts this
// struct on its stack and hands PAM its address, PAM passes that address back as data on each
// call, and VmuSPPamConverse picks one of the strings for each prompt. The struct only borrows its
// pointers, so it and both strings must outlive the PAM handle.
struct VmuSPPamAnswers {
  const char *user;
  const char *password;
};

void VmuSPPamFreeResponses(struct pam_response *r, int n) {
  for (int i = 0; i < n; i++) {
    if (r[i].resp != NULL) {
      memset(r[i].resp, 0, strlen(r[i].resp));
      free(r[i].resp);
    }
  }
  free(r);
}

int VmuSPPamConverse(int n, const struct pam_message **msgs, struct pam_response **out,
                     void *data) {
  const VmuSPPamAnswers *answers = (const VmuSPPamAnswers *)data;
  // A count outside 1 to PAM_MAX_NUM_MSG is refused before msgs is read or memory is sized from
  // it.
  if (n <= 0 || n > PAM_MAX_NUM_MSG) {
    return PAM_CONV_ERR;
  }
  // Zeroed memory matters: a NULL resp marks a message without an answer, and
  // VmuSPPamFreeResponses relies on it.
  struct pam_response *r = (struct pam_response *)calloc((size_t)n, sizeof *r);
  if (r == NULL) {
    return PAM_BUF_ERR;
  }
  for (int i = 0; i < n; i++) {
    const char *answer = NULL;
    switch (msgs[i]->msg_style) {
    case PAM_PROMPT_ECHO_OFF:
      answer = answers->password;
      break;
    case PAM_PROMPT_ECHO_ON:
      answer = answers->user;
      break;
    case PAM_ERROR_MSG:
    case PAM_TEXT_INFO:
      continue;
    default:
      // The whole array can be freed at any point. If the third of four messages fails, entries 0
      // and 1 hold copies and entries 2 and 3 are still NULL.
      VmuSPPamFreeResponses(r, n);
      return PAM_CONV_ERR;
    }
    // PAM frees the responses it receives, so each answer must be a heap copy of its own.
    r[i].resp = strdup(answer != NULL ? answer : "");
    if (r[i].resp == NULL) {
      VmuSPPamFreeResponses(r, n);
      return PAM_BUF_ERR;
    }
  }
  *out = r;
  return PAM_SUCCESS;
}

} // namespace

Bool VmuSPAuth_Pam(void *data, const char *user, const char *password) {
  const VmuSPPamService *svc = (const VmuSPPamService *)data;
  const char *service = svc != NULL && svc->service != NULL ? svc->service : VMUSP_PAM_SERVICE;
  const char *confDir = svc != NULL ? svc->confDir : NULL;
  if (user == NULL || *user == '\0' || password == NULL) {
    return FALSE;
  }
  if (confDir != NULL) {
    // A private configuration must name the service itself: no fallback to "other".
    std::string file = std::string(confDir) + "/" + service;
    if (access(file.c_str(), R_OK) != 0) {
      Log("SP: PAM service %s not found in %s\n", service, confDir);
      return FALSE;
    }
  }
  VmuSPPamAnswers answers = {user, password};
  struct pam_conv conv = {VmuSPPamConverse, &answers};
  pam_handle_t *pamh = NULL;
  // A NULL confDir selects the system's configuration.
  int r = pam_start_confdir(service, user, &conv, confDir, &pamh);
  if (r != PAM_SUCCESS) {
    Log("SP: PAM service %s could not start: %s\n", service, pam_strerror(pamh, r));
    if (pamh != NULL) {
      pam_end(pamh, r);
    }
    return FALSE;
  }
  r = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (r == PAM_SUCCESS) {
    // Runs only after the password was accepted; its result replaces r, so both steps must
    // succeed.
    r = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  }
  if (r != PAM_SUCCESS) {
    Log("SP: PAM refused user %s: %s\n", user, pam_strerror(pamh, r));
  }
  // Comes after pam_strerror, which still needs the handle. r is left unchanged so that it decides
  // the return value.
  pam_end(pamh, r);
  return r == PAM_SUCCESS;
}
