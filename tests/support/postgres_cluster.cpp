/*
 * Runs the PostgreSQL tools as child processes to make, start, stop and query a cluster. The
 * constructor does the whole set-up and leaves the outcome in ok_. The server's own commands go
 * through runuser, while psql runs as the test's user and reaches the server by the socket in
 * folder_.
 */
#include "postgres_cluster.h"

#include <unistd.h>

namespace zindle::testing {

// initdb runs as postgres and creates the data folder inside this one, so the owner changes first;
// -1 leaves the group alone.
PostgresCluster::PostgresCluster() {
  ::chown(folder_.path().c_str(), uid(), static_cast<gid_t>(-1));
  ok_ = asPostgres({std::string(kBin) + "initdb", "-D", data(), "-A", "trust", "-U", "zindle"}).exitCode == 0 &&
        start() && psql("postgres", "CREATE DATABASE zindle").exitCode == 0;
}

bool PostgresCluster::start() {
  // With -w pg_ctl waits until the server is up, so the constructor can create the database
  // straight after.
  return asPostgres({std::string(kBin) + "pg_ctl", "-D", data(), "-l", folder_.file("log"), "-w", "-o",
                     "-k " + folder_.path() + " -c listen_addresses=''", "start"})
             .exitCode == 0;
}

bool PostgresCluster::stop() {
  return asPostgres({std::string(kBin) + "pg_ctl", "-D", data(), "-w", "-m", "fast", "stop"}).exitCode == 0;
}

ToolRun PostgresCluster::psql(const std::string& database, const std::string& sql) const {
  return runTool("/usr/bin/psql", {"-h", folder_.path(), "-U", "zindle", "-d", database, "-At", "-c", sql},
                 folder_.path());
}

std::vector<std::string> PostgresCluster::rows(const std::string& sql) const {
  std::vector<std::string> rows;
  const std::string out = psql("zindle", sql).output;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // Without a final newline end is npos, and substr stops at the end of the output.
    rows.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return rows;
}

uid_t PostgresCluster::uid() {
  const ToolRun id = runTool("/usr/bin/id", {"-u", "postgres"}, "/");
  return static_cast<uid_t>(std::stoul(id.output.empty() ? "0" : id.output));
}

ToolRun PostgresCluster::asPostgres(std::vector<std::string> command) const {
  command.insert(command.begin(), {"-u", "postgres", "--"});
  return runTool("/usr/sbin/runuser", command, folder_.path());
}

}  // namespace zindle::testing
