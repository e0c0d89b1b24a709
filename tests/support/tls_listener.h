#pragma once

#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

namespace zorv::test {

// A TLS server on 127.0.0.1 that completes handshakes and sends nothing. It reads the
// ClientHello's server name, then holds the handshake for `handshakeDelayMs` on the process
// clock before answering it.
class TlsListener : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::optional<QSslCertificate> certificate{};  // the test server certificate by default
    std::optional<QSslKey> key{};
    std::int64_t handshakeDelayMs = 0;
  };
  TlsListener();
  explicit TlsListener(Options options);
  ~TlsListener() override;

  quint16 port() const;
  // For handshakes that arrive from now on.
  void setHandshakeDelayMs(std::int64_t ms);
  // Server names sent, one per ClientHello, in arrival order ("" when none was sent).
  const QStringList& serverNames() const { return _serverNames; }
  // Handshakes waiting out their delay, and handshakes completed.
  int held() const { return _held; }
  int completed() const { return _completed; }

 private:
  struct Impl;
  std::unique_ptr<Impl> _d;
  QStringList _serverNames;
  int _held = 0;
  int _completed = 0;
  friend struct Impl;
};

}  // namespace zorv::test
