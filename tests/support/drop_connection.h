// Drops a connection a loopback test server holds, so that no reply (or no
// more of one) reaches the client: the fakes' "connection dropped" faults.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace korvex::test {

// Shuts down this process's socket whose local port is server_port and whose
// peer port is remote_port (the server's end of that client's connection).
inline void drop_connection(int server_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == remote_port) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace korvex::test
