// mrp-abuse: hostile clients against mukvz-host, one attack after another, each while a normal
// client makes calls; prints one table of what each attack cost the normal client and the host.
//
//   mrp-abuse [--short] [--check] [--duration S] [--connections N] [--held N]
//             [--sim-connections N] [--mqtt-commands N] [--held-bodies N] [--stalled N]
//             [--slow-bodies N]
//             [--taskset CPUS] [--only A,B] [--keep-logs] [--host PATH] [--plugin PATH]
//
// --short is the test variant (3 s attacks, no latency target); --check exits 1 when a target is
// missed; --taskset runs the host under "taskset -c CPUS" and this program on the other CPUs.
#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "abuse/AbuseRun.h"
#include "abuse/CpuList.h"

namespace {

using kvz::abuse::AbuseOptions;

constexpr const char* kUsage =
    "usage: mrp-abuse [--short] [--check] [--duration S] [--connections N] [--held N]\n"
    "                 [--sim-connections N] [--mqtt-commands N] [--held-bodies N] [--stalled N]\n"
    "                 [--slow-bodies N]\n"
    "                 [--taskset CPUS] [--only A,B] [--keep-logs] [--host PATH] [--plugin PATH]\n"
    "attacks: trickle idle trickle+idle bodiless absent-body bad-length big-body held-bodies\n"
    "         stalled-slots slow-bodies mqtt-flood sim-flood\n";

std::size_t number(const std::string& text) {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used != text.size() || value == 0 || value > 100000) {
        throw std::invalid_argument("not a count from 1 to 100000: " + text);
    }
    return static_cast<std::size_t>(value);
}

AbuseOptions parse(int argc, char** argv) {
    AbuseOptions options;
    options.hostPath = MRP_HOST_PATH;
    options.pluginPath = MRP_PLUGIN_PATH;
    bool durationGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--short") {
            options.isShort = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--keep-logs") {
            options.keepLogs = true;
        } else if (arg == "--duration") {
            options.duration = std::chrono::seconds(number(value()));
            durationGiven = true;
        } else if (arg == "--connections") {
            options.connections = number(value());
        } else if (arg == "--held") {
            options.heldRequests = number(value());
        } else if (arg == "--sim-connections") {
            options.simConnections = number(value());
        } else if (arg == "--held-bodies") {
            options.heldBodies = number(value());
        } else if (arg == "--stalled") {
            options.stalledSlots = number(value());
        } else if (arg == "--slow-bodies") {
            options.slowBodies = number(value());
        } else if (arg == "--mqtt-commands") {
            options.mqttCommands = number(value());
        } else if (arg == "--taskset") {
            options.cpus = value();
        } else if (arg == "--only") {
            std::istringstream names(value());
            for (std::string name; std::getline(names, name, ',');) {
                options.only.insert(name);
            }
        } else if (arg == "--host") {
            options.hostPath = value();
        } else if (arg == "--plugin") {
            options.pluginPath = value();
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (options.isShort && !durationGiven) {
        options.duration = kvz::abuse::kShortDuration;
    }
    return options;
}

// With --taskset the host gets those CPUs and this program, with its attackers and the broker it
// starts, the others (when there are any), so that the two do not compete for the host's cores.
void placeOnCpus(AbuseOptions& options) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    if (options.cpus.empty()) {
        options.hostCpus = static_cast<std::size_t>(CPU_COUNT(&mine));
        return;
    }
    cpu_set_t host = kvz::abuse::parseCpuList(options.cpus);
    options.hostCpus = static_cast<std::size_t>(CPU_COUNT(&host));
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine) && !CPU_ISSET(cpu, &host)) {
            CPU_SET(cpu, &others);
        }
    }
    if (CPU_COUNT(&others) > 0) {
        sched_setaffinity(0, sizeof others, &others);
    }
}

// Hundreds of attacking connections, and as many on the host's side: the soft limit of open files
// is raised to the hard one (the host inherits it).
void raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main(int argc, char** argv) {
    AbuseOptions options;
    try {
        options = parse(argc, argv);
        placeOnCpus(options);
    } catch (const std::exception& e) {
        std::cerr << "mrp-abuse: " << e.what() << "\n" << kUsage;
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    kvz::abuse::AbuseRun run(std::move(options));
    return run.run();
}
