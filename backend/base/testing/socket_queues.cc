#include "base/testing/socket_queues.h"

#include <fstream>
#include <sstream>
#include <string>

namespace base::testing {
namespace {

constexpr char kEstablished[] = "01";

// Adds the ends of `port` that the table file at `path` lists. A line:
// "sl local_address rem_address st tx_queue:rx_queue ...", addresses as
// "HEXADDR:HEXPORT".
void AddUnread(const char* path, int port, std::vector<uint64_t>* out) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kEstablished) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    const size_t split = queues.find(':');
    if (split == std::string::npos) continue;
    out->push_back(std::stoull(queues.substr(split + 1), nullptr, 16));
  }
}

}  // namespace

std::vector<uint64_t> UnreadAtServer(int port) {
  std::vector<uint64_t> out;
  AddUnread("/proc/net/tcp", port, &out);
  AddUnread("/proc/net/tcp6", port, &out);
  return out;
}

}  // namespace base::testing
