#pragma once

#include <QMap>
#include <QString>

namespace zorv {

// One row of the node list, and the node the controller holds as the user's choice. `id` is a
// server id, or "grp:" and a region slug for a merged region group.
struct ServerNode {
  QString id;
  QString flag;
  QString city;
  // Localised city names by language code.
  QMap<QString, QString> names;
  int ping = 0;  // milliseconds
  // Marks a premium row; every builder of rows sets it false.
  bool premium = false;

  friend bool operator==(const ServerNode&, const ServerNode&) = default;
};

}  // namespace zorv
