// Checking a host user's password for the per-user policy's createSession
// command, through the host's PAM stack: authentication and then the account
// check (an expired or locked account gets no session). Nothing is logged of the
// password, and the copies handed to PAM are zeroed before they are freed.
#pragma once

#include "lib/misc/basicTypes.h"

#define VMUSP_PAM_SERVICE "qorvex"

struct VmuSPPamService {
  const char *service; // NULL: VMUSP_PAM_SERVICE
  const char *confDir; // NULL: the system's PAM configuration
};

// A VmuSPAuthenticateFn; data is a VmuSPPamService or NULL for the defaults.
Bool VmuSPAuth_Pam(void *data, const char *user, const char *password);
