/*
 * Turns byte counts and byte rates into short text in binary units, picking the largest unit the
 * value reaches, with two decimals for GB, one for MB and none for KB.
 */
#include "app/ui/format.h"

#include <cmath>

namespace zorv {

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

// Fixed-point text with halves rounded away from zero, as the printed figures promise.
QString fixed(std::int64_t value, std::int64_t unit, int decimals) {
  // For example, 1536 bytes over 1024 at 0 decimals gives 1.5, which rounds to 2, so the text is
  // "2 KB".
  const double scaled = static_cast<double>(value) / static_cast<double>(unit);
  const double factor = std::pow(10.0, decimals);
  const double rounded = std::round(scaled * factor) / factor;
  return QString::number(rounded, 'f', decimals);
}

}  // namespace

QString formatBytes(std::int64_t b) {
  // 1.5 GiB gives "1.50 GB"; a value just under a unit falls to the smaller one, so 1023 gives
  // "1023 B".
  if (b >= kGiB) return fixed(b, kGiB, 2) + QStringLiteral(" GB");
  if (b >= kMiB) return fixed(b, kMiB, 1) + QStringLiteral(" MB");
  if (b >= kKiB) return fixed(b, kKiB, 0) + QStringLiteral(" KB");
  return QString::number(b) + QStringLiteral(" B");
}

// Speeds stop at MB/s, so 2 GiB/s reads "2048.0 MB/s".
QString formatSpeed(std::int64_t v) {
  if (v >= kMiB) return fixed(v, kMiB, 1) + QStringLiteral(" MB/s");
  if (v >= kKiB) return fixed(v, kKiB, 0) + QStringLiteral(" KB/s");
  return QString::number(v) + QStringLiteral(" B/s");
}

}  // namespace zorv
