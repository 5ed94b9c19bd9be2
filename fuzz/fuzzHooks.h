// The process set-up of every fuzz harness and of the replay driver, kept in
// one place so that it follows the programs' own start-up hooks.
#pragma once

// Safe to call more than once; only the first call does anything.
void FuzzHooks_Install(void);
