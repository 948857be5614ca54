/*
 * Runs the chosen attacks one after another and turns their results into a table and an exit code.
 * The work folder is made first, because the host setup carries its path to each runner. Names
 * asked for are checked against the catalog before a host starts. Results are collected for the
 * whole run before they are judged, so a missed target does not keep later attacks from running.
 */
#include "abuse/AbuseRun.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "abuse/AttackCatalog.h"
#include "abuse/AttackRunner.h"
#include "abuse/ResultTable.h"

namespace kvz::abuse {
namespace {

// mkdtemp overwrites the trailing X's in the string's own buffer, so the pattern itself becomes
// the path that is returned.
std::string makeWorkDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mrp-abuse-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a work directory");
    }
    return pattern;
}

// Searches PATH for a program, as a shell would.
std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // After the last colon find gives npos. Clamping it to the size makes the last entry end
        // there and moves start past the size, which ends the loop.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

AbuseRun::AbuseRun(AbuseOptions options) : m_options(std::move(options)) {}

void AbuseRun::printHeader() const {
    const std::string where = m_options.cpus.empty() ? "any CPU" : "CPUs " + m_options.cpus;
    std::printf("mrp-abuse: %s run, %lld s per attack, host on %s (%zu CPUs), logs in %s\n",
                m_options.isShort ? "short" : "full",
                static_cast<long long>(m_options.duration.count()), where.c_str(),
                m_options.hostCpus, m_workDir.c_str());
    std::fflush(stdout);
}

int AbuseRun::run() {
    HostSetup setup{m_options.hostPath, m_options.pluginPath, "", m_options.cpus, ""};
    try {
        m_workDir = makeWorkDir();
        setup.workDir = m_workDir;
        // The assignment inside the condition stores the path for the runners; an empty result
        // means the program was not found.
        if (!setup.cpus.empty() && (setup.tasksetPath = onPath("taskset")).empty()) {
            throw std::runtime_error("--taskset needs the taskset program");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mrp-abuse: %s\n", e.what());
        return 2;
    }
    const std::vector<Attack> attacks = attackCatalog(m_options);
    // A misspelt name would otherwise match nothing and leave an empty run that counts as meeting
    // its targets.
    for (const std::string& name : m_options.only) {
        if (std::none_of(attacks.begin(), attacks.end(),
                         [&](const Attack& a) { return a.name == name; })) {
            std::fprintf(stderr, "mrp-abuse: no attack is called %s\n", name.c_str());
            std::filesystem::remove_all(m_workDir);
            return 2;
        }
    }
    printHeader();
    std::vector<AttackResult> results;
    for (const Attack& attack : attacks) {
        if (!m_options.only.empty() && m_options.only.count(attack.name) == 0) {
            continue;
        }
        std::printf("%-13s %s ...", attack.name.c_str(), attack.what.c_str());
        std::fflush(stdout);
        const auto started = std::chrono::steady_clock::now();
        // The runner is a temporary, so its destructor has taken this host down before the next
        // attack starts.
        results.push_back(AttackRunner(attack, setup, m_options).run());
        std::printf(
            " %.0f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    printResultTable(results, stdout);
    bool met = true;
    for (const AttackResult& r : results) {
        met = met && r.missed.empty();
    }
    std::printf("%s\n", met ? "abuse: every target met" : "abuse: targets missed");
    if (met && !m_options.keepLogs) {
        std::filesystem::remove_all(m_workDir);
    } else {
        std::printf("logs in %s\n", m_workDir.c_str());
    }
    // A missed target gives 1 only when a check was asked for; failures before the first attack
    // return 2 above.
    return met || !m_options.check ? 0 : 1;
}

}  // namespace kvz::abuse
