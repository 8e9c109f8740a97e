// The fixed projection of one trade cycle's record that every cycle event carries under `cycle`.
//
// The key set is a file format: the runtime evidence reports read these events back, so keys are
// never added, dropped or renamed here without them. The projection copies facts, never the raw
// price samples. Stateless; any thread may call it.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

// The 73-key summary of a cycle record (a plain entry-gate record or a placed order's
// SettlementCycle), keys in their documented order. Anything that is not an object yields an
// empty object. Reads the record, never changes it.
nlohmann::ordered_json summarize_cycle(const nlohmann::ordered_json& cycle);

}  // namespace varnix
