#include "app/l10n/qt_translations.h"

#include <QFile>
#include <QLibraryInfo>

#include <nlohmann/json.hpp>

namespace zorv {

const QStringList& QtTextSupplement::languages() {
  static const QStringList codes = {QStringLiteral("hi"), QStringLiteral("id"), QStringLiteral("ms"),
                                    QStringLiteral("th")};
  return codes;
}

bool QtTextSupplement::loadLanguage(const QString& code) {
  _code.clear();
  _texts.clear();
  if (!languages().contains(code)) return false;
  QFile file(QStringLiteral(":/l10n/qt/%1.json").arg(code));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object()) return false;
  for (const auto& [context, entries] : doc.items()) {
    if (!entries.is_object()) continue;
    auto& table = _texts[QString::fromStdString(context)];
    for (const auto& [source, text] : entries.items()) {
      if (text.is_string())
        table.insert(QString::fromStdString(source), QString::fromStdString(text.get<std::string>()));
    }
  }
  _code = code;
  return !_texts.isEmpty();
}

QString QtTextSupplement::translate(const char* context, const char* sourceText, const char*, int) const {
  if (!context || !sourceText) return {};
  const auto table = _texts.constFind(QString::fromUtf8(context));
  if (table == _texts.constEnd()) return {};
  return table->value(QString::fromUtf8(sourceText));
}

std::unique_ptr<QTranslator> makeQtTranslator(const QString& code) {
  if (code.isEmpty() || code == u"en") return nullptr;
  if (QtTextSupplement::languages().contains(code)) {
    auto supplement = std::make_unique<QtTextSupplement>();
    if (supplement->loadLanguage(code)) return supplement;
    return nullptr;
  }
  auto qtbase = std::make_unique<QTranslator>();
  if (qtbase->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return qtbase;
  }
  return nullptr;
}

}  // namespace zorv
