#pragma once

// What the engine's own log says about entry addresses. Inside one tunnel the engine fails over
// between addresses by itself, so the planner never hears which one failed; the engine writes
// its failed dials into its log. An address is benched once it showed new failed dials in two
// separate reads, and reported as blocked only when the failure cannot be this device's own
// network or a TCP-only failure while UDP transports still work.

#include "platform/core/json_util.h"
#include "platform/core/regex.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

inline constexpr int kEngineLinesPerAddress = 32;
inline constexpr int kEngineCountedLineCap = 64;
inline constexpr int kEngineBenchAfterReads = 2;
inline constexpr std::int64_t kEngineBenchMs = 5LL * 60 * 1000;

// "dial <protocol> <IPv4>:<port>: <reason>"; matched without regard to case.
const Regex& deadDialRe();

// The line keys already counted for one address, oldest first, at most 64.
struct CountedLineMemory {
  QStringList order;
  QSet<QString> keys;
  // True when the key was new; the oldest key goes once more than 64 are held.
  bool add(const QString& key);
};

using EngineLogFetch = std::function<QCoro::Task<std::optional<QString>>()>;

struct EngineEvidenceCollaborators {
  // The tunnel extension's log ring (production: the bridge's fetchTunnelLogs).
  EngineLogFetch fetchTunnelLogs{};
  // Whether a UDP transport this device can authenticate on is usable (the transport chain's).
  std::function<bool(const QSet<QString>& members, bool hy2Ok, const QSet<QString>& ready, bool tuicOk,
                     bool xhttpOk)>
      udpFamilyInPlay{};
};

struct EngineEvidence {
  // "<length>:<hash>" of the last log text consumed; "" for none.
  QString _lastEngineRingSignature;
  OrderedMap<QString, CountedLineMemory> _engineCountedDialLines;
  // Reads in which the address showed new failed dials.
  OrderedMap<QString, int> _engineDialFailures;
  // Address → until when the engine counts it dead.
  OrderedMap<QString, std::int64_t> _engineDeadIps;

  EngineEvidenceCollaborators collaborators;

  static void resetForTesting(EngineEvidenceCollaborators collaborators = {});
  static inline int generation = 0;
};

EngineEvidence& engineEvidence();
// An empty udpFamilyInPlay takes the transport chain's; the log fetch has no default.
void setEngineEvidenceCollaborators(EngineEvidenceCollaborators collaborators);

// Fetches the log and consumes it; every error is swallowed.
QCoro::Task<void> _learnDeadEntryIpsFromEngine();
void _consumeEngineRing(const QString& text);
OrderedMap<QString, QSet<QString>> parseEngineDeadEntryIpProtocols(const QString& text,
                                                                   const QSet<QString>& addresses);
OrderedMap<QString, QString> parseEngineDeadEntryIpReasons(const QString& text,
                                                           const QSet<QString>& addresses);
// Addresses the engine failed to dial in the last 5 minutes; expired marks are removed first.
QSet<QString> _liveEngineDeadIps();
void _forgetEngineEvidenceOutside(const QSet<QString>& addresses);
// Every entry address of every configured server.
QSet<QString> _allKnownEntryIps();

// The failure memory's voiding: dead marks, counts, counted lines and the signature.
void voidEngineLogEvidence();
void clearEngineDialFailures();

}  // namespace zorv
