#pragma once

#include "app/config/locale_tag.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/widgets/app_style.h"

#include <QCoreApplication>
#include <QDir>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

namespace zorv::test {

// A window that holds a page under the catalogue of `code`, laid out in its direction, as
// the shell would.
inline std::unique_ptr<QWidget> hostInLanguage(const QString& code, QWidget* page) {
  installAppStyle();
  const std::shared_ptr<const AppLocalizations> catalogue = lookupAppLocalizations(LocaleTag::parse(code));
  auto host = std::make_unique<QWidget>();
  LocalizationScope::attach(host.get())->setLocalizations(catalogue);
  host->setLayoutDirection(catalogue->layoutDirection());
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(page);
  host->resize(420, 760);
  return host;
}

// Saves a picture of `widget` under <build>/tests/screens/ so a person can look at it.
inline bool savePicture(QWidget& widget, const QString& name) {
  QDir dir(QCoreApplication::applicationDirPath());
  dir.mkpath(QStringLiteral("screens"));
  return widget.grab().save(dir.filePath(QStringLiteral("screens/%1.png").arg(name)));
}

}  // namespace zorv::test
