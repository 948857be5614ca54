#include "host/SecretFile.h"

#include <Poco/Logger.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kvz::host::SecretFile {
namespace {

// Closes the descriptor when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    // Leaves -1 behind, so the destructor does not close a descriptor that the caller now owns.
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

std::runtime_error failure(const std::string& option, const std::string& path,
                           const std::string& why) {
    return std::runtime_error(option + " " + path + ": " + why);
}

std::string octal(mode_t mode) {
    // The mask leaves at most four octal digits, so they fit with the null: 0100640 becomes
    // "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The group's name, or its number when it has none.
std::string groupName(gid_t group) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(group);
}

constexpr const char* kCredentials = "/run/credentials/";

bool startsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

// Where the service manager would copy the file from, when the host runs under its unit: the
// unit has credentials (CREDENTIALS_DIRECTORY is set) or the path is one of them. The file in
// /etc/credstore is named after the unit and the credential ("mukvz-host.mqtt-password" for
// /run/credentials/mukvz-host.service/mqtt-password), as the package's unit loads them.
struct Credential {
    std::string unit;
    std::string id;
    std::string path() const { return kCredentials + unit + "/" + id; }
    std::string store() const {
        const std::string stem = unit.substr(0, unit.rfind(".service"));
        return "/etc/credstore/" + stem + "." + id;
    }
};

std::optional<Credential> credentialFor(const std::string& option, const std::string& path) {
    if (startsWith(path, kCredentials)) {
        const std::string rest = path.substr(std::strlen(kCredentials));
        const auto slash = rest.find('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < rest.size()) {
            return Credential{rest.substr(0, slash), rest.substr(slash + 1)};
        }
    }
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') {
        return std::nullopt;
    }
    std::string unit = directory;
    unit = unit.substr(unit.find_last_of('/') + 1);
    return Credential{unit.empty() ? "mukvz-host.service" : unit,
                      option == "--mqtt-password-file" ? "mqtt-password" : "mqtt-key"};
}

std::string storeHint(const Credential& credential) {
    return "put it in " + credential.store() + " (owned by root, mode 0600) and give " +
           credential.path() + ", the copy that the service may read";
}

// What to do about a file the host could not open, when it runs under its unit.
std::string openHint(const std::string& option, const std::string& path, bool secret, int error) {
    const auto credential = credentialFor(option, path);
    if (!credential || (error != ENOENT && error != EACCES)) {
        return "";
    }
    if (startsWith(path, kCredentials)) {
        return "; the service gets this file from " + credential->store() +
               ": create it there, owned by root, mode 0600";
    }
    for (const char* hidden : {"/root/", "/home/", "/run/user/"}) {
        if (startsWith(path, hidden)) {
            return "; the service does not see /root, /home and /run/user (ProtectHome=yes): put "
                   "the file elsewhere, such as /etc/mukvz";
        }
    }
    for (const char* hidden : {"/tmp/", "/var/tmp/"}) {
        if (startsWith(path, hidden)) {
            return "; the service has a /tmp and /var/tmp of its own (PrivateTmp=yes) and does "
                   "not see this one: put the file elsewhere, such as /etc/mukvz";
        }
    }
    if (secret && error == EACCES) {
        return "; the service's user (a new one for each run) cannot read a file private to "
               "root: " +
               storeHint(*credential);
    }
    return "";
}

// What to do about a secret file that others may read.
std::string privateHint(const std::string& option, const std::string& path) {
    const auto credential = credentialFor(option, path);
    if (credential) {
        // chmod 600 would leave it to root alone, which the service's user is not.
        return "; under the service, " + storeHint(*credential);
    }
    return "; make it private, e.g. chmod 600 " + path;
}

bool inGroup(gid_t group) {
    if (group == ::getegid()) {
        return true;
    }
    // The call with size 0 only asks for the number of groups. The effective group is compared
    // separately above, because getgroups need not list it.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

// Opens the file for reading without blocking (a FIFO would otherwise wait for a writer) and
// checks what it is and who may read it.
int openChecked(const std::string& option, const std::string& path, bool secret,
                Poco::Logger& log) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        throw failure(option, path,
                      std::string("cannot read: ") + std::strerror(error) +
                          openHint(option, path, secret, error));
    }
    Descriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw failure(option, path, "not a regular file");
    }
    if (secret && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        throw failure(option, path,
                      "other users may read or change it (mode " + octal(st.st_mode) + ")" +
                          privateHint(option, path));
    }
    if (secret && (st.st_mode & S_IRGRP) != 0 && !inGroup(st.st_gid)) {
        log.warning("%s %s may be read by the members of group %s (mode %s)", option, path,
                    groupName(st.st_gid), octal(st.st_mode));
    }
    return owned.release();
}

}  // namespace

void checkReadable(const std::string& option, const std::string& path, bool secret,
                   Poco::Logger& log) {
    Descriptor fd(openChecked(option, path, secret, log));
}

std::string readPassword(const std::string& option, const std::string& path, Poco::Logger& log) {
    Descriptor fd(openChecked(option, path, true, log));
    // One byte more than the longest password and its "\r\n", to tell a line that is too long.
    std::string text(kMaxPasswordBytes + 3, '\0');
    std::size_t got = 0;
    // The unread part of the buffer is all zeros, so find() meets a line break only among the
    // bytes already read. After "abc\ndef" arrives, 3 >= 7 is false and the loop ends.
    while (got < text.size() && text.find('\n') >= got) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw failure(option, path, std::string("cannot read: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Without a line break find() gives npos, the largest value, and min() keeps all that was
    // read. "abc\r\n" is cut to "abc\r" and then loses the "\r".
    text.resize(std::min(got, text.find('\n')));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        throw failure(option, path, "the first line is empty");
    }
    // A full buffer of 65538 bytes without a line break still has at least 65537 after the "\r" is
    // dropped, so it is refused, not silently shortened.
    if (text.size() > kMaxPasswordBytes) {
        throw failure(
            option, path,
            "the first line is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    return text;
}

}  // namespace kvz::host::SecretFile
