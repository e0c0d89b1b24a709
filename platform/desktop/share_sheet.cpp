#include "platform/desktop/share_sheet.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QSaveFile>
#include <QStandardPaths>

namespace zorv::desktop {

namespace {

QString suggestedFileName(const QString& subject) {
  QString name = subject.trimmed();
  for (QChar& c : name)
    if (!c.isLetterOrNumber() && c != QLatin1Char('-')) c = QLatin1Char('_');
  return (name.isEmpty() ? QStringLiteral("shared") : name) + QStringLiteral(".txt");
}

}  // namespace

void QtShareSheet::share(const QString& text, const QString& subject, const QRect& /*anchor*/) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    return;
  }
  // open() rather than exec(): the caller's event loop keeps running while the dialog is up.
  auto* dialog = new QFileDialog(QApplication::activeWindow(), subject);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  dialog->selectFile(suggestedFileName(subject));
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [text](const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(text.toUtf8());
    file.commit();
  });
  dialog->open();
}

void RecordingShareSheet::share(const QString& text, const QString& subject, const QRect& anchor) {
  shared.push_back({text, subject, anchor});
}

}  // namespace zorv::desktop
