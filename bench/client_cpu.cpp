#include "client_cpu.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace kvz::bench {

namespace {

// The ids of this process's threads now.
std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ids;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (const long id = std::strtol(entry->d_name, nullptr, 10); id > 0) {
            ids.push_back(static_cast<pid_t>(id));
        }
    }
    ::closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::chrono::nanoseconds clock_time(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The CPU clock of a thread of this process by its id, as Linux numbers them (what
// pthread_getcpuclockid gives for a thread of one's own): ~tid << 3, per-thread, scheduler time.
clockid_t thread_clock(pid_t id) {
    return static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6u);
}

}  // namespace

client_cpu client_cpu::make(std::shared_ptr<rpc::rpc_client>& client) {
    const std::vector<pid_t> before = thread_ids();
    client = std::make_shared<rpc::rpc_client>();
    const std::vector<pid_t> after = thread_ids();
    client_cpu meter;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(meter.threads));
    return meter;
}

std::chrono::nanoseconds client_cpu::used() const {
    std::chrono::nanoseconds sum(0);
    for (const pid_t id : threads) {
        sum += clock_time(thread_clock(id));
    }
    return sum;
}

std::chrono::nanoseconds client_cpu::of_this_thread() {
    return clock_time(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace kvz::bench
