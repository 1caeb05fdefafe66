// Process-wide limits set once at start, before anything else runs.
#pragma once

namespace zel::agent {

// Raises the soft limit of open files to the hard one (as Go's runtime does), so
// that idle connections are not capped at the usual 1024.
void raiseOpenFileLimit();

}  // namespace zel::agent
