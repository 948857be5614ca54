// mukvz-host: a host for the mission-replay plugin. Parses the command line and runs the Host.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ConfigCheck.h"
#include "host/Host.h"
#include "host/HostOptions.h"
#include "host/log/ConsoleLog.h"
#include "host/log/JournalStream.h"
#include "version/ProgramVersion.h"

int main(int argc, char** argv) {
    kvz::host::HostOptions options;
    try {
        options = kvz::host::HostOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::cerr << kvz::host::HostOptions::usageError(e.what(),
                                                        kvz::host::JournalStream::names());
        return 2;
    }
    if (options.help) {
        std::cout << kvz::host::HostOptions::usage();
        return 0;
    }
    if (options.version) {
        std::cout << kvz::programVersion("mukvz-host") << "\n";
        return 0;
    }
    if (options.checkConfig) {
        const kvz::host::ConsoleLog log(options.logLevel);
        return kvz::host::ConfigCheck::run(options, std::cout, std::cerr,
                                           kvz::host::JournalStream::names(), log.host());
    }
    kvz::host::Host host(std::move(options));
    return host.run();
}
