#pragma once

// The link resolver: runs once for every dial and returns the vless:// link it dials. On the way
// it decides whether the configuration is fresh enough, which server, which transport and which
// entry address, and writes each choice to the dial state with its log line.

#include <QString>
#include <cstdint>

#include <qcoro/qcorotask.h>

namespace zorv {

inline constexpr std::int64_t kConfigFetchBudgetMs = 8000;
inline constexpr std::int64_t kConfigWaitMs = 2000;
inline constexpr std::int64_t kConfigWaitAfterFailuresMs = 300;
inline constexpr std::int64_t kRecentDialMs = 30'000;
inline constexpr int kConfigFailureCap = 99;

// `nodeId` is a server id, a region group id or "auto". Raises StateError when a newer dial
// began while this one waited: nothing of the older planning is kept.
QCoro::Task<QString> _resolveLink(QString nodeId);

}  // namespace zorv
