#include "platform/engine/engine_view.h"

#include "platform/core/async.h"

#include <QDebug>
#include <QLabel>
#include <QVBoxLayout>
#include <exception>

namespace zorv {

EngineView::EngineView(QWidget* parent)
    : QWidget(parent),
      _engine(std::make_unique<InProcessMessenger>()),
      _plugins(std::make_unique<PluginRegistry>(_engine->host(), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

EngineView::~EngineView() {
  // The App's widgets go while the pipe they talk through still exists.
  delete _root.data();
}

bool EngineView::fail(const QString& reason) {
  _error = reason;
  qWarning().noquote() << "engine:" << reason;
  if (!_errorLabel) {
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("engineLoadError"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _errorLabel->setTextFormat(Qt::PlainText);
    layout()->addWidget(_errorLabel);
  }
  _errorLabel->setText(reason);
  return false;
}

bool EngineView::load(const QString& libraryPath) {
  if (_attempted) return fail(QStringLiteral("the App library was already loaded"));
  _attempted = true;

  _library.setFileName(libraryPath);
  if (!_library.load()) {
    return fail(
        QStringLiteral("could not load the App library %1: %2").arg(libraryPath, _library.errorString()));
  }
  auto entry = reinterpret_cast<AppEntryFunction>(_library.resolve(kAppEntrySymbol));
  if (!entry) {
    return fail(QStringLiteral("the App library %1 has no entry function %2")
                    .arg(libraryPath, QString::fromLatin1(kAppEntrySymbol)));
  }

  AppEntryContext context;
  context.messenger = &_engine->app();
  context.parent = this;
  QWidget* root = nullptr;
  try {
    root = entry(&context);
  } catch (...) {
    return fail(QStringLiteral("the App library %1 failed to start: %2")
                    .arg(libraryPath, describeException(std::current_exception())));
  }
  if (!root) return fail(QStringLiteral("the App library %1 returned no root widget").arg(libraryPath));

  _root = root;
  layout()->addWidget(root);
  root->show();
  return true;
}

}  // namespace zorv
