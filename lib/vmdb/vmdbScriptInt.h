// A small scripted driver for the database's tests: it reads one command per
// line, runs it through the public interface and writes a transcript of the
// results and of every callback call, so that tests compare transcripts.
//
//   [NAME:] COMMAND ARGS      run on context NAME (default "main")
//   ctx NAME [USER]           new context, registered on the poll object
//   free NAME
//   decl PATH TYPE [FLAGS] [=DEFAULT]   TYPE: node str int bool bin oneof
//                             enum:a|b|c  xref:TARGET
//   alias PATH TARGET
//   set PATH [VALUE|""]       no value: none
//   get PATH | unset PATH | isunset PATH | cd PATH
//   begin | commit | commitex ARG | drop
//   newindex PATH | children PATH | size PATH | walk PATH
//   register PATH FLAGS ID    FLAGS of s (subtree) l (change list)
//                             d (deferrable) c (completion) u (unregister
//                             itself when called) f (free its context when
//                             called), or "-"
//   unregister PATH ID
//   defer on|off | noself on|off
//   run                       runs the poll loop until nothing is ready
//
// Results read "COMMAND ARGS => CODE [VALUE]"; a callback call reads
// "  NAME.ID: ACTION PATH [= VALUE]; ..." ("NAME.ID: -" without a list).
#pragma once

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/vmdb/vmdb.h"

// A poll object on poll(2), for tests that do not run the GTK loop.
class VmdbTestPoll {
 public:
  VmdbTestPoll() {
    memset(&poll_, 0, sizeof poll_);
    poll_.addRef = [](VmdbPoll *p) {
      p->refCount++;
      return p;
    };
    poll_.release = [](VmdbPoll *p) {
      p->refCount--;
      return p;
    };
    poll_.addCallback = [](VmdbPoll *p, int cond, VmdbPollCallback cb, UPtr data,
                           int fd) -> VmdbResult {
      Self(p)->regs_.push_back({cond, cb, data, fd, Self(p)->nextSeq_++});
      return VMDB_S_OK;
    };
    poll_.removeCallback = [](VmdbPoll *p, int cond, VmdbPollCallback cb, UPtr data) {
      auto &regs = Self(p)->regs_;
      for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
        if (it->cond == cond && it->cb == cb && it->data == data) {
          regs.erase(std::next(it).base());
          return;
        }
      }
    };
    poll_.refCount = 1;
    poll_.registrations = this;
  }

  VmdbPoll *poll() { return &poll_; }
  size_t registrations() const { return regs_.size(); }

  // One round: every registration whose descriptor is ready runs once. FALSE
  // when nothing was ready within the time limit.
  bool RunOnce(int timeoutMs) {
    std::vector<Reg> snapshot = regs_;
    std::vector<struct pollfd> fds;
    for (const Reg &r : snapshot) {
      struct pollfd p;
      p.fd = r.fd;
      p.events = (short)((r.cond & VMDB_POLL_READ ? POLLIN : 0) |
                         (r.cond & VMDB_POLL_WRITE ? POLLOUT : 0));
      p.revents = 0;
      fds.push_back(p);
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), timeoutMs) <= 0) {
      return false;
    }
    for (size_t i = 0; i < snapshot.size(); i++) {
      if (fds[i].revents == 0 || !StillRegistered(snapshot[i].seq)) {
        continue;
      }
      snapshot[i].cb(snapshot[i].data);
    }
    return true;
  }

  // Runs rounds until nothing is ready (at most a bounded number of rounds).
  int RunUntilIdle() {
    int rounds = 0;
    while (rounds < 1000 && RunOnce(0)) {
      rounds++;
    }
    return rounds;
  }

 private:
  struct Reg {
    int cond;
    VmdbPollCallback cb;
    UPtr data;
    int fd;
    uint64 seq;
  };

  static VmdbTestPoll *Self(VmdbPoll *p) { return (VmdbTestPoll *)p->registrations; }

  bool StillRegistered(uint64 seq) const {
    for (const Reg &r : regs_) {
      if (r.seq == seq) {
        return true;
      }
    }
    return false;
  }

  VmdbPoll poll_;
  std::vector<Reg> regs_;
  uint64 nextSeq_ = 1;
};

// The value a path reads as through ctx: "(unset)" when it has none, "(error
// N)" when the read fails.
inline std::string VmdbTestRead(VmdbCtx *ctx, const char *path) {
  char *v = nullptr;
  VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path, &v);
  std::string out = r < 0 ? "(error " + std::to_string(r) + ")" : v == nullptr ? "(unset)" : v;
  free(v);
  return out;
}

class VmdbScript {
 public:
  // Runs the loop of the given poll object until it is idle.
  typedef std::function<void()> LoopFn;

  VmdbScript() : VmdbScript(nullptr, nullptr) {}

  VmdbScript(VmdbPoll *poll, LoopFn loop) : poll_(poll), loop_(loop) {
    if (poll_ == nullptr) {
      poll_ = testPoll_.poll();
      loop_ = [this] { testPoll_.RunUntilIdle(); };
    }
    if (Vmdb_AllocDb(&db_) != VMDB_S_OK) {
      abort();
    }
    NewCtx("main", nullptr);
  }

  ~VmdbScript() {
    for (auto &c : ctxs_) {
      if (c.second.ctx != nullptr) {
        Vmdb_FreeCtx(c.second.ctx);
      }
    }
    loop_(); // lets deferred releases finish
    Vmdb_FreeDb(db_);
  }

  VmdbDb *db() { return db_; }
  // Called at the start of every callback call, with the context's name.
  std::function<void(const std::string &)> onCallback;
  VmdbCtx *ctx(const std::string &name) { return ctxs_[name].ctx; }

  // The transcript of the script, after whatever callbacks ran since the last
  // call (a test may run the loop itself between scripts).
  std::string Run(const std::string &script) {
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) {
        continue;
      }
      RunLine(line.substr(start));
    }
    std::string out;
    out.swap(out_);
    return out;
  }

 private:
  struct CtxInfo {
    VmdbScript *script;
    std::string name;
    VmdbCtx *ctx;
  };

  struct RegInfo {
    CtxInfo *owner;
    std::string path;
    std::string id;
    std::string flags;
  };

  static std::string Show(const char *value) {
    return value == nullptr ? "(none)" : "\"" + std::string(value) + "\"";
  }

  static std::string Action(uint32 action) {
    return action == VMDB_ACTION_SET ? "set" : action == VMDB_ACTION_UNSET ? "unset" : "read";
  }

  static void Callback(void *data, void *id, VmdbChange *changes) {
    CtxInfo *c = (CtxInfo *)data;
    RegInfo *r = (RegInfo *)id;
    if (c->script->onCallback) {
      c->script->onCallback(c->name);
    }
    std::string line = "  " + c->name + "." + r->id + ":";
    if (changes == nullptr) {
      line += " -";
    }
    for (VmdbChange *ch = changes; ch != nullptr; ch = ch->next) {
      line += std::string(ch == changes ? " " : "; ") + Action(ch->action) + " " + ch->path;
      if (ch->action == VMDB_ACTION_SET) {
        line += " = " + Show(ch->value);
      }
    }
    c->script->out_ += line + "\n";
    c->script->AfterCallback(c, r);
  }

  static void Completion(void *data, void *id, uint32 arg, VmdbResult result) {
    CtxInfo *c = (CtxInfo *)data;
    RegInfo *r = (RegInfo *)id;
    c->script->out_ += "  " + c->name + "." + r->id + ": done " + std::to_string(arg) + " " +
                       std::to_string(result) + "\n";
    c->script->AfterCallback(c, r);
  }

  void AfterCallback(CtxInfo *c, RegInfo *r) {
    if (r->flags.find('u') != std::string::npos) {
      Vmdb_UnregisterCallback(c->ctx, r->path.c_str(), r);
    }
    if (r->flags.find('f') != std::string::npos && c->ctx != nullptr) {
      VmdbCtx *ctx = c->ctx;
      c->ctx = nullptr;
      Vmdb_FreeCtx(ctx);
    }
  }

  void NewCtx(const std::string &name, const char *user) {
    CtxInfo &info = ctxs_[name];
    info.script = this;
    info.name = name;
    info.ctx = nullptr;
    if (Vmdb_AllocCtxEx(db_, 0, user, &info.ctx) != VMDB_S_OK) {
      abort();
    }
    Vmdb_SetCtxParam(info.ctx, VMDB_P_CALLBACK_FN, (UPtr)&Callback);
    Vmdb_SetCtxParam(info.ctx, VMDB_P_COMPLETION_FN, (UPtr)&Completion);
    Vmdb_SetCtxParam(info.ctx, VMDB_P_CALLBACK_CTX, (UPtr)&info);
    Vmdb_PollRegister(info.ctx, poll_);
  }

  static std::vector<std::string> Split(const std::string &s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
      words.push_back(w);
    }
    return words;
  }

  void Result(const std::string &line, VmdbResult code, const std::string &extra = "") {
    out_ += line + " => " + std::to_string(code) + (extra.empty() ? "" : " " + extra) + "\n";
  }

  VmdbResult Declare(const std::vector<std::string> &w) {
    VmdbSchemaInfo info;
    memset(&info, 0, sizeof info);
    info.flags = 7;
    std::string type = w.size() > 2 ? w[2] : "node";
    std::string def;
    std::vector<std::string> words;
    std::vector<char *> wordPtrs;
    std::string target;
    bool hasDef = false;
    for (size_t i = 3; i < w.size(); i++) {
      if (w[i][0] == '=') {
        def = w[i].substr(1);
        hasDef = true;
      } else {
        info.flags = (uint32)strtoul(w[i].c_str(), nullptr, 10);
      }
    }
    static const std::map<std::string, VmdbSchemaType> types = {
        {"node", VMDB_SCHEMA_NODE}, {"str", VMDB_SCHEMA_STR},     {"int", VMDB_SCHEMA_INT},
        {"bool", VMDB_SCHEMA_BOOL}, {"oneof", VMDB_SCHEMA_ONEOF}, {"bin", VMDB_SCHEMA_BIN}};
    if (type.compare(0, 5, "enum:") == 0) {
      info.type = VMDB_SCHEMA_ENUM;
      std::string list = type.substr(5);
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t bar = list.find('|', pos);
        words.push_back(list.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) {
          break;
        }
        pos = bar + 1;
      }
      for (std::string &s : words) {
        wordPtrs.push_back(&s[0]);
      }
      info.enumWords = wordPtrs.data();
      info.enumCount = (int32)wordPtrs.size();
    } else if (type.compare(0, 5, "xref:") == 0) {
      info.type = VMDB_SCHEMA_XREF;
      target = type.substr(5);
      info.xrefTarget = &target[0];
    } else if (types.count(type) != 0) {
      info.type = types.at(type);
    } else {
      return VMDB_E_BAD_TYPE;
    }
    info.defaultValue = hasDef ? &def[0] : nullptr;
    return Vmdb_DeclareSchema(db_, w[1].c_str(), &info);
  }

  void RunLine(const std::string &full) {
    std::string line = full;
    std::string name = "main";
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
      name = line.substr(0, colon);
      line = line.substr(colon + 1);
      line.erase(0, line.find_first_not_of(' '));
    }
    std::vector<std::string> w = Split(line);
    if (w.empty()) {
      return;
    }
    std::string label = name == "main" ? line : name + ": " + line;
    const std::string &cmd = w[0];
    if (cmd == "run") {
      loop_();
      return;
    }
    if (cmd == "ctx") {
      NewCtx(w[1], w.size() > 2 ? w[2].c_str() : nullptr);
      return;
    }
    if (cmd == "decl") {
      Result(label, Declare(w));
      return;
    }
    if (cmd == "alias") {
      Result(label, Vmdb_DeclareAlias(db_, w[1].c_str(), w[2].c_str()));
      return;
    }
    VmdbCtx *ctx = ctxs_[name].ctx;
    if (cmd == "free") {
      VmdbCtx *victim = ctxs_[w[1]].ctx;
      ctxs_[w[1]].ctx = nullptr;
      Vmdb_FreeCtx(victim);
      return;
    }
    if (ctx == nullptr) {
      out_ += label + " => (no context)\n";
      return;
    }
    char buf[VMDB_MAX_PATH];
    const char *path = w.size() > 1 ? w[1].c_str() : "";
    if (cmd == "set") {
      const char *value = nullptr;
      std::string v;
      if (w.size() > 2) {
        size_t at = line.find(w[1], line.find_first_of(' ')) + w[1].size() + 1;
        v = line.substr(at);
        if (v == "\"\"") {
          v.clear();
        }
        value = v.c_str();
      }
      Result(label, Vmdb_Set(ctx, path, value));
    } else if (cmd == "get") {
      char *value = nullptr;
      VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path, &value);
      Result(label, r, r >= 0 ? Show(value) : "");
      free(value);
    } else if (cmd == "unset") {
      Result(label, Vmdb_Unset(ctx, path));
    } else if (cmd == "isunset") {
      Result(label, Vmdb_IsUnset(ctx, path));
    } else if (cmd == "cd") {
      Result(label, Vmdb_SetCurrentPath(ctx, path));
    } else if (cmd == "begin") {
      Result(label, Vmdb_BeginTransaction(ctx));
    } else if (cmd == "commit") {
      Result(label, Vmdb_EndTransaction(ctx, TRUE));
    } else if (cmd == "commitex") {
      Result(label, Vmdb_EndTransactionEx(ctx, TRUE, (uint32)strtoul(path, nullptr, 10)));
    } else if (cmd == "drop") {
      Result(label, Vmdb_EndTransaction(ctx, FALSE));
    } else if (cmd == "newindex") {
      VmdbResult r = Vmdb_NewArrayIndex(ctx, path, buf);
      Result(label, r, r >= 0 ? buf : "");
    } else if (cmd == "size") {
      int32 n = 0;
      VmdbResult r = Vmdb_GetArraySize(ctx, path, &n);
      Result(label, r, r >= 0 ? std::to_string(n) : "");
    } else if (cmd == "children") {
      std::string list;
      VmdbResult r = Vmdb_GetFirstChild(ctx, path, buf);
      while (r == VMDB_S_OK) {
        list += (list.empty() ? "" : " ") + std::string(buf);
        std::string cur(buf);
        r = Vmdb_GetNextSibling(ctx, cur.c_str(), buf);
      }
      Result(label, r, list);
    } else if (cmd == "walk") {
      std::string list;
      VmdbResult r = Vmdb_WalkTree(
          ctx, path,
          [](VmdbCtx *, const char *p, void *data) -> VmdbResult {
            std::string *l = (std::string *)data;
            *l += (l->empty() ? "" : " ") + std::string(p);
            return VMDB_S_OK;
          },
          &list, FALSE);
      Result(label, r, list);
    } else if (cmd == "register") {
      regs_.push_back({&ctxs_[name], path, w[3], w[2]});
      RegInfo *r = &regs_.back();
      uint32 flags = 0;
      for (char f : w[2]) {
        flags |= f == 's'   ? VMDB_CB_SUBTREE
                 : f == 'l' ? VMDB_CB_CHANGE_LIST
                 : f == 'd' ? VMDB_CB_DEFERRABLE
                            : 0;
      }
      Result(label, w[2].find('c') != std::string::npos
                        ? Vmdb_RegisterCompletionCallback(ctx, path, flags, r)
                        : Vmdb_RegisterCallback(ctx, path, flags, r));
    } else if (cmd == "unregister") {
      RegInfo *found = nullptr;
      for (RegInfo &r : regs_) {
        if (r.owner == &ctxs_[name] && r.id == w[2]) {
          found = &r;
        }
      }
      Result(label,
             found == nullptr ? VMDB_E_INVALID_ARG : Vmdb_UnregisterCallback(ctx, path, found));
    } else if (cmd == "defer") {
      Result(label, Vmdb_DeferCallbacks(ctx, w[1] == "on"));
    } else if (cmd == "noself") {
      Result(label, Vmdb_SetCtxParam(ctx, VMDB_P_NO_SELF_NOTIFY, w[1] == "on"));
    } else {
      out_ += label + " => (unknown command)\n";
    }
  }

  VmdbTestPoll testPoll_;
  VmdbPoll *poll_;
  LoopFn loop_;
  VmdbDb *db_ = nullptr;
  std::map<std::string, CtxInfo> ctxs_;
  std::list<RegInfo> regs_;
  std::string out_;
};
