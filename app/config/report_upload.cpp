/*
 * Builds evidence reports and delivers them to the backend. Each public report function checks its
 * inputs and the report country, builds a JSON body, and passes it to _postReport together with
 * the URL list from reportUrls. _postReport tries the URLs in order under one shared monotonic
 * deadline, opening a fresh HTTP client for each. verdictOf turns each status into one of three
 * outcomes: finish, try the next URL, or finish only at the last URL. Running out of time or URLs
 * yields false, so the report is tried again later.
 */
#include "app/config/report_upload.h"

#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "platform/core/clock.h"
#include "platform/core/http_client.h"

#include <QUrl>
#include <algorithm>

namespace zorv {

namespace {

QString reportCountry() {
  return RemoteConfigFetch::instance().reportCountry();
}

// An empty id adds no key at all, rather than an empty string.
void addDeviceId(Json& body, const QString& deviceId) {
  if (!deviceId.isEmpty()) body["device_id"] = toStd(deviceId);
}

enum class Verdict { Finished, NextUrl, NextUrlOrFinishedWhenLast };

// 2xx finishes. 429, 5xx, 3xx (redirects are not followed) and anything below 200 move on. Every
// other status, mainly the remaining 4xx, is final only at the last URL: a relay's 404 moves on,
// while the gateway's 404 finishes.
Verdict verdictOf(int status) {
  if (status >= 200 && status < 300) return Verdict::Finished;
  if (status == 429 || status >= 500 || status < 200 || (status >= 300 && status < 400))
    return Verdict::NextUrl;
  return Verdict::NextUrlOrFinishedWhenLast;
}

}  // namespace

// Relays come first, at most kMaxRelays of them and only with reportViaNode set. The gateway
// always comes last, which _postReport relies on when it treats the last URL's refusal as final.
QStringList ReportUpload::reportUrls(const QString& path) {
  QStringList urls;
  if (RemoteConfigService::instance().reportViaNode) {
    const QStringList relays = RemoteConfigFetch::instance().verifyProxyBaseUrls();
    for (const QString& base : relays.mid(0, kMaxRelays)) urls << base + QStringLiteral("/v1/") + path;
  }
  QString gateway = RemoteConfigFetch::gatewayConfigUrl();
  gateway.chop(QStringLiteral("/v1/config").size());
  urls << gateway + QStringLiteral("/v1/") + path;
  return urls;
}

QCoro::Task<bool> ReportUpload::_postReport(QStringList urls, Json body) {
  // One deadline spans every URL. If the first attempt takes 9 000 of the 12 000 ms, the next gets
  // 3 000 ms and a connect timeout of 3 000 ms.
  const std::int64_t deadline = clock().monotonicMs() + kBudgetMs;
  // Body sent to any URL whose scheme is not https.
  Json withoutDeviceId = body;
  withoutDeviceId.erase("device_id");
  for (qsizetype i = 0; i < urls.size(); ++i) {
    const std::int64_t left = std::max<std::int64_t>(deadline - clock().monotonicMs(), 0);
    // A spent budget means try again later, not finished.
    if (left == 0) co_return false;
    const QUrl url(urls[i]);
    // A fresh client per URL, closed after each attempt, so no connection carries over from a
    // relay to the gateway.
    HttpClient client(HttpClientOptions{.freshConnectionPerCall = true,
                                        .connectTimeoutMs = capToBudget(kConnectTimeoutMs, left)});
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.append({QByteArray("content-type"), QByteArray("application/json; charset=utf-8")});
    // Case-insensitive, so "HTTPS" also gets the body with the device id.
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    std::optional<int> status;
    try {
      request.body = QByteArray::fromStdString((secure ? body : withoutDeviceId).dump());
      request.connectTimeoutMs = capToBudget(kConnectTimeoutMs, left);
      request.headTimeoutMs = kHeadTimeoutMs;
      request.bodyTimeoutMs = kDrainMs;
      // Every stage is cut to what is left of the budget; a drain that runs out is no failure.
      request.stagesEndByMonotonicMs = deadline;
      request.bodyDeadlineStops = true;
      // Response chunks are accepted and discarded; only the status is used.
      request.onChunk = [](const QByteArray&) { return true; };
      // Redirects arrive as 3xx statuses, which verdictOf sends on to the next URL.
      request.followRedirects = false;
      status = (co_await client.send(std::move(request))).status;
    } catch (...) {
      // Any exception while building or sending counts as no answer, and the loop moves to the
      // next URL.
      status.reset();
    }
    client.close();
    if (!status) continue;
    switch (verdictOf(*status)) {
      case Verdict::Finished:
        co_return true;
      case Verdict::NextUrl:
        break;
      case Verdict::NextUrlOrFinishedWhenLast:
        // Only the gateway's refusal is final; a relay's may be its own fault.
        if (i == urls.size() - 1) co_return true;
        break;
    }
  }
  // Every URL was tried without a final answer, so the caller should retry.
  co_return false;
}

QCoro::Task<bool> ReportUpload::reportDeadEntryIp(QString ip, QString deviceId) {
  const QString cc = reportCountry();
  // Nothing to send counts as finished (true), so it is not tried again.
  if (ip.isEmpty() || cc.isEmpty()) co_return true;
  Json body = Json::object();
  body["ip"] = toStd(ip);
  body["cc"] = toStd(cc);
  body["kind"] = "blocked";
  addDeviceId(body, deviceId);
  co_return co_await _postReport(reportUrls(QStringLiteral("entry-ip/report")), std::move(body));
}

QCoro::Task<bool> ReportUpload::reportTransport(QString transport, QString deviceId, QString ip, bool ok,
                                                QString serverId, std::int64_t kbps) {
  const QString cc = reportCountry();
  if (transport.isEmpty() || serverId.isEmpty() || cc.isEmpty()) co_return true;
  Json body = Json::object();
  body["transport"] = toStd(transport);
  body["server_id"] = toStd(serverId);
  body["cc"] = toStd(cc);
  body["ok"] = ok;
  // kbps is sent only with a success and a positive rate; the default 0 leaves it out.
  if (ok && kbps > 0) body["kbps"] = kbps;
  addDeviceId(body, deviceId);
  if (!ip.isEmpty()) body["ip"] = toStd(ip);
  co_return co_await _postReport(reportUrls(QStringLiteral("transport/report")), std::move(body));
}

QCoro::Task<bool> ReportUpload::reportDeadFront(QString hostname, QString deviceId) {
  const QString cc = reportCountry();
  if (hostname.isEmpty() || cc.isEmpty()) co_return true;
  Json body = Json::object();
  body["hostname"] = toStd(hostname);
  body["cc"] = toStd(cc);
  addDeviceId(body, deviceId);
  co_return co_await _postReport(reportUrls(QStringLiteral("cdn-front/report")), std::move(body));
}

}  // namespace zorv
