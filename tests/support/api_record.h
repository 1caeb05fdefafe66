// The agent's replies as the tests receive them, recorded for the check of the API
// document (tests/api/): when ZEL_API_RECORD names a file, every reply that a
// test gets from an agent of this process is appended to it as one JSON line.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zel::testing {

// The ports of the agents this process runs; replies from other servers (stand-ins,
// in-process test servers) are not the agent's and are never recorded.
void noteAgentPort(int port);
void forgetAgentPort(int port);

// Records one complete reply from the server on port, if it is an agent's. The
// target is the request's path and query as sent; header names are lower-case.
void recordReply(int port, std::string_view method, std::string_view target, long status,
                 const std::map<std::string, std::string>& headers, std::string_view body);

// recordReply for a URL of the form http://host:port/path?query.
void recordReply(std::string_view method, std::string_view url, long status,
                 const std::map<std::string, std::string>& headers, std::string_view body);

// Records the reply that raw holds (as read from the socket) to the request sent
// on a connection to port: its status, headers and the body that arrived. A
// chunked body that is still going, such as a stream's, is taken up to its last
// complete line; a reply whose head or sized body is incomplete is left out.
void recordRawReply(int port, std::string_view request, std::string_view raw);

}  // namespace zel::testing
