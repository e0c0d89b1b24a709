#include "app/engine/engine_load_checks.h"

#include "platform/core/text.h"

namespace zorv {

namespace {

bool isBase64UrlOf32Bytes(const QString& text) {
  // 32 bytes are 43 characters without padding.
  if (text.size() != 43) return false;
  const std::optional<QByteArray> bytes = base64DecodeStrict(text + QLatin1Char('='), true);
  return bytes && bytes->size() == 32;
}

bool isShortId(const QString& text) {
  if (text.size() % 2 != 0 || text.size() > 16) return false;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool linkCarriesFlow(const ParsedShareLink& link) {
  return !link.flow.isEmpty() && link.type != QLatin1String("ws");
}

std::optional<QString> unloadableLinkField(const ParsedShareLink& link) {
  if (link.isReality()) {
    if (!isBase64UrlOf32Bytes(link.pbk)) return QStringLiteral("pbk");
    if (!isShortId(link.sid)) return QStringLiteral("sid");
  }
  if (linkCarriesFlow(link) && link.flow != QLatin1String("xtls-rprx-vision")) return QStringLiteral("flow");
  return std::nullopt;
}

bool isLoadableEchConfig(const QString& cdnEch) {
  QString compact = cdnEch;
  compact.remove(QLatin1Char(' '))
      .remove(QLatin1Char('\t'))
      .remove(QLatin1Char('\r'))
      .remove(QLatin1Char('\n'));
  const std::optional<QByteArray> bytes = base64DecodeStrict(compact);
  return bytes && !bytes->isEmpty();
}

}  // namespace zorv
