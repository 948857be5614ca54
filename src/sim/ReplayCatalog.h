#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/ReplayTypes.h"

namespace kvz::sim {

// The service's stored data: the replay-file directory, the plans (a fixed set that the service
// starts with) and the replay records that clients add, in the order they were added.
//
// Owned by ReplayService, which serialises every call under its lock; not thread-safe itself.
// Throws OperationError for unknown plans or records and for a record that cannot be added.
class ReplayCatalog {
  public:
    ReplayCatalog();
    ReplayCatalog(const ReplayCatalog&) = delete;
    ReplayCatalog& operator=(const ReplayCatalog&) = delete;

    const std::string& directory() const { return m_directory; }
    void setDirectory(std::string directory) { m_directory = std::move(directory); }

    const std::vector<PlanInfo>& plans() const { return m_plans; }
    const PlanInfo& plan(const std::string& planId) const;
    // Throws OperationError (notFound) unless the plan exists.
    void requirePlan(const std::string& planId) const;

    // Adds a record of a known plan under an id not yet taken, while fewer than maxRecords exist.
    void addRecord(ReplayRecord record, std::size_t maxRecords);
    const ReplayRecord& record(const std::string& recordId) const;
    const std::vector<ReplayRecord>& records() const { return m_records; }
    std::size_t recordCount(const std::string& planId) const;

    ReplaySource planSource(const std::string& planId) const;
    ReplaySource recordSource(const std::string& recordId) const;

    Poco::JSON::Object::Ptr toJson(const PlanInfo& plan) const;
    Poco::JSON::Object::Ptr toJson(const ReplayRecord& record) const;

  private:
    const PlanInfo* findPlan(const std::string& planId) const;  // nullptr for an unknown plan
    std::string pathOf(const std::string& fileName) const;

    std::string m_directory;
    std::vector<PlanInfo> m_plans;
    std::vector<ReplayRecord> m_records;
    std::unordered_map<std::string, std::size_t> m_recordIndex;  // record id to its place above
};

}  // namespace kvz::sim
