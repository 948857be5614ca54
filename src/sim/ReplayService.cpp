/*
 * Dispatches a named operation to its handler and turns the outcome into a code and a text. A call
 * looks up the handler, parses the argument, takes the lock, reads the clock once and runs the
 * handler, which reads its members from the argument, works on the catalog, configuration or
 * playback, and returns compact JSON. Handlers report failure by throwing, and call translates
 * that into a reply. They rely on the lock being held and on m_now being set, so they must be run
 * through call, though they may call one another directly.
 */
#include "sim/ReplayService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "operations/Operations.h"
#include "rpc/frame_header.h"
#include "sim/JsonArgument.h"
#include "sim/OperationError.h"

namespace kvz::sim {
namespace {

constexpr std::size_t maxPathLength = 4096;
constexpr std::size_t maxIdLength = 64;
constexpr std::size_t maxDescriptionLength = 1024;
// 2^40 bytes. The shift is done in 64 bits because it would overflow a 32-bit int, and values up
// to this size convert to double exactly, which the playback arithmetic uses.
constexpr std::int64_t maxFileSize = std::int64_t{1} << 40;

// An indent of 0 makes Poco write the object without line breaks or padding.
std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out, 0, -1);
    return out.str();
}

// Record ids become file names, so they are kept to characters that are safe in one.
void checkRecordId(const std::string& id) {
    // The parameter is unsigned char because std::isalnum is undefined for negative values, which
    // bytes above 127 would be where char is signed. An empty id passes this check; its length is
    // the concern of the argument.text call before it.
    auto unsafe = [](unsigned char c) {
        return !(std::isalnum(c) || c == '.' || c == '_' || c == '-');
    };
    if (std::any_of(id.begin(), id.end(), unsafe) || id == "." || id == "..") {
        throw OperationError(ErrorCode::outOfRange,
                             "member \"record_id\" may hold only letters, digits, '.', '_' and "
                             "'-', and must not be \".\" or \"..\"");
    }
}

// A successful answer's body is its result text behind at most 7 bytes: the array header, the code
// 0 and the longest string header.
constexpr std::size_t maxResultLength = rpc::max_body_length - 7;

// A record listing that a frame cannot carry is refused with the limit and, for the whole list,
// the way around it.
void checkListingLength(std::size_t length, const std::optional<std::string>& planId) {
    if (length <= maxResultLength) {
        return;
    }
    const std::string limit =
        "do not fit one answer (at most " + std::to_string(rpc::max_body_length) + " bytes)";
    if (planId) {
        throw OperationError(ErrorCode::outOfRange,
                             "the records of plan \"" + *planId + "\" " + limit);
    }
    throw OperationError(ErrorCode::outOfRange,
                         "the records " + limit + "; ask for one plan's records with \"plan_id\"");
}

// Whether the entries give each operation of the list exactly one handler. There are as many
// entries as operations, so with every operation found once no entry is left without a name or
// names an operation that the list does not hold.
template <typename Entries>
constexpr bool handlesEachOperationOnce(const Entries& entries) {
    for (const Operations::Operation& operation : Operations::kAll) {
        std::size_t handlers = 0;
        for (const auto& entry : entries) {
            // An entry left empty by a short table has a null name, which must not reach
            // std::string_view.
            if (entry.name != nullptr && std::string_view(entry.name) == operation.name) {
                ++handlers;
            }
        }
        if (handlers != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// rate() reads m_config and m_speed while m_playback is being built. This works because both are
// declared before m_playback in the class, and members are initialised in declaration order;
// moving them below it would read uninitialised values.
ReplayService::ReplayService(Clock clock) : m_clock(std::move(clock)), m_playback(rate()) {}

// The simulator's handler of each operation of the list, keyed by the operation's name. The
// table has a place for every operation of the list, and a place left empty or a name that the
// list does not hold stops the build.
ReplayService::Handler ReplayService::handlerOf(const std::string& name) {
    struct Entry {
        const char* name;
        Handler handler;
    };
    static constexpr std::array<Entry, Operations::kCount> table = {{
        {"mrpSetRPFileDir", &ReplayService::setFileDir},
        {"mrpGetRPFileDir", &ReplayService::getFileDir},
        {"mrpAddRPRecord", &ReplayService::addRecord},
        {"mrpGetRPRecords", &ReplayService::getRecords},
        {"mrpOpenReplay", &ReplayService::openReplay},
        {"mrpPauseReplay", &ReplayService::pauseReplay},
        {"mrpStopReplay", &ReplayService::stopReplay},
        {"mrpGetPlanInfo", &ReplayService::getPlanInfo},
        {"mrpGetPlanList", &ReplayService::getPlanList},
        {"getConfig", &ReplayService::getConfig},
        {"setConfig", &ReplayService::setConfig},
        {"mrpGetRPFileSize", &ReplayService::getFileSize},
        {"mrpGetRPFilePos", &ReplayService::getFilePos},
        {"mrpSetRPFilePos", &ReplayService::setFilePos},
        {"mrpGetRPSpeed", &ReplayService::getSpeed},
        {"mrpSetRPSpeed", &ReplayService::setSpeed},
    }};
    static_assert(handlesEachOperationOnce(table), "every operation needs exactly one handler");
    // A linear search with an exact, case-sensitive match. The static_assert above guarantees that
    // no entry.name is null here.
    for (const Entry& entry : table) {
        if (name == entry.name) {
            return entry.handler;
        }
    }
    return nullptr;
}

ReplayService::Reply ReplayService::call(const std::string& name, const std::string& argument) {
    // Looked up before the argument is parsed, so an unknown name gives unknownOperation even when
    // the argument is malformed too.
    const Handler handler = handlerOf(name);
    if (handler == nullptr) {
        return {static_cast<int>(ErrorCode::unknownOperation),
                "unknown operation \"" + name + "\""};
    }
    try {
        // Parsed before the lock is taken, so a long or malformed argument does not hold up other
        // calls.
        const JsonArgument parsed = JsonArgument::parse(argument);
        std::lock_guard<std::mutex> lock(m_mutex);
        // One reading serves the whole call. playbackStatus asks for the position and the state
        // separately, and with two readings it could report a position short of the end together
        // with "finished".
        m_now = m_clock();
        return {0, (this->*handler)(parsed)};
    } catch (const OperationError& e) {
        // This handler has to stay ahead of the one for std::exception, a base class of
        // OperationError, or specific codes would all turn into internalError.
        return {static_cast<int>(e.code()), name + ": " + e.what()};
    } catch (const std::exception& e) {
        return {static_cast<int>(ErrorCode::internalError), name + ": internal error: " + e.what()};
    }
}

// Affects later listings and later opened replays; a replay that is already open keeps the path it
// was opened with.
std::string ReplayService::setFileDir(const JsonArgument& argument) {
    m_catalog.setDirectory(argument.text("dir", 1, maxPathLength));
    return getFileDir(argument);
}

std::string ReplayService::getFileDir(const JsonArgument&) {
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("dir", m_catalog.directory());
    return compact(result);
}

std::string ReplayService::addRecord(const JsonArgument& argument) {
    ReplayRecord record;
    record.recordId = argument.text("record_id", 1, maxIdLength);
    checkRecordId(record.recordId);
    record.planId = argument.text("plan_id", 1, maxIdLength);
    record.description = argument.findText("description", 0, maxDescriptionLength).value_or("");
    const auto size = argument.findInteger("file_size", 1, maxFileSize);
    // Without a "file_size" the record takes its plan's size, and an unknown plan already fails
    // here with notFound. With a size given, the plan is checked by addRecord of the catalog
    // instead.
    record.fileSize =
        size ? static_cast<std::uint64_t>(*size) : m_catalog.plan(record.planId).fileSize;
    // Passed as a copy, not moved, because record.recordId is needed on the next line to read back
    // the stored record.
    m_catalog.addRecord(record, static_cast<std::size_t>(m_config.maxRecords));
    return compact(m_catalog.toJson(m_catalog.record(record.recordId)));
}

// The listing is written record by record, so a list too long for one answer is refused once it
// passes the limit instead of after all of it has been built.
std::string ReplayService::getRecords(const JsonArgument& argument) {
    const auto planId = argument.findText("plan_id", 1, maxIdLength);
    if (planId) {
        // Separates an unknown plan, which is an error, from a known plan without records, which
        // gives a count of 0 and an empty list.
        m_catalog.requirePlan(*planId);
    }
    const auto listed = [&](const ReplayRecord& r) { return !planId || r.planId == *planId; };
    const auto& records = m_catalog.records();
    // The count is written ahead of the records, so it takes a pass of its own before the loop.
    const auto count = std::count_if(records.begin(), records.end(), listed);
    std::string text = R"({"count":)" + std::to_string(count) + R"(,"records":[)";
    const char* separator = "";
    for (const ReplayRecord& record : records) {
        if (listed(record)) {
            text += separator;
            text += compact(m_catalog.toJson(record));
            separator = ",";
            // The 2 stands for the closing "]}" that is still to be appended. The check runs after
            // each record, so the text overshoots the limit by one record at most.
            checkListingLength(text.size() + 2, planId);
        }
    }
    return text + "]}";
}

std::string ReplayService::openReplay(const JsonArgument& argument) {
    const auto planId = argument.findText("plan_id", 1, maxIdLength);
    const auto recordId = argument.findText("record_id", 1, maxIdLength);
    if (planId && recordId) {
        throw OperationError(ErrorCode::invalidArgument,
                             "give either \"plan_id\" or \"record_id\", not both");
    }
    if (!planId && !recordId) {
        throw OperationError(ErrorCode::missingField,
                             "member \"plan_id\" or \"record_id\" (a string) is missing");
    }
    // The source is looked up before open runs, so an unknown id throws and leaves the current
    // replay untouched.
    m_playback.open(planId ? m_catalog.planSource(*planId) : m_catalog.recordSource(*recordId),
                    m_now);
    return playbackStatus();
}

std::string ReplayService::pauseReplay(const JsonArgument& argument) {
    // Without a "paused" member the call pauses; resuming takes an explicit false. Pausing a
    // paused replay is harmless, as its position is simply anchored again.
    m_playback.setPaused(argument.findFlag("paused").value_or(true), m_now);
    return playbackStatus();
}

std::string ReplayService::stopReplay(const JsonArgument&) {
    // Fetched before stop, because source() throws once the replay is closed. The answer can
    // therefore still name the file that was playing.
    const ReplaySource source = m_playback.source();
    const std::uint64_t position = m_playback.stop(m_now);
    return status(source, position, "stopped");
}

std::string ReplayService::getPlanInfo(const JsonArgument& argument) {
    return compact(m_catalog.toJson(m_catalog.plan(argument.text("plan_id", 1, maxIdLength))));
}

std::string ReplayService::getPlanList(const JsonArgument&) {
    Poco::JSON::Array::Ptr plans = new Poco::JSON::Array;
    for (const PlanInfo& plan : m_catalog.plans()) {
        plans->add(m_catalog.toJson(plan));
    }
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("count", static_cast<Poco::UInt64>(plans->size()));
    result->set("plans", plans);
    return compact(result);
}

std::string ReplayService::getConfig(const JsonArgument&) {
    return compact(m_config.toJson());
}

// The new configuration is parsed and checked in full before m_config changes, so a refused one
// leaves the old in force. With 5 records held, a max_records of 4 is refused; 5 is accepted, but
// then no further record can be added.
std::string ReplayService::setConfig(const JsonArgument& argument) {
    const ServiceConfig config = ServiceConfig::fromJson(argument);
    const auto held = static_cast<std::int64_t>(m_catalog.records().size());
    if (config.maxRecords < held) {
        throw OperationError(ErrorCode::outOfRange, "member \"max_records\" must be at least the " +
                                                        std::to_string(held) + " records held");
    }
    m_config = config;
    // The playback holds its own copy of the rate, so it has to be told when the byte rate
    // changes. The position reached so far was earned at the old rate and is kept.
    m_playback.setRate(rate(), m_now);
    return compact(m_config.toJson());
}

std::string ReplayService::getFileSize(const JsonArgument&) {
    const ReplaySource& source = m_playback.source();
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("file", source.file);
    result->set("file_size", static_cast<Poco::UInt64>(source.fileSize));
    return compact(result);
}

std::string ReplayService::getFilePos(const JsonArgument&) {
    // Needed because position() does not throw when nothing is open; it would return the position
    // left from the last replay.
    m_playback.requireOpen();
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("position", static_cast<Poco::UInt64>(m_playback.position(m_now)));
    return compact(result);
}

std::string ReplayService::setFilePos(const JsonArgument& argument) {
    // source() does two jobs here: it throws wrongState when no replay is open, and it supplies
    // the upper bound. The file size itself is allowed and puts the replay in the state
    // "finished".
    const auto fileSize = static_cast<std::int64_t>(m_playback.source().fileSize);
    const std::int64_t position = argument.integer("position", 0, fileSize);
    m_playback.setPosition(static_cast<std::uint64_t>(position), m_now);
    // Uses the same m_now as the new anchor, so no time has passed and the answer shows exactly
    // the position that was set.
    return getFilePos(argument);
}

std::string ReplayService::getSpeed(const JsonArgument&) {
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("speed", m_speed);
    return compact(result);
}

std::string ReplayService::setSpeed(const JsonArgument& argument) {
    // The speed belongs to the service, not to one replay: it can be set with none open and
    // carries over to the next one opened. It multiplies the configured byte rate, so 1000 bytes
    // per second at speed 2 plays 2000.
    m_speed = argument.number("speed", minSpeed, maxSpeed);
    m_playback.setRate(rate(), m_now);
    return getSpeed(argument);
}

// Takes source, position and state as parameters instead of reading the playback, so that
// stopReplay can describe a replay that is already closed.
std::string ReplayService::status(const ReplaySource& source, std::uint64_t position,
                                  const std::string& state) {
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("state", state);
    result->set("plan_id", source.planId);
    result->set("record_id", source.recordId);
    result->set("file", source.file);
    result->set("file_size", static_cast<Poco::UInt64>(source.fileSize));
    result->set("position", static_cast<Poco::UInt64>(position));
    result->set("speed", m_speed);
    return compact(result);
}

// Requires an open replay, since source() throws otherwise; openReplay and pauseReplay have made
// sure of one by the time they get here.
std::string ReplayService::playbackStatus() {
    return status(m_playback.source(), m_playback.position(m_now), m_playback.state(m_now));
}

}  // namespace kvz::sim
