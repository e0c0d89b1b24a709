// zorv-service-sim: the service's backend, CDN and public check endpoints on 127.0.0.1.
// Prints the ZORV_NET_MAP line that sends every served name to it, then "ready".
#include "platform/desktop/termination.h"
#include "tools/service-sim/service_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <exception>

namespace {

// Throws rather than returning empty, so a missing file ends startup with exit status 1 and its
// path in the message.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return f.readAll();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("zorv-service-sim"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Local simulator of the Zorv service, loopback only."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("cert"), QStringLiteral("PEM certificate of the served names."),
                    QStringLiteral("file")});
  parser.addOption({QStringLiteral("key"), QStringLiteral("PEM private key of that certificate."),
                    QStringLiteral("file")});
  parser.addOption({QStringLiteral("rate-cap-mbps"),
                    QStringLiteral("Total rate of every body byte moved, in Mbit/s (default: no cap)."),
                    QStringLiteral("mbps")});
  parser.addOption(
      {QStringLiteral("print-names"),
       QStringLiteral(
           "Print every served name and address, one a line, and exit (for making its certificate).")});
  parser.process(app);
  // servedNames keeps a name once per role, so a name with two roles would come out twice; seen
  // prints each name only once.
  if (parser.isSet(QStringLiteral("print-names"))) {
    QStringList seen;
    for (const auto& s : zorv::sim::servedNames()) {
      if (seen.contains(s.name)) continue;
      seen << s.name;
      std::printf("%s\n", qPrintable(s.name));
    }
    return 0;
  }
  // Usage errors exit with status 2. Failures while starting, such as an unreadable file or a port
  // that cannot be bound, exit with 1 from the catch below.
  if (!parser.isSet(QStringLiteral("cert")) || !parser.isSet(QStringLiteral("key"))) {
    std::fprintf(stderr, "zorv-service-sim: --cert and --key are required\n");
    return 2;
  }
  try {
    zorv::sim::ServiceSimulator::Options options;
    options.certificate = QSslCertificate(readFile(parser.value(QStringLiteral("cert"))), QSsl::Pem);
    // The key is read only as RSA PEM; a key that does not parse that way comes out null and is
    // refused just below.
    options.key = QSslKey(readFile(parser.value(QStringLiteral("key"))), QSsl::Rsa, QSsl::Pem);
    if (options.certificate.isNull() || options.key.isNull()) {
      std::fprintf(stderr, "zorv-service-sim: the certificate or key does not read as PEM\n");
      return 2;
    }
    if (parser.isSet(QStringLiteral("rate-cap-mbps"))) {
      bool ok = false;
      const double mbps = parser.value(QStringLiteral("rate-cap-mbps")).toDouble(&ok);
      if (!ok || mbps <= 0) {
        std::fprintf(stderr, "zorv-service-sim: --rate-cap-mbps needs a positive number\n");
        return 2;
      }
      // Mbit/s becomes bytes per second, truncated: 10 gives 1,250,000. A value so small that it
      // truncates to 0 leaves the simulator uncapped, since a RateCap is built only for a positive
      // rate.
      options.rateCapBytesPerSecond = static_cast<std::int64_t>(mbps * 1'000'000 / 8);
    }
    zorv::sim::ServiceSimulator sim(std::move(options));

    zorv::desktop::quitOnTerminationSignals(app);

    // This is reached only after both HTTP ports and the STUN port are bound, since the
    // constructor throws otherwise, so "ready" means the mapped ports are live. The flush is
    // needed because a piped stdout is block-buffered.
    std::printf("ZORV_NET_MAP=%s\nready\n", qPrintable(sim.netMap()));
    std::fflush(stdout);
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorv-service-sim: %s\n", e.what());
    return 1;
  }
}
