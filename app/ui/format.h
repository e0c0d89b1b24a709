#pragma once

#include <QString>
#include <cstdint>

namespace zorv {

// Byte counts and rates in powers of 1024: "1023 B", "2 KB", "1.0 MB", "1.00 GB".
QString formatBytes(std::int64_t bytes);
// "1023 B/s", "2 KB/s", "2.5 MB/s".
QString formatSpeed(std::int64_t bytesPerSecond);

}  // namespace zorv
