// A host name looked up off the loop: a numeric address is taken at once;
// a name goes to the resolver on a helper thread, which hands the addresses
// back through a pipe that the loop watches. The loop never waits on DNS.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct SocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

class HostLookup {
public:
    HostLookup(const std::string& host, const std::string& port);
    // An unfinished lookup is abandoned: its thread ends on its own.
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Readable once the lookup has finished (-1 when it finished at once).
    int fd() const;
    bool Done() const;
    // The addresses found (empty on failure, then error() says why).
    std::vector<SocketAddress> addresses() const;
    std::string error() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
