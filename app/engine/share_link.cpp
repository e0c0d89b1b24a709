#include "app/engine/share_link.h"

#include "app/engine/link_uri.h"
#include "platform/core/errors.h"

#include <QStringList>

namespace zorv {

bool isAllowedFingerprint(const QString& name) {
  static const QStringList kNames = {QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                     QStringLiteral("safari"),  QStringLiteral("ios"),
                                     QStringLiteral("android"), QStringLiteral("edge"),
                                     QStringLiteral("random"),  QStringLiteral("randomized")};
  return kNames.contains(name);
}

ParsedShareLink parseShareLink(const QString& link) {
  const LinkUri uri = parseLinkUri(link);
  if (uri.scheme != QLatin1String("vless"))
    throw FormatError(QStringLiteral("Unsupported scheme \"%1\"").arg(uri.scheme), link);

  ParsedShareLink out;
  const std::optional<QString> uuid = percentDecode(uri.userInfo);
  if (!uuid) throw FormatError(QStringLiteral("Invalid percent-encoding in user info"), link);
  out.uuid = *uuid;
  out.host = uri.host;
  out.port = uri.port.value_or(0) == 0 ? 443 : *uri.port;

  const std::optional<OrderedMap<QString, QString>> query = decodeFormQuery(uri.query.value_or(QString()));
  if (!query) throw FormatError(QStringLiteral("Invalid percent-encoding in query"), link);
  // A key that is present with an empty value counts as present: no default applies.
  auto param = [&](const char* key) -> const QString* { return query->get(QString::fromLatin1(key)); };
  auto paramOr = [&](const char* key, const QString& fallback) {
    const QString* v = param(key);
    return v ? *v : fallback;
  };

  out.pbk = paramOr("pbk", QString());
  out.security = paramOr("security", QStringLiteral("reality")).toLower();
  out.type = paramOr("type", QStringLiteral("tcp")).toLower();

  if (out.uuid.isEmpty()) throw FormatError(QStringLiteral("Missing VLESS uuid"), link);
  if (out.isReality() && out.pbk.isEmpty())
    throw FormatError(QStringLiteral("Missing Reality public_key (pbk)"), link);

  // Vision flow belongs to REALITY; a TLS link never carries one, whatever it says.
  out.flow = out.isReality() ? paramOr("flow", QStringLiteral("xtls-rprx-vision")) : QString();
  if (const QString* sni = param("sni"))
    out.sni = *sni;
  else
    out.sni = paramOr("peer", out.host);
  const QString fp = paramOr("fp", QString()).trimmed().toLower();
  out.fp = isAllowedFingerprint(fp) ? fp : QStringLiteral("chrome");
  out.sid = paramOr("sid", QString());
  out.path = paramOr("path", QString());
  out.hostHeader = paramOr("host", QString());
  return out;
}

}  // namespace zorv
