/*
 * Each call builds its own httplib client, so no connection or setting carries over from one
 * request to the next.
 */
#include "http_get.h"

#include <httplib.h>

namespace zindle::testing {

std::string httpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  httplib::Result result = client.Get(path.c_str());
  return result && result->status == 200 ? result->body : std::string();
}

}  // namespace zindle::testing
