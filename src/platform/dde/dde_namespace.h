// The namespace directory of the DDE exchange, the socket path of a
// service, and the check of a connection's peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dde {

constexpr size_t kMaxServiceName = 64;

// Opens (making it with mode 0700 when missing) and checks the namespace
// directory. On success *dir_fd is an open descriptor of it.
bool OpenNamespace(std::string* dir, int* dir_fd, std::string* why);

// 1 to 64 bytes, no '/', not starting with '.'.
bool IsServiceName(const std::string& name);

// The address of a service's socket; the short /proc/self/fd form when
// the directory's path is too long for a socket address. False when even
// that does not fit.
bool ServiceSocketPath(const std::string& dir, int dir_fd, const std::string& service, std::string* path);

// The peer's uid (UINT32_MAX when unknown) and whether it is ours.
bool PeerCheck(int fd, uint32_t* uid);

// Serialises registrations within the namespace (stale-socket check,
// replacement and bind). Returns a descriptor to pass to UnlockNamespace.
int LockNamespace(int dir_fd);
void UnlockNamespace(int lock_fd);

}  // namespace dde
