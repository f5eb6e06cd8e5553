// What -check finds out before the day, touching nothing: files there with safe modes, keys
// that encrypt and match their fingerprints, the forms' folder private and empty, the token
// reachable, the wrapping key acceptable, a KBPK's check value. It writes nothing, logs in
// nowhere and forms no key.
#pragma once

#include <string>
#include <vector>

#include "ceremony/plan.hpp"

namespace keysplit::ceremony {

struct CheckReport {
    std::string summary;            // for a reviewer to compare with the plan, line by line
    std::vector<PlanError> faults;  // each naming the plan's line and key; none: the plan is ready
};

CheckReport checkPlan(const Plan& plan);

}  // namespace keysplit::ceremony
