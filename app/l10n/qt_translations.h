#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>

namespace zorv {

// Qt's own widget texts (dialog buttons, the text-field menu) for the languages Debian's Qt
// translations lack. Read from app/l10n/qt/<code>.json: context -> Qt source text -> text.
class QtTextSupplement : public QTranslator {
 public:
  // The languages the supplement covers.
  static const QStringList& languages();

  // False (and nothing loaded) for a language the supplement does not cover.
  bool loadLanguage(const QString& code);
  const QString& languageCode() const { return _code; }

  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return _texts.isEmpty(); }

 private:
  QString _code;
  QHash<QString, QHash<QString, QString>> _texts;
};

// The translator of Qt's own texts for an app language: Debian's qtbase catalogue where there is
// one, else the supplement; null for English or a language neither covers.
std::unique_ptr<QTranslator> makeQtTranslator(const QString& code);

}  // namespace zorv
