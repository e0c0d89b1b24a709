#include "app/config/builtin_entries.h"

namespace zorv {

const OrderedMap<QString, QStringList>& builtinEntryIps() {
  static const OrderedMap<QString, QStringList> kTable = [] {
    OrderedMap<QString, QStringList> t;
    t.set(QStringLiteral("hk-1"), {QStringLiteral("43.198.120.21"), QStringLiteral("43.198.120.22")});
    t.set(QStringLiteral("mr-1"), {QStringLiteral("51.158.140.31"), QStringLiteral("51.158.140.32")});
    t.set(QStringLiteral("ft-1"), {QStringLiteral("95.216.170.41"), QStringLiteral("95.216.170.42")});
    return t;
  }();
  return kTable;
}

std::optional<QStringList> builtinEntryIpsFor(const QString& nodeId) {
  if (const QStringList* list = builtinEntryIps().get(nodeId)) return *list;
  return std::nullopt;
}

const QStringList& builtinCdnProbeAddresses() {
  static const QStringList kPair = {QStringLiteral("104.18.32.7"), QStringLiteral("172.64.155.9")};
  return kPair;
}

}  // namespace zorv
