#pragma once

#include <QString>
#include <QStringList>

namespace zorv {

// The process-wide diagnostics log. Every line is redacted before it is stored, runs of
// repeated lines fold into one, and two bounded rings (signal lines, high-rate probe lines)
// keep only the most recent ones. The user shares it, so nothing secret may survive `add`.
// Static only: it needs no set-up and lives as long as the process.
class ConnectLog {
 public:
  ConnectLog() = delete;

  // Redacts `line` and folds it into the last line of its ring or stores it as a new line.
  static void add(const QString& line);
  // Starts a new session (fold barrier, stamps restart at +0.0s) and writes the framed title.
  static void mark(const QString& title);
  // Starts a new session only: no line, same stamp origin.
  static void newSession();

  // The shareable form of any text: size cap, registered secrets, then the pattern rules.
  static QString redact(const QString& text);
  // Replaces the registered secrets (values shorter than 8 characters after trimming are ignored).
  static void registerSecrets(const QStringList& values);

  // Every stored line of both rings, rendered, oldest first; empty when nothing was logged.
  static QString dump();
  // The export section of the log; `trail` is the text of dump().
  static QString trailSection(const QString& trail);
  // The export section of the tunnel engine's own log text.
  static QString engineSection(const QString& engineLog);
  // One-line summary of the time stamps of an (already redacted) engine log, or empty text.
  static QString engineSpan(const QString& redactedEngineLog);

  // Set by the connection controller when it begins a connect attempt.
  static inline bool dialedThisProcess = false;
  // Set when the tunnel reported connected before this process dialled it.
  static inline bool inheritedTunnel = false;

  // Empties both rings, forgets secrets and the stamp origin, clears both flags.
  static void resetForTesting();
};

}  // namespace zorv
