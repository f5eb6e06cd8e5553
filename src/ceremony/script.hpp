// The ceremony's script: the paper the administrator reads aloud and everyone initials. Its
// content comes from the plan and its steps alone (and the programs' hashes), so that the
// same plan makes the same script on any day.
#pragma once

#include <string_view>
#include <vector>

#include "ceremony/document.hpp"
#include "ceremony/plan.hpp"
#include "ceremony/programs.hpp"

namespace keysplit::ceremony {

// The script of `plan`: a cover (the ceremony, date and place, PRACTICE or PRODUCTION, the
// plan's SHA-256, the version and each program's SHA-256, the image's when the plan names
// one), the participants with initials boxes, the bags when the plan asks for them, every
// step of both parts, exception sheets and a closing block of signatures.
Document scriptOf(const Plan& plan, std::string_view version, const std::vector<ProgramHash>& programs);

}  // namespace keysplit::ceremony
