#include "platform/desktop/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace zorv::desktop {

QCoro::Task<void> QtClipboard::setText(QString text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  co_return;
}

QCoro::Task<void> RecordingClipboard::setText(QString text) {
  texts.push_back(std::move(text));
  co_return;
}

}  // namespace zorv::desktop
