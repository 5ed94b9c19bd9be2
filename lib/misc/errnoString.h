// Human-readable texts of system error numbers, for log lines and messages.
// The text belongs to the C library: never freed, copied when kept.
#pragma once

const char *ErrnoString(int err);
const char *LastErrnoString(void);
