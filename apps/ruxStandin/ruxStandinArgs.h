// The command line of the stand-in per-VM process, as host services start it:
//   qorvex-rux-standin [controls...] -@ "pipe=<socket>;vm=<id>" <configuration>
// Whoever starts the process writes this line, so every part is checked: the
// socket path must fit a UNIX socket address, the VM id (which becomes part of
// a database path) holds letters and digits only, and the numbers of the
// controls are bounded.
#pragma once

#include <string>
#include <vector>

// The longest delay a control may ask for, in milliseconds.
#define RUX_STANDIN_MAX_DELAY_MS 600000
// The longest VM id taken.
#define RUX_STANDIN_MAX_ID 64

struct RuxStandinArgs {
  bool exitBeforeListen = false; // --exit-before-listen
  bool neverListen = false;      // --never-listen
  bool listenInChild = false;    // --listen-in-child
  bool dropAfterMount = false;   // --drop-after-mount
  bool failPowerOn = false;      // --fail-power-on=ID:TEXT
  std::string failId;
  std::string failText;
  int delayMs = 0;       // --delay=MS
  int listenAfterMs = 0; // --listen-after=MS
  // Controls before "-@" that none of the above names, in their order.
  std::vector<std::string> others;
  std::string sockPath;
  std::string vmId;
  std::string cfgPath;
};

// Splits "pipe=<socket>;vm=<id>" into its parts. FALSE when the text has
// another form, the socket path is empty or longer than a socket address
// holds, or the id is not 1 to RUX_STANDIN_MAX_ID letters and digits.
bool RuxStandinArgs_ParsePipe(const std::string &arg, std::string *sockPath, std::string *vmId);

// The whole line (argv[0] is the program). FALSE with a message in *err when
// "-@" with the pipe argument and the configuration path is missing, the pipe
// argument is refused, or a control's number is not a whole number of
// milliseconds up to RUX_STANDIN_MAX_DELAY_MS.
bool RuxStandinArgs_Parse(int argc, const char *const *argv, RuxStandinArgs *args,
                          std::string *err);
