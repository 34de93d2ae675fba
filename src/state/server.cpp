#include "state/server.h"

#include <iostream>

namespace zindle {

bool StandardInput::readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

Server::Server(const Platform& platform)
    : clock(platform.clock),
      random(platform.random),
      transport(platform.transport),
      log(settings.echo, settings.logging, platform.consoleOutput, platform.localTime) {
  transport.setLog([this](TextView text) { logLine(text); });
  transport.setDescriptorShortage(&descriptorShortage);
  log.setDescriptorShortage(&descriptorShortage);
}

}  // namespace zindle
