#include "support/private_network.h"

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvz::test_support {

namespace {

// The one table that holds this process's rules; its chain sees every packet the loopback
// interface delivers, in both directions.
constexpr const char* table = "inet rpc_test_network";

struct command_result {
    bool ok = false;
    std::string output;  // what the command wrote, or why it could not run
};

// Runs nft with `commands` as its one argument (nft reads several commands separated by ';'), and
// collects what it writes. posix_spawn rather than fork, which is unsafe with threads running.
command_result run_nft(const std::string& commands) {
    int out[2];
    if (::pipe(out) != 0) {
        return {false, std::string("pipe: ") + std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = "nft";
    std::string argument = commands;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "nft", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    command_result result;
    char chunk[512];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) {
        return {false, std::string("cannot start nft: ") + std::strerror(spawned)};
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.ok && result.output.empty()) {
        result.output = "nft failed";  // exit 127: not installed
    }
    return result;
}

void nft(const std::string& commands) {
    const command_result result = run_nft(commands);
    if (!result.ok) {
        throw std::runtime_error("nft " + commands + ": " + result.output);
    }
}

std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("reading the flags of lo: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("bringing lo up: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return failure;
}

std::string enter_once() {
    if (::geteuid() != 0) {
        return "a private network namespace needs root";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
    }
    if (std::string failure = bring_loopback_up(); !failure.empty()) {
        return failure;
    }
    const command_result probe = run_nft(std::string("add table ") + table);
    if (!probe.ok) {
        return "nftables cannot set rules here: " + probe.output;
    }
    return "";
}

}  // namespace

std::string private_network::enter() {
    static const std::string outcome = enter_once();
    return outcome;
}

private_network::private_network() {
    nft(std::string("add table ") + table + " ; flush table " + table + " ; add chain " + table +
        " input { type filter hook input priority 0 ; policy accept ; }");
}

private_network::~private_network() {
    run_nft(std::string("delete table ") + table);
}

void private_network::drop(std::uint16_t port) {
    const std::string p = std::to_string(port);
    nft(std::string("add rule ") + table + " input tcp dport " + p + " drop ; add rule " + table +
        " input tcp sport " + p + " drop");
}

void private_network::restore() {
    nft(std::string("flush chain ") + table + " input");
}

namespace {

// The inodes of the sockets this process holds open: /proc/self/fd links them as "socket:[INODE]".
std::set<std::string> own_socket_inodes() {
    std::set<std::string> inodes;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return inodes;
    }
    const std::string prefix = "socket:[";
    while (const dirent* entry = ::readdir(descriptors)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[64];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;  // "." and "..", or a descriptor closed meanwhile
        }
        const std::string name(target, static_cast<std::size_t>(n));
        if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.back() == ']') {
            inodes.insert(name.substr(prefix.size(), name.size() - prefix.size() - 1));
        }
    }
    ::closedir(descriptors);
    return inodes;
}

// The inodes of the sockets in one of the kernel's TCP tables whose peer is `remote`, whose state
// is SYN-SENT and that are among `inodes`, added to `found`.
void connecting_sockets(const char* table_path, const std::string& remote,
                        const std::set<std::string>& inodes, std::set<std::string>& found) {
    std::ifstream sockets(table_path);
    std::string line;
    std::getline(sockets, line);  // the column names
    while (std::getline(sockets, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const bool syn_sent = state == "02";
        if (peer == remote && syn_sent && inodes.count(inode) != 0) {
            found.insert(inode);
        }
    }
}

}  // namespace

connect_watch::connect_watch(std::uint16_t watched)
    : port(watched), held_before(own_socket_inodes()) {}

std::size_t connect_watch::in_flight() const {
    // Only this process's own sockets: the table holds every socket of the network namespace, and
    // another process's client may be reconnecting to a port number the kernel has since handed
    // to this test.
    std::set<std::string> inodes = own_socket_inodes();
    for (const std::string& old : held_before) {
        inodes.erase(old);
    }
    char remote4[16];
    std::snprintf(remote4, sizeof remote4, "0100007F:%04X", port);
    // 127.0.0.1 as seen by an IPv6 socket (::ffff:127.0.0.1), in the table's four host-order words.
    char remote6[40];
    std::snprintf(remote6, sizeof remote6, "0000000000000000FFFF00000100007F:%04X", port);
    std::set<std::string> found;
    connecting_sockets("/proc/net/tcp", remote4, inodes, found);
    connecting_sockets("/proc/net/tcp6", remote6, inodes, found);
    return found.size();
}

}  // namespace kvz::test_support
