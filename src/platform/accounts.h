// Accounts and credentials: who this process, another process or a socket's peer is, and the
// account and group databases.
//
// Failures return false (or an invalid descriptor) with errno and the thread's Win32 last error
// set: 87 for a process that does not exist, 1332 (ERROR_NONE_MAPPED) for an account or group
// that does not exist, the mapped errno otherwise. Nothing here logs or throws, except
// std::bad_alloc. Every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/sid.h"

namespace platform {

// A snapshot of a process's credentials: what a token holds.
struct credentials {
    identity who;                 // effective uid and gid, supplementary groups
    std::uint32_t pid = 0;
    std::uint32_t session_id = 0;  // the session (getsid) of the process; 0 when it has gone
};

struct user_account {
    identity who;  // the account's uid, primary gid and every group it belongs to
    std::string name;
    std::string home;
};

// This process.
bool current_credentials(credentials& result);
// This process's id.
std::uint32_t current_process_id() noexcept;

// A stable reference to one process (its /proc directory), for querying it while it lives; a
// reused pid never makes it point at another process. Fails with 87 when there is no such process.
unique_fd open_process(std::uint32_t pid) noexcept;
// The credentials of the process `process` refers to (read from its status and stat files).
bool process_credentials(int process, credentials& result);
// The path of the process's program (its exe link); fails with 5 for another account's process
// when not privileged, and for a process that has gone.
bool process_image_path(int process, std::string& path);
// The name the process gives itself (its comm file: the program's name cut to 15 bytes, or
// whatever the process set since), without the line end. Readable for every process, whatever its
// account: for information only, since any process may name itself anything.
bool process_claimed_name(int process, std::string& name);

// The peer of a connected Unix socket as it was when it connected (SO_PEERCRED, SO_PEERGROUPS).
bool socket_peer_credentials(int socket, credentials& result);
// Only the peer's effective uid, where nothing else of it is needed.
bool socket_peer_uid(int socket, std::uint32_t& uid);

// Looks an account up by name, with every group it belongs to.
bool find_user(const std::string& name, user_account& result);
bool find_user_name(std::uint32_t uid, std::string& name);
bool find_group(const std::string& name, std::uint32_t& gid);
bool find_group_name(std::uint32_t gid, std::string& name);
// The names of the accounts the account database lists (the files, and every other source that
// lists its accounts), in its order and at most max_listed_users of them; empty when it lists
// none. One listing runs at a time in the process, since the database keeps one position.
inline constexpr std::size_t max_listed_users = 65536;
std::vector<std::string> list_user_names();

// The host name up to its first dot.
std::string short_host_name();

// The program file of this process.
bool current_executable_path(std::string& path);
// The file of the loaded object that contains `address` (the program or a shared library).
bool module_path_of_address(const void* address, std::string& path);
// The file of a library loaded with dlopen; null stands for the program.
bool module_path_of_handle(void* module, std::string& path);

}  // namespace platform
