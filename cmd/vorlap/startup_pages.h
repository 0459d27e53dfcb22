// ReleaseStartupCodePages: lets go of the resident pages of the program's
// own machine code once start-up is done.
//
// Start-up runs much code that never runs again (configuration loading, the
// export channel's set-up inside gRPC, the command line): several megabytes
// of code pages that would otherwise stay counted in the process's resident
// memory for its whole life. The pages are clean copies of the program file:
// dropping them from the process's mapping (madvise MADV_DONTNEED on the
// executable segments of the program itself, never on data or on shared
// libraries, whose text might carry relocations) frees nothing that cannot
// come back, and the code that runs later is faulted in again from the page
// cache on its first use.
//
// Thread-safe: other threads may run meanwhile (a page they need is faulted
// in again).
#pragma once

#include <cstddef>

#include "platform/base/result.h"

namespace vorlap {

// Returns the bytes of the program's code whose pages were let go.
Result<size_t> ReleaseStartupCodePages();

}  // namespace vorlap
