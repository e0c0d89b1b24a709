/*
 * Table tests for the VLESS share-link helpers: validation, host extraction, and edits of the user
 * id, endpoint, fingerprint and CDN front. Each edit case pairs a link with a closure over one
 * helper and the exact expected result. The expected result is the unchanged link whenever the
 * link or the argument is rejected. A randomized test feeds truncated prefixes of the sample
 * links, plus random strings, through each helper. It checks that nothing throws and that two
 * invariants hold.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <random>

#include "app/connection/endpoints/share_link_edit.h"

namespace zorv {
namespace {

const QString kUuid = QStringLiteral("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const QString kLink = QStringLiteral(
    "vless://11111111-2222-3333-4444-555555555555@203.0.113.5:8443?security=reality&type=tcp&fp=chrome"
    "&sni=a.example#My%20Node");
const QString kCdn = QStringLiteral(
    "vless://11111111-2222-3333-4444-555555555555@origin.example:443/ws?security=tls&sni=old.example&type=ws"
    "&host=old.example&path=%2Fa%20b#CDN");
const QString kFront = QStringLiteral("front.cdn.zorv.example");

TEST(IsValidVlessLink, NeedsAUserIdAHostAndADigitPort) {
  struct Case {
    QString link;
    bool valid;
  } cases[] = {
      {kLink, true},
      {"vless://u@h:1", true},
      {"vless://@host:443", false},            // empty user id
      {"vless://u@:443", false},               // ":" right after "@": empty host
      {"vless://u@host:x443", false},          // port starts with a letter
      {"vless://u@host:", false},              // nothing after ":"
      {"vless://u@host", false},               // no ":" after "@"
      {"vless://u@[2001:db8::1]:443", false},  // bracketed IPv6 host
      {"VLESS://u@host:443", false},
      {"trojan://u@host:443", false},
      {"vless://user-without-at", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidVlessLink(c.link), c.valid) << c.link.toStdString();
}

// edit binds one helper's extra arguments, so every helper fits one table. what labels the case in
// failure output.
struct EditCase {
  const char* what;
  std::function<QString(const QString&)> edit;
  QString link;
  QString expected;
};

// Only a well-formed UUID, upper- or lower-case, replaces the user id. An empty value, a malformed
// one, or one carrying extra characters such as '@', '/' or '?' leaves the link unchanged. So do
// links with no '@', an empty user id or another scheme.
std::function<QString(const QString&)> uuid(const QString& u) {
  return [u](const QString& l) { return withUuid(l, u); };
}
// Replaces the host and port between '@' and the next '/', '?' or '#', or the end, and keeps the
// path, query and fragment. An empty host keeps the old host and changes only the port. No '@', no
// ':' after it, or a bracketed IPv6 host returns the link unchanged.
std::function<QString(const QString&)> endpoint(const QString& host, int port) {
  return [host, port](const QString& l) { return shareLinkWithEndpoint(l, host, port); };
}
// Rewrites the value of a whole fp key in the query, which ends at '#'. A key that merely ends in
// fp, or fp= inside another value, does not count, so fp is appended before the fragment. With no
// query, where a '?' inside the fragment does not count, or with an empty fingerprint, the link
// stays as is.
std::function<QString(const QString&)> fingerprint(const QString& fp) {
  return [fp](const QString& l) { return withFingerprint(l, fp); };
}
// Points sni and host at the trimmed, lower-cased front, and dials the trimmed address, or the
// front when the address is empty. The first sni keeps its place, a later duplicate is dropped, a
// missing host is appended, and the query is re-encoded so %20 becomes '+'. Private or non-IP
// addresses, invalid or single-label fronts, a bad escape, a missing or zero port, empty user info
// and other schemes leave the link unchanged.
std::function<QString(const QString&)> cdn(const QString& host, const QString& address) {
  return [host, address](const QString& l) { return shareLinkForCdnEndpoint(l, host, address); };
}
// Gives the host between '@' and the port colon, or an empty string when there is no '@', no
// colon, or a bracketed IPv6 host.
std::function<QString(const QString&)> host() {
  return [](const QString& l) { return hostOfShareLink(l); };
}

TEST(ShareLinkEdits, EditOnlyWhatTheyNameAndLeaveOtherLinksAlone) {
  // tail is everything from '@' on, so the uuid cases expect only the part before it to change.
  const QString tail = kLink.mid(kLink.indexOf('@'));
  const EditCase cases[] = {
      // withUuid
      {"uuid: replaced", uuid(kUuid), kLink, "vless://" + kUuid + tail},
      {"uuid: upper-case hex", uuid(kUuid.toUpper()), kLink, "vless://" + kUuid.toUpper() + tail},
      {"uuid: empty", uuid(""), kLink, kLink},
      {"uuid: no @", uuid(kUuid), "vless://host:443", "vless://host:443"},
      {"uuid: empty user id", uuid(kUuid), "vless://@host:443", "vless://@host:443"},
      {"uuid: other scheme", uuid(kUuid), "trojan://u@host:443", "trojan://u@host:443"},
      {"uuid: not a uuid", uuid("not-a-uuid"), kLink, kLink},
      {"uuid: re-pointing host", uuid("x@evil.example:443/?a=#"), kLink, kLink},
      {"uuid: uuid with a slash", uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee/"), kLink, kLink},
      {"uuid: uuid plus more", uuid(kUuid + "@evil.example:1?"), kLink, kLink},
      // hostOfShareLink
      {"host: plain", host(), kLink, "203.0.113.5"},
      {"host: no @", host(), "vless://host:443", ""},
      {"host: no colon", host(), "vless://u@host", ""},
      {"host: bracketed", host(), "vless://u@[2001:db8::1]:443", ""},
      // shareLinkWithEndpoint
      {"endpoint: port only", endpoint("", 443), kLink, QString(kLink).replace(":8443?", ":443?")},
      {"endpoint: path and query stay", endpoint("198.51.100.7", 443),
       "vless://u@h.example:8443/ws?path=%2F&x=1#n", "vless://u@198.51.100.7:443/ws?path=%2F&x=1#n"},
      {"endpoint: fragment right after the port", endpoint("198.51.100.7", 8443), "vless://u@h:1#n",
       "vless://u@198.51.100.7:8443#n"},
      {"endpoint: link ends at the port", endpoint("198.51.100.7", 443), "vless://u@h:80",
       "vless://u@198.51.100.7:443"},
      {"endpoint: empty old port", endpoint("", 443), "vless://u@h:?a=1", "vless://u@h:443?a=1"},
      {"endpoint: no @", endpoint("198.51.100.7", 443), "vless://h:80", "vless://h:80"},
      {"endpoint: no colon", endpoint("198.51.100.7", 443), "vless://u@h", "vless://u@h"},
      {"endpoint: bracketed", endpoint("198.51.100.7", 443), "vless://u@[2001:db8::1]:443?a=1",
       "vless://u@[2001:db8::1]:443?a=1"},
      // withFingerprint
      {"fp: replaced before the fragment", fingerprint("firefox"),
       "vless://u@h:1?security=reality&fp=chrome#name", "vless://u@h:1?security=reality&fp=firefox#name"},
      {"fp: first parameter", fingerprint("firefox"), "vless://u@h:1?fp=chrome&x=1",
       "vless://u@h:1?fp=firefox&x=1"},
      {"fp: empty value", fingerprint("safari"), "vless://u@h:1?fp=&x=1", "vless://u@h:1?fp=safari&x=1"},
      {"fp: tail of another key", fingerprint("firefox"), "vless://u@h:1?xfp=1",
       "vless://u@h:1?xfp=1&fp=firefox"},
      {"fp: inside a value", fingerprint("firefox"), "vless://u@h:1?a=fp=1#f",
       "vless://u@h:1?a=fp=1&fp=firefox#f"},
      {"fp: skipped then found", fingerprint("ios"), "vless://u@h:1?xfp=1&fp=chrome",
       "vless://u@h:1?xfp=1&fp=ios"},
      {"fp: no query", fingerprint("firefox"), "vless://u@h:1#fp", "vless://u@h:1#fp"},
      {"fp: question mark only in the fragment", fingerprint("firefox"), "vless://u@h:1#a?fp=x",
       "vless://u@h:1#a?fp=x"},
      {"fp: empty fingerprint", fingerprint(""), kLink, kLink},
      // shareLinkForCdnEndpoint
      {"cdn: front and address", cdn(" Front.CDN.zorv.example ", " 104.16.1.1 "), kCdn,
       "vless://11111111-2222-3333-4444-555555555555@104.16.1.1:443/ws?security=tls&sni=" + kFront +
           "&type=ws&host=" + kFront + "&path=%2Fa+b#CDN"},
      {"cdn: empty address dials the front", cdn(kFront, ""), kCdn,
       "vless://11111111-2222-3333-4444-555555555555@" + kFront + ":443/ws?security=tls&sni=" + kFront +
           "&type=ws&host=" + kFront + "&path=%2Fa+b#CDN"},
      {"cdn: duplicate sni keeps its first place", cdn(kFront, ""),
       "vless://u@o.example:443?sni=a.example&type=ws&sni=b.example",
       "vless://u@" + kFront + ":443?sni=" + kFront + "&type=ws&host=" + kFront},
      {"cdn: no query", cdn(kFront, "104.16.1.1"), "vless://u@o.example:443",
       "vless://u@104.16.1.1:443?sni=" + kFront + "&host=" + kFront},
      {"cdn: private address", cdn(kFront, "10.0.0.1"), kCdn, kCdn},
      {"cdn: address is a name", cdn(kFront, "evil.example"), kCdn, kCdn},
      {"cdn: invalid front host", cdn("bad_host.example", ""), kCdn, kCdn},
      {"cdn: single-label front", cdn("localhost", ""), kCdn, kCdn},
      {"cdn: malformed escape", cdn(kFront, ""), "vless://u@o.example:443?path=%zz",
       "vless://u@o.example:443?path=%zz"},
      {"cdn: no port", cdn(kFront, ""), "vless://u@o.example?a=1", "vless://u@o.example?a=1"},
      {"cdn: port 0", cdn(kFront, ""), "vless://u@o.example:0?a=1", "vless://u@o.example:0?a=1"},
      {"cdn: empty user info", cdn(kFront, ""), "vless://@o.example:443", "vless://@o.example:443"},
      {"cdn: other scheme", cdn(kFront, ""), "trojan://u@o.example:443", "trojan://u@o.example:443"},
      {"cdn: not a uri", cdn(kFront, ""), "vless://u@o example:443", "vless://u@o example:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.edit(c.link), c.expected) << c.what;
}

TEST(ShareLinkEdits, RandomAndTruncatedLinksNeverThrow) {
  // A fixed seed keeps the random inputs identical on every run.
  std::mt19937 random(20261212);
  // The alphabet holds URI delimiters, letters of the keys, digits, a space, an accented letter
  // and a character outside the BMP. That last one takes two UTF-16 units, so picking single
  // QChars can leave lone surrogates.
  const QString alphabet = QStringLiteral("vles:/@?#&=%[]-.fpsnihot0123456789abc \u00e9\U0001F600");
  QStringList inputs;
  for (const QString& base : {kLink, kCdn})
    for (qsizetype n = 0; n <= base.size(); ++n) inputs << base.left(n);
  for (int i = 0; i < 2000; ++i) {
    // Odd iterations start with the scheme, so their random tails get past the scheme check into
    // the deeper parsing.
    QString s = i % 2 ? QStringLiteral("vless://") : QString();
    const int len = std::uniform_int_distribution<int>(0, 40)(random);
    for (int j = 0; j < len; ++j)
      s += alphabet[std::uniform_int_distribution<int>(0, static_cast<int>(alphabet.size()) - 1)(random)];
    inputs << s;
  }
  for (const QString& in : inputs) {
    // Results are ignored here; only the absence of exceptions is checked.
    EXPECT_NO_THROW({
      isValidVlessLink(in);
      hostOfShareLink(in);
      withFingerprint(in, "firefox");
      withFingerprint(in, "");
      shareLinkForCdnEndpoint(in, kFront, "104.16.1.1");
      shareLinkForCdnEndpoint(in, kFront, "");
    });
    // A credential change never turns an unusable link into a usable one or back.
    EXPECT_EQ(isValidVlessLink(withUuid(in, kUuid)), isValidVlessLink(in)) << in.toStdString();
    // An edited endpoint is what the link then names.
    const QString moved = shareLinkWithEndpoint(in, "198.51.100.9", 443);
    // Rejected links come back unchanged, so the host is checked only when the edit took effect.
    if (moved != in) {
      EXPECT_EQ(hostOfShareLink(moved), "198.51.100.9") << in.toStdString();
    }
  }
}

}  // namespace
}  // namespace zorv
