// A ceremony's minutes: what its record says happened, set against its plan's steps. Every
// step done with its time; the check values; each form's path, SHA-256, recipient and bag
// number; each destination; failed, undone and unended runs as exceptions; deviations from
// the plan (a step missing, a run the plan does not hold, a KCV other than the split's); and
// the record's head (file, line, full SHA-256) above the signatures, so that the signed
// paper anchors the record. A record whose chain is broken, or that is another plan's, is
// said so at the top, and the minutes are not clean.
#pragma once

#include <string>
#include <vector>

#include "ceremony/document.hpp"
#include "ceremony/plan.hpp"
#include "ceremony/record_reading.hpp"

namespace keysplit::ceremony {

struct Minutes {
    Document document;
    // Why the record cannot vouch for the minutes (a broken chain, another plan's record, no
    // record); empty when it can.
    std::vector<std::string> faults;
};

Minutes minutesOf(const Plan& plan, const CeremonyRecord& record);

}  // namespace keysplit::ceremony
