/*
 * Keeps plans and records in memory and turns them into JSON objects or into sources that a replay
 * can open. Lookups by id throw when nothing matches, so callers get a usable reference or an
 * error. Records live in a vector that keeps their order, with a hash map from record id to vector
 * index beside it; the two must change together. Nothing here touches the disk: file paths are
 * just built from the current directory and a file name.
 */
#include "sim/ReplayCatalog.h"

#include <algorithm>

#include "sim/OperationError.h"

namespace kvz::sim {
namespace {

// The plans the service starts with, as a freshly installed service would list its missions.
const std::vector<PlanInfo>& seedPlans() {
    // Built on the first call and then shared; each catalog copies the list into its own member.
    static const std::vector<PlanInfo> plans = {
        {"plan-001", "Harbour patrol", "plan-001.rpf", 8 * 1024 * 1024},
        {"plan-002", "Coastal survey", "plan-002.rpf", 12 * 1024 * 1024},
        {"plan-003", "Night training flight", "plan-003.rpf", 4 * 1024 * 1024},
    };
    return plans;
}

OperationError noPlan(const std::string& planId) {
    return OperationError(ErrorCode::notFound, "no plan with plan_id \"" + planId + "\"");
}

}  // namespace

ReplayCatalog::ReplayCatalog() : m_directory("/var/lib/sma/replay"), m_plans(seedPlans()) {}

// The reference points into the plan list, which no method changes after construction, so it stays
// valid as long as the catalog does.
const PlanInfo& ReplayCatalog::plan(const std::string& planId) const {
    const PlanInfo* found = findPlan(planId);
    if (found == nullptr) {
        throw noPlan(planId);
    }
    return *found;
}

void ReplayCatalog::requirePlan(const std::string& planId) const {
    if (findPlan(planId) == nullptr) {
        throw noPlan(planId);
    }
}

const PlanInfo* ReplayCatalog::findPlan(const std::string& planId) const {
    auto found = std::find_if(m_plans.begin(), m_plans.end(),
                              [&](const PlanInfo& p) { return p.planId == planId; });
    return found == m_plans.end() ? nullptr : &*found;
}

// The checks run before anything is stored, so a refused record leaves the catalog as it was.
// Their order decides which error a caller sees: unknown plan, then taken id, then full catalog.
// With maxRecords at 3, the third record is accepted and the fourth refused.
void ReplayCatalog::addRecord(ReplayRecord record, std::size_t maxRecords) {
    requirePlan(record.planId);
    if (m_recordIndex.count(record.recordId) != 0) {
        throw OperationError(ErrorCode::alreadyExists,
                             "a record with record_id \"" + record.recordId + "\" exists already");
    }
    if (m_records.size() >= maxRecords) {
        throw OperationError(ErrorCode::outOfRange, "the service holds its maximum of " +
                                                        std::to_string(maxRecords) +
                                                        " records (max_records)");
    }
    // The size before the push is the index the new record will get: 0 for the first, 1 for the
    // second. If the push throws, the entry is taken out again, since it would otherwise point
    // past the end of the vector.
    const auto indexed = m_recordIndex.emplace(record.recordId, m_records.size()).first;
    try {
        m_records.push_back(std::move(record));
    } catch (...) {
        m_recordIndex.erase(indexed);
        throw;
    }
}

const ReplayRecord& ReplayCatalog::record(const std::string& recordId) const {
    const auto found = m_recordIndex.find(recordId);
    if (found == m_recordIndex.end()) {
        throw OperationError(ErrorCode::notFound, "no record with record_id \"" + recordId + "\"");
    }
    // Indexes stay right because records are neither removed nor reordered. The reference,
    // however, may dangle after the next addRecord, which can reallocate the vector.
    return m_records[found->second];
}

// Walks all records on each call, and toJson for a plan calls it, so listing the plans costs one
// pass over the records per plan.
std::size_t ReplayCatalog::recordCount(const std::string& planId) const {
    return std::count_if(m_records.begin(), m_records.end(),
                         [&](const ReplayRecord& r) { return r.planId == planId; });
}

// The source holds copies, including the finished path, so a later setDirectory does not affect a
// replay opened from it.
ReplaySource ReplayCatalog::planSource(const std::string& planId) const {
    const PlanInfo& p = plan(planId);
    return ReplaySource{p.planId, "", pathOf(p.fileName), p.fileSize};
}

ReplaySource ReplayCatalog::recordSource(const std::string& recordId) const {
    const ReplayRecord& r = record(recordId);
    return ReplaySource{r.planId, r.recordId, pathOf(r.recordId + ".rpf"), r.fileSize};
}

Poco::JSON::Object::Ptr ReplayCatalog::toJson(const PlanInfo& p) const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("plan_id", p.planId);
    object->set("name", p.name);
    object->set("file", pathOf(p.fileName));
    object->set("file_size", static_cast<Poco::UInt64>(p.fileSize));
    object->set("record_count", static_cast<Poco::UInt64>(recordCount(p.planId)));
    return object;
}

Poco::JSON::Object::Ptr ReplayCatalog::toJson(const ReplayRecord& r) const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("record_id", r.recordId);
    object->set("plan_id", r.planId);
    object->set("description", r.description);
    object->set("file", pathOf(r.recordId + ".rpf"));
    object->set("file_size", static_cast<Poco::UInt64>(r.fileSize));
    return object;
}

// Adds a slash only where the directory lacks one: "/data" and "/data/" both give
// "/data/plan-001.rpf".
std::string ReplayCatalog::pathOf(const std::string& fileName) const {
    if (!m_directory.empty() && m_directory.back() == '/') {
        return m_directory + fileName;
    }
    return m_directory + "/" + fileName;
}

}  // namespace kvz::sim
