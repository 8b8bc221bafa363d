// The start-up sweep of the hidden temporaries that copies of a killed
// process left below the repository roots (fs/copy_temporary.h).
#pragma once

#include <memory>

#include "orm/db.h"

namespace startup {

// Start-up: in a background worker ("SweepCopyTemporaries"), sweeps the root
// of every registered repository whose root resolves (a root inside another
// one swept is not walked twice) and logs each removal as
// "SweepCopyTemporaries: removed stale temporary path=%q".
void StartStaleCopyTemporarySweep(std::shared_ptr<orm::DB> main_db);

}  // namespace startup
