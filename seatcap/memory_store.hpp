#pragma once
// The in-memory admission store: the clients of every stream and the time
// each was last seen, in this process only, behind the one lock `mu`. A
// restart begins with an empty table.

#include "store.hpp"

#include <map>
#include <set>
#include <string>

namespace seatcap {

/// The one in-memory store of the process.
AdmissionStore& memoryStore();

/// Every present client: stream key to client ids.
std::map<std::string, std::set<std::string>> snapshotForTest();
/// Client keys that hold a last-seen time.
std::set<std::string> lastSeenKeysForTest();
/// Empties both tables.
void clearMemoryStoreForTest();

}  // namespace seatcap
