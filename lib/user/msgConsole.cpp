// The console callbacks every process starts with: messages on standard error,
// questions, hints and file names asked on standard output and read from
// standard input. They read only while the process is interactive, and each
// pass of their loops reads; at end of input they take the default answer (the
// file chooser answers NULL).
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msgInt.h"

typedef enum MsgLine {
  MSG_LINE_EOF,  // end of input, nothing read
  MSG_LINE_OK,   // a line ending in a newline
  MSG_LINE_LAST, // the last line of the input, without a newline
  MSG_LINE_LONG, // longer than the limit: read and dropped whole
} MsgLine;

// Reads one line of standard input, at most limit bytes of it into *line (without
// the newline).
static MsgLine MsgConsoleReadLine(size_t limit, std::string *line) {
  line->clear();
  Bool any = FALSE;
  Bool tooLong = FALSE;
  int c;
  while ((c = getchar()) != EOF) {
    any = TRUE;
    if (c == '\n') {
      return tooLong ? MSG_LINE_LONG : MSG_LINE_OK;
    }
    if (line->size() < limit) {
      *line += (char)c;
    } else {
      tooLong = TRUE;
    }
  }
  clearerr(stdin);
  return !any ? MSG_LINE_EOF : tooLong ? MSG_LINE_LONG : MSG_LINE_LAST;
}

// Optional blanks, decimal digits, optional blanks: a number below count.
static Bool MsgConsoleParseChoice(const std::string &line, int count, int *choice) {
  size_t i = 0;
  auto blank = [&](size_t j) {
    return j < line.size() && (line[j] == ' ' || line[j] == '\t' || line[j] == '\r');
  };
  while (blank(i)) {
    i++;
  }
  size_t digits = i;
  long n = 0;
  while (i < line.size() && isdigit((unsigned char)line[i])) {
    if (n < INT_MAX) {
      n = n * 10 + (line[i] - '0');
    }
    i++;
  }
  if (i == digits) {
    return FALSE;
  }
  while (blank(i)) {
    i++;
  }
  if (i != line.size() || n >= count) {
    return FALSE;
  }
  *choice = (int)n;
  return TRUE;
}

void MsgConsolePost(MsgSeverity severity, const char *text, const char *) {
  MsgState *state = MsgGetState();
  Bool interactive = !state->nonInteractive;
  char *pressEnter =
      interactive
          ? MsgGetStringOf(state, "@&!*@*@(msg.msg.pressEnter)Press \"Enter\" to continue...")
          : Util_SafeStrdup("");
  fprintf(stderr, "\n\n%s %s:\n%s\n%s", PRODUCT_TITLE, MsgSeverityName(state, severity), text,
          pressEnter);
  fflush(stderr);
  free(pressEnter);
  if (interactive) {
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    clearerr(stdin);
  }
  fputc('\n', stderr);
}

int MsgConsoleQuestion(int defaultAnswer, const char *const *buttons, const char *text,
                       const char *) {
  MsgState *state = MsgGetState();
  char *title = MsgGetStringOf(state, "@&!*@*@(msg.msg.question)Question");
  printf("\n\n%s %s:\n%s\n", PRODUCT_TITLE, title, text);
  free(title);
  int count = 0;
  for (; buttons != NULL && buttons[count] != NULL; count++) {
    printf("%d) %s\n", count, buttons[count]);
  }
  printf("\n");
  fflush(stdout);
  if (count == 0 || state->nonInteractive) {
    return defaultAnswer;
  }
  char *prompt = MsgFormatLiteral(
      state, "@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", count - 1);
  int answer = defaultAnswer;
  for (;;) {
    fputs(prompt, stdout);
    fflush(stdout);
    std::string line;
    MsgLine read = MsgConsoleReadLine(1024, &line);
    printf("\n");
    fflush(stdout);
    if (read == MSG_LINE_EOF) {
      Log("MSG: End of input; taking the default answer %d\n", defaultAnswer);
      break;
    }
    if (read == MSG_LINE_OK && MsgConsoleParseChoice(line, count, &answer)) {
      break;
    }
  }
  free(prompt);
  return answer;
}

int MsgConsoleProgress(const char *text, int percent, Bool) {
  static char remembered[80];
  if (percent < 0 && text != NULL) {
    snprintf(remembered, sizeof remembered, "%s", text);
  }
  char line[128];
  snprintf(line, sizeof line, "%.*s (%d%%)", 64, remembered, percent);
  printf("\r%-*.*s", 79, 79, line);
  if (percent >= 101) {
    printf("\n");
  }
  fflush(stdout);
  return 0;
}

// Without a reader (not interactive, end of input) the hint counts as seen with
// OK and goes on being shown.
int MsgConsoleHint(const char *text, int hintType, Bool *showAgain) {
  MsgState *state = MsgGetState();
  *showAgain = TRUE;
  char *title = MsgGetStringOf(state, "@&!*@*@(msg.msg.hint)Hint");
  printf("\n\n%s %s:\n%s\n", PRODUCT_TITLE, title, text);
  free(title);
  if (hintType != MSG_HINT_OK && hintType != MSG_HINT_OKCANCEL) {
    fflush(stdout);
    return MSG_HINT_RESULT_OK;
  }
  char *ok = MsgGetStringOf(state, "@&!*@*@(button.ok)OK");
  printf("%d) %s\n", 0, ok);
  free(ok);
  int highest = 0;
  if (hintType == MSG_HINT_OKCANCEL) {
    char *cancel = MsgGetStringOf(state, "@&!*@*@(button.cancel)Cancel");
    printf("%d) %s\n", 1, cancel);
    free(cancel);
    highest = 1;
  }
  fflush(stdout);
  if (state->nonInteractive) {
    return MSG_HINT_RESULT_OK;
  }

  char *prompt = MsgFormatLiteral(
      state, "@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", highest);
  int choice = -1;
  while (choice < 0) {
    fputs(prompt, stdout);
    fflush(stdout);
    std::string line;
    MsgLine read = MsgConsoleReadLine(64, &line);
    if (read == MSG_LINE_EOF) {
      printf("\n");
      free(prompt);
      return MSG_HINT_RESULT_OK;
    }
    char *end;
    long n = strtol(line.c_str(), &end, 10);
    if (read != MSG_LINE_LONG && end != line.c_str() && n >= 0 && n <= highest) {
      choice = (int)n;
    }
  }
  free(prompt);

  char *refuse = MsgGetStringOf(state,
                                "@&!*@*@(msg.msg.refuseHint)Never show this hint again [y/n]: ");
  for (;;) {
    fputs(refuse, stdout);
    fflush(stdout);
    int c = getchar();
    if (c == EOF) {
      clearerr(stdin);
      printf("\n");
      break;
    }
    int rest = c;
    while (rest != '\n' && rest != EOF) {
      rest = getchar();
    }
    if (c == 'y' || c == 'Y') {
      *showAgain = FALSE;
      break;
    }
    if (c == 'n' || c == 'N') {
      break;
    }
  }
  free(refuse);
  fflush(stdout);
  return choice;
}

char *MsgConsoleChooseFile(const char *title, const char *suggestion) {
  MsgState *state = MsgGetState();
  if (title != NULL && *title != '\0') {
    printf("-- %s --\n", title);
  }
  for (;;) {
    if (suggestion != NULL && *suggestion != '\0') {
      printf("Enter a file name (suggestion: %s) > ", suggestion);
    } else {
      printf("Enter a file name > ");
    }
    fflush(stdout);
    if (state->nonInteractive) {
      printf("\n");
      return NULL;
    }
    std::string line;
    MsgLine read = MsgConsoleReadLine(1050, &line);
    if (read == MSG_LINE_EOF) {
      printf("\n");
      return NULL;
    }
    // A line over the limit might hold a cut name: ask again.
    if (read == MSG_LINE_LONG) {
      continue;
    }
    size_t start = 0;
    while (start < line.size() && isspace((unsigned char)line[start])) {
      start++;
    }
    size_t end = start;
    while (end < line.size() && !isspace((unsigned char)line[end])) {
      end++;
    }
    // A NUL byte would cut the name short, naming another file (or none): ask again.
    if (end > start && line.find('\0', start) >= end) {
      return Util_SafeStrdup(line.substr(start, end - start).c_str());
    }
  }
}
