#include "platform/core/private_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zorv {

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile out(path);
  // Unbuffered, so a write the file system refuses (a full disk) fails at the write. Buffered,
  // the bytes would only go out in the flush inside commit(), whose failure commit() ignores: it
  // would then put a short or empty file in place of a good one.
  const char* failed = nullptr;
  QString reason;
  if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    failed = "create a file beside";
  } else if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    failed = "restrict the permissions of";
  } else if (errno = 0; out.write(bytes) != bytes.size()) {
    failed = "write";
    if (errno != 0) reason = QString::fromLocal8Bit(std::strerror(errno));
  } else if (::fsync(out.handle()) != 0) {
    // Some file systems only find out here that the space is gone.
    failed = "sync";
    reason = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!out.commit()) {
    failed = "replace";
  }
  if (!failed) return true;
  if (reason.isEmpty()) reason = out.errorString();
  // The unfinished copy goes with `out`; the previous file was never touched.
  qWarning().noquote() << QStringLiteral("private file: could not %1 %2 (%3); the previous file stays")
                              .arg(QLatin1String(failed), path, reason);
  return false;
}

std::optional<Json> readJsonObjectFile(const QString& path) {
  QFile f(path);
  if (!f.exists()) return std::nullopt;
  if (f.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = f.readAll();
    f.close();
    Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (doc.is_object()) return doc;
  }
  const QString aside = path + QStringLiteral(".corrupt");
  QFile::remove(aside);
  const bool moved = QFile::rename(path, aside);
  // The name only: the content may hold secrets.
  qWarning().noquote() << (moved ? QStringLiteral(
                                       "private file: %1 does not hold a JSON object; set aside as %2")
                                       .arg(path, aside)
                                 : QStringLiteral("private file: %1 does not hold a JSON object and could "
                                                  "not be set aside")
                                       .arg(path));
  return Json::object();
}

}  // namespace zorv
