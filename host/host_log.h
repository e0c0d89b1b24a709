#pragma once

#include "platform/desktop/unified_log.h"

namespace zorv::host {

// Host log lines carry their "[zorvtrace] " tag in the text itself.
inline void trace(const QString& line) {
  desktop::logLine(line);
}

}  // namespace zorv::host
