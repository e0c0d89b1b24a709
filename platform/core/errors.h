#pragma once

#include <QString>
#include <stdexcept>

namespace zorv {

// Raised by parsers whose callers must hear of bad input. Carries the text that failed.
class FormatError : public std::runtime_error {
 public:
  FormatError(const QString& message, const QString& source = {})
      : std::runtime_error(message.toStdString()), _message(message), _source(source) {}
  const QString& message() const { return _message; }
  const QString& source() const { return _source; }

 private:
  QString _message;
  QString _source;
};

// An operation asked of an object in a state that does not allow it.
class StateError : public std::runtime_error {
 public:
  explicit StateError(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// A caller passed a value outside what the function accepts.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const QString& message)
      : std::invalid_argument(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

}  // namespace zorv
