#pragma once

#include <QString>
#include <QStringList>

namespace zorv::desktop {

// The host's system log: every line goes to stderr as written, so the "[zorvtrace] " tag that
// support tooling filters on stays intact. Callable from any thread.
void logLine(const QString& line);

// While alive, log lines are collected here instead of going to stderr.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  QStringList lines() const;
  int count(const QString& line) const;
  bool contains(const QString& line) const { return count(line) > 0; }
  // Lines that begin with `prefix`.
  QStringList startingWith(const QString& prefix) const;
  void clear();

 private:
  friend void logLine(const QString& line);
  LogCapture* _previous = nullptr;
  QStringList _lines;
};

}  // namespace zorv::desktop
