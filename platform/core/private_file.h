#pragma once

#include "platform/core/json_util.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zorv {

// Files that may hold secrets: created user-only (0600) before their first byte is written and
// replaced atomically, so a crash mid-write leaves the previous file whole. Returns false when
// the file could not be written (a full disk included): the previous one then stays, and one
// line naming the file and the reason goes to the log.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

// The JSON object stored at `path`: nullopt when there is no file. A file that cannot be read
// or does not hold a JSON object is moved aside to "<path>.corrupt" (replacing an older one)
// and reads as an empty object, so one bad write never blocks the next start. The move is
// logged in one line that names the file, never its content.
std::optional<Json> readJsonObjectFile(const QString& path);

}  // namespace zorv
