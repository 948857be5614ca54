#include "host/BusWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace kvz::host {

int BusWriter::take() {
    // Text still buffered belongs to the old standard output; flushed later, it would go to
    // standard error.
    std::cout.flush();
    std::fflush(stdout);
    // The lower bound of 3 keeps the copy off the standard descriptors even if one of them is
    // closed.
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "duplicate standard output");
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // close() may overwrite errno, so it is saved for the exception.
        const int error = errno;
        ::close(copy);
        throw std::system_error(error, std::generic_category(), "redirect standard output");
    }
    return copy;
}

BusWriter::BusWriter(int fd) : m_fd(fd) {}

BusWriter::~BusWriter() {
    ::close(m_fd);
}

void BusWriter::writeLine(const std::string& text) {
    std::string line = text;
    line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t count = ::write(m_fd, line.data() + done, line.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::system_error(errno, std::generic_category(), "write bus message");
        }
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace kvz::host
