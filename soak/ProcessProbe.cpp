/*
 * Takes readings of a process by parsing its /proc entries afresh on each call. Nothing is kept
 * between calls, and a process that has gone reads as 0, just like a missing field.
 */
#include "ProcessProbe.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace kvz::soak {

namespace {

// The number after a key such as "VmRSS:" in /proc/<pid>/status; 0 when it is not there.
std::uint64_t statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == name) {
            std::uint64_t value = 0;
            status >> value;
            return value;
        }
        // Drops the rest of the line, so that words inside a value are not taken for keys.
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace

std::uint64_t ProcessProbe::residentBytes(pid_t pid) {
    // The kernel gives this field in kB: 2048 becomes 2097152 bytes.
    return statusField(pid, "VmRSS:") * 1024;
}

std::size_t ProcessProbe::threads(pid_t pid) {
    return static_cast<std::size_t>(statusField(pid, "Threads:"));
}

std::size_t ProcessProbe::openDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries; the others are one per descriptor.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

}  // namespace kvz::soak
