#include "platform/core/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zorv {

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile out(path);
  return out.open(QIODevice::WriteOnly) &&
         out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
         out.write(bytes) == bytes.size() && out.commit();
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
  QFile::rename(path, aside);
  return Json::object();
}

}  // namespace zorv
