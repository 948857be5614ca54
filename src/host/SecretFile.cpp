/*
 * Opens files named on the command line, refuses those of the wrong kind or with too wide
 * permissions, and reads a password from the first line. Both public functions go through
 * openChecked(), which examines the open descriptor and not the path, so readPassword() reads the
 * very file that was checked. Descriptor closes it on each way out, exceptions included.
 */
#include "host/SecretFile.h"

#include <Poco/Logger.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
        throw failure(option, path, std::string("cannot read: ") + std::strerror(errno));
    }
    Descriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw failure(option, path, "not a regular file");
    }
    // Mode 0604 is refused here; 0640 passes and is left to the group check below, which warns but
    // still accepts the file.
    if (secret && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        throw failure(option, path,
                      "other users may read or change it (mode " + octal(st.st_mode) +
                          "); make it private, e.g. chmod 600 " + path);
    }
    if (secret && (st.st_mode & S_IRGRP) != 0 && !inGroup(st.st_gid)) {
        log.warning("%s %s may be read by the members of group %u (mode %s)", option, path,
                    static_cast<unsigned>(st.st_gid), octal(st.st_mode));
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
