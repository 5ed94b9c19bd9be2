// Peers of declared schemas for the tests: a publisher in a child process
// whose tree a builder declares (VmdbTestPublisher), and databases of this
// process subscribed to it over the socketpairs, each with a mount of one of
// its paths, on one poll loop that their waits run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/vmdbcnx/vmdbCnxTestInt.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"

class VmdbSchemaPeers {
 public:
  // One subscriber database per user of the publisher's connections.
  bool Start(const VmdbTestPublisher::Setup &setup,
             const std::vector<std::string> &users = {"peer"},
             const VmdbTestPublisher::Orders &orders = nullptr,
             const std::function<void()> &end = nullptr) {
    if (!publisher_.Start(setup, users, orders, end)) {
      return false;
    }
    for (size_t i = 0; i < users.size(); i++) {
      peers_.emplace_back(new Peer);
      Peer &p = *peers_.back();
      VmdbTestUseWait(p.d.ctx(), &loop_);
      if (VmdbTestConnectFd(p.d.db(), VMDB_CNX_MODE_SUB, loop_.poll(), publisher_.TakeFd(i),
                            "tester", p.cnx) != VMDB_S_OK) {
        return false;
      }
    }
    return true;
  }

  // Mounts the publisher's remote path at local in peer i's database.
  VmdbResult Mount(size_t i, const char *remote, const char *local) {
    return VmdbMnt_Mount(db(i).ctx(), peers_[i]->cnx, remote, local, 10000);
  }

  ~VmdbSchemaPeers() {
    for (auto &p : peers_) {
      VmdbCnx_Destroy(p->d.db(), nullptr);
    }
    loop_.RunUntilIdle();
    peers_.clear();
    if (publisher_.Quit() != 0) {
      ADD_FAILURE() << "the publisher did not end cleanly";
    }
  }

  VmdbSchemaDb &db(size_t i = 0) { return peers_[i]->d; }
  VmdbTestPoll &loop() { return loop_; }
  std::string Ask(const std::string &order) { return publisher_.Ask(order); }

  // Runs the loop until peer i reads value at path (within the time limit).
  bool WaitFor(size_t i, const std::string &path, const std::string &value) {
    return VmdbTestRunUntil(&loop_, [&] { return db(i).Get(path) == value; });
  }

 private:
  struct Peer {
    VmdbSchemaDb d;
    char cnx[VMDB_MAX_PATH] = "";
  };

  VmdbTestPoll loop_;
  VmdbTestPublisher publisher_;
  std::vector<std::unique_ptr<Peer>> peers_;
};
