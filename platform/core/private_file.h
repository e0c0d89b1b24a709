#pragma once

#include "platform/core/json_util.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace zorv {

// Files that may hold secrets: created user-only (0600) before their first byte is written and
// replaced atomically, so a crash mid-write leaves the previous file whole. Returns false when
// the file could not be written (a full disk included): the previous one then stays, and one
// line naming the file and the reason goes to the log.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

// The whole of one file, or why it could not be had.
struct FileRead {
  enum class Outcome { Absent, Read, Failed };
  Outcome outcome = Outcome::Absent;
  QByteArray bytes;  // with Read
  QString reason;    // with Failed: what the system said ("Permission denied")
};
// Reads through the process's file reader: the system's, unless a test installed another to
// make reads fail the way a disk or a permission can (nullptr puts the system's back).
FileRead readWholeFile(const QString& path);
void setFileReaderForTesting(std::function<FileRead(const QString& path)> reader);

// A store's private JSON file: read once at start, replaced on every change.
// - No file: the store starts empty and the first write creates it.
// - A file that does not hold a JSON object: moved aside to "<path>.corrupt" (replacing an
//   older one), so one bad write never blocks the next start; the store starts empty.
// - A file that is there but cannot be read (no permission, an I/O error) is not corrupt: it
//   stays where it is, the store starts empty in memory, and every write fails, so the file is
//   never replaced by one that lacks what it holds.
// Each of the last two is logged in one line that names the file, never its content.
class PrivateJsonFile {
 public:
  explicit PrivateJsonFile(QString path) : _path(std::move(path)) {}
  const QString& path() const { return _path; }

  // The object stored; nullopt in each case above where the store starts empty.
  std::optional<Json> load();
  // Replaces the file with `doc`; false (and one line in the log) when it could not be written,
  // or must not be.
  bool write(const Json& doc);

 private:
  QString _path;
  bool _unreadable = false;
};

}  // namespace zorv
