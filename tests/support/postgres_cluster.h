// A throw-away PostgreSQL cluster on a Unix socket in a temporary folder,
// run by the postgres user (PostgreSQL refuses root), for the history's
// end-to-end tests. Debian's postgresql 15; the test must be root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {

class PostgresCluster {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
  PostgresCluster();
  ~PostgresCluster() { stop(); }
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  bool ok() const { return ok_; }
  bool start();
  bool stop();
  // A password the trust method ignores: it must show in no log.
  std::string connection() const { return "postgresql://zindle:hunter2secret@/zindle?host=" + folder_.path(); }
  ToolRun psql(const std::string& database, const std::string& sql) const;
  // The rows of a query in the database zindle, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const;

 private:
  static uid_t uid();
  std::string data() const { return folder_.path() + "/data"; }
  ToolRun asPostgres(std::vector<std::string> command) const;
  TempDirectory folder_;
  bool ok_ = false;
};

}  // namespace zindle::testing
