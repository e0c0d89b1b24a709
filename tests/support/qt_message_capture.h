#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

namespace zorv::test {

// Qt messages (qWarning and the like) of the whole process while alive, in place of stderr.
class QtMessageCapture {
 public:
  QtMessageCapture() {
    {
      std::lock_guard lock(_mutex);
      _self = this;
    }
    _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      std::lock_guard lock(_mutex);
      if (_self) _self->_lines << text;
    });
  }
  ~QtMessageCapture() {
    qInstallMessageHandler(_previous);
    std::lock_guard lock(_mutex);
    _self = nullptr;
  }
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;

  QStringList lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  // The lines that begin with `prefix`.
  QStringList startingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& l : lines())
      if (l.startsWith(prefix)) out << l;
    return out;
  }

 private:
  // Qt's own threads may report too.
  static inline std::mutex _mutex;
  static inline QtMessageCapture* _self = nullptr;
  QStringList _lines;
  QtMessageHandler _previous = nullptr;
};

}  // namespace zorv::test
