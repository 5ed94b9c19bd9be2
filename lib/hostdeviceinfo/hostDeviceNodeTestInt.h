// A fake host for tests of the code that reaches device nodes: a table of nodes
// (files, folders, links, block and character devices with their numbers and a
// request handler) that answers the device-node calls while the table object
// lives. Every call is noted, so that a test can tell what was touched and that
// every descriptor was closed. Header-only, for tests and test programs.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceNodeInt.h"

namespace hostDeviceNodeTest {

struct Node {
  mode_t type = S_IFREG; // S_IFREG, S_IFDIR, S_IFLNK, S_IFBLK or S_IFCHR
  unsigned major = 0;
  unsigned minor = 0;
  std::string contents; // a file's bytes, or a link's target
  int openErrno = 0;    // when set, opening the node fails with it
  // A device's requests: the result, or -1 with errno set. Without a handler
  // every request fails with ENOTTY, as a driver that knows none of them.
  std::function<int(unsigned long request, void *arg)> ioctl;
};

class FakeNodes {
 public:
  FakeNodes() {
    Current() = this;
    HostDeviceNodeInt_SetOps(&Ops());
  }
  ~FakeNodes() {
    HostDeviceNodeInt_SetOps(NULL);
    Current() = nullptr;
  }
  FakeNodes(const FakeNodes &) = delete;
  FakeNodes &operator=(const FakeNodes &) = delete;

  Node &Add(const std::string &path, const Node &node) { return nodes_[path] = node; }
  Node &File(const std::string &path, const std::string &contents) {
    Node n;
    n.contents = contents;
    return Add(path, n);
  }
  Node &Dir(const std::string &path) {
    Node n;
    n.type = S_IFDIR;
    return Add(path, n);
  }
  Node &Link(const std::string &path, const std::string &target) {
    Node n;
    n.type = S_IFLNK;
    n.contents = target;
    return Add(path, n);
  }
  Node &Device(const std::string &path, mode_t type, unsigned major, unsigned minor) {
    Node n;
    n.type = type;
    n.major = major;
    n.minor = minor;
    return Add(path, n);
  }
  Node *Find(const std::string &path) {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // "open PATH", "fstat PATH", "ioctl PATH 0xREQ", "close PATH", "stat PATH",
  // "read PATH", "list PATH", in the order they came; PATH as the caller gave it.
  std::vector<std::string> calls;
  // Descriptors opened and not closed yet.
  size_t OpenCount() const { return fds_.size(); }

 private:
  struct Open {
    std::string path;     // as opened
    std::string resolved; // the node behind it
  };

  static FakeNodes *&Current() {
    static FakeNodes *current = nullptr;
    return current;
  }

  static std::string Parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "" : path.substr(0, slash);
  }

  // The node a path names with links followed, or nullptr (errno set).
  const std::string *Resolve(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 8; hops++) {
      auto it = nodes_.find(p);
      if (it == nodes_.end()) {
        if (HasChildren(p)) {
          implicitDir_ = p;
          return &implicitDir_;
        }
        errno = ENOENT;
        return nullptr;
      }
      if (it->second.type != S_IFLNK) {
        return &it->first;
      }
      const std::string &target = it->second.contents;
      p = target[0] == '/' ? target : Parent(p) + "/" + target;
    }
    errno = ELOOP;
    return nullptr;
  }

  // The names right below dir, of nodes there and of folders that nodes further
  // down imply.
  std::vector<std::string> Children(const std::string &dir) const {
    std::string prefix = dir == "/" ? "/" : dir + "/";
    std::set<std::string> names; // sorted, as the listing of a fake folder comes
    for (const auto &n : nodes_) {
      if (n.first.size() > prefix.size() && n.first.compare(0, prefix.size(), prefix) == 0) {
        std::string name = n.first.substr(prefix.size());
        names.insert(name.substr(0, name.find('/')));
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }
  bool HasChildren(const std::string &dir) const { return !Children(dir).empty(); }

  bool IsDir(const std::string &resolved) const {
    auto it = nodes_.find(resolved);
    return it == nodes_.end() ? HasChildren(resolved) : it->second.type == S_IFDIR;
  }

  void Fill(const std::string &resolved, struct stat *st) const {
    memset(st, 0, sizeof *st);
    auto it = nodes_.find(resolved);
    if (it == nodes_.end()) {
      st->st_mode = S_IFDIR | 0755;
      return;
    }
    const Node &n = it->second;
    st->st_mode = n.type | 0644;
    st->st_rdev = makedev(n.major, n.minor);
    st->st_size = n.type == S_IFREG ? (off_t)n.contents.size() : 0;
  }

  static int List(const char *path, char ***names) {
    FakeNodes *f = Current();
    f->calls.push_back(std::string("list ") + path);
    const std::string *dir = f->Resolve(path);
    if (dir == nullptr || !f->IsDir(*dir)) {
      return -1;
    }
    std::vector<std::string> found = f->Children(*dir);
    if (names != NULL) {
      char **array = static_cast<char **>(calloc(found.size() + 1, sizeof(char *)));
      for (size_t i = 0; i < found.size(); i++) {
        array[i] = strdup(found[i].c_str());
      }
      *names = array;
    }
    return (int)found.size();
  }

  static ssize_t Read(const char *path, char *buf, size_t size) {
    FakeNodes *f = Current();
    f->calls.push_back(std::string("read ") + path);
    const std::string *r = f->Resolve(path);
    if (r == nullptr) {
      return -1;
    }
    auto it = f->nodes_.find(*r);
    if (it == f->nodes_.end() || it->second.type != S_IFREG) {
      errno = EISDIR;
      return -1;
    }
    size_t n = std::min(size, it->second.contents.size());
    memcpy(buf, it->second.contents.data(), n);
    return (ssize_t)n;
  }

  static int Stat(const char *path, struct stat *st) {
    FakeNodes *f = Current();
    f->calls.push_back(std::string("stat ") + path);
    const std::string *r = f->Resolve(path);
    if (r == nullptr) {
      return -1;
    }
    f->Fill(*r, st);
    return 0;
  }

  static int OpenNode(const char *path, int) {
    FakeNodes *f = Current();
    f->calls.push_back(std::string("open ") + path);
    const std::string *r = f->Resolve(path);
    if (r == nullptr) {
      return -1;
    }
    auto it = f->nodes_.find(*r);
    if (it != f->nodes_.end() && it->second.openErrno != 0) {
      errno = it->second.openErrno;
      return -1;
    }
    int fd = f->nextFd_++;
    f->fds_[fd] = Open{path, *r};
    return fd;
  }

  const Open *Lookup(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &it->second;
  }

  static int Fstat(int fd, struct stat *st) {
    FakeNodes *f = Current();
    const Open *o = f->Lookup(fd);
    if (o == nullptr) {
      return -1;
    }
    f->calls.push_back("fstat " + o->path);
    f->Fill(o->resolved, st);
    return 0;
  }

  static int Ioctl(int fd, unsigned long request, void *arg) {
    FakeNodes *f = Current();
    const Open *o = f->Lookup(fd);
    if (o == nullptr) {
      return -1;
    }
    char req[32];
    snprintf(req, sizeof req, " 0x%lx", request);
    f->calls.push_back("ioctl " + o->path + req);
    auto it = f->nodes_.find(o->resolved);
    if (it == f->nodes_.end() || !it->second.ioctl) {
      errno = ENOTTY;
      return -1;
    }
    return it->second.ioctl(request, arg);
  }

  static int Close(int fd) {
    FakeNodes *f = Current();
    const Open *o = f->Lookup(fd);
    if (o == nullptr) {
      return -1;
    }
    f->calls.push_back("close " + o->path);
    f->fds_.erase(fd);
    return 0;
  }

  static const HostDeviceNodeOps &Ops() {
    static const HostDeviceNodeOps ops = {List, Read, Stat, OpenNode, Fstat, Ioctl, Close};
    return ops;
  }

  std::map<std::string, Node> nodes_;
  std::map<int, Open> fds_;
  std::string implicitDir_;
  int nextFd_ = 1000;
};

} // namespace hostDeviceNodeTest
