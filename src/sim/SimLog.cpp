/*
 * Sends lines to one named Poco logger through write, whose exceptions the error overloads
 * swallow.
 */
#include "sim/SimLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>

#include <iostream>
#include <string>

namespace kvz::sim {
namespace {

void write(const std::string& text) {
    Poco::Logger::get(SimLog::loggerName).error("sma-sim: " + text);
}

}  // namespace

void SimLog::error(const char* what, const std::exception& e) noexcept {
    try {
        // Joining the strings allocates, so it stays inside the try: an exception leaving a
        // noexcept function calls std::terminate.
        write(std::string(what) + ": " + e.what());
    } catch (...) {
    }
}

void SimLog::error(const char* what) noexcept {
    try {
        write(what);
    } catch (...) {
    }
}

void SimLog::toStandardError() {
    Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel(std::cerr));
    // The logger takes its own reference, so the channel outlives this pointer.
    Poco::Logger::get(SimLog::loggerName).setChannel(console);
}

}  // namespace kvz::sim
