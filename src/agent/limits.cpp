/*
 * Lifts this process's open-file soft limit to its hard limit.
 */
#include "agent/limits.h"

#include <sys/resource.h>

#include "core/process.h"

namespace zel::agent {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  // The old soft limit is passed on only when raising it succeeded.
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) proc::setChildOpenFileLimit(before);
}

}  // namespace zel::agent
