/*
 * Parses STUN Binding Requests and builds Binding success responses, writing every field
 * big-endian through put16 and put32. The 12-byte transaction id that stunRequestTransaction
 * returns is the one stunBindingSuccess echoes back in the response header.
 */
#include "tools/service-sim/stun_wire.h"

namespace zorv::sim {

namespace {
constexpr quint32 kCookie = 0x2112A442;

void put16(QByteArray& out, quint16 v) {
  out.append(static_cast<char>(v >> 8));
  out.append(static_cast<char>(v & 0xFF));
}
void put32(QByteArray& out, quint32 v) {
  put16(out, static_cast<quint16>(v >> 16));
  put16(out, static_cast<quint16>(v & 0xFFFF));
}
}  // namespace

std::optional<QByteArray> stunRequestTransaction(const QByteArray& d) {
  // A STUN header is 20 bytes, so anything shorter is rejected before bytes 0–19 are read.
  if (d.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(d.constData());
  const quint32 cookie = (quint32(p[4]) << 24) | (quint32(p[5]) << 16) | (quint32(p[6]) << 8) | p[7];
  // Type 0x0001 is a Binding Request, and the cookie must match.
  if (p[0] != 0x00 || p[1] != 0x01 || cookie != kCookie) return std::nullopt;
  return d.mid(8, 12);
}

QByteArray stunBindingSuccess(const QByteArray& transaction, const QHostAddress& address, quint16 port,
                              std::initializer_list<StunAttr> attrs) {
  QByteArray body;
  for (StunAttr a : attrs) {
    if (a == StunAttr::XorMappedIpv6) {
      put16(body, 0x0020);
      put16(body, 20);
      body.append('\0');
      body.append('\x02');
      put16(body, port ^ 0x2112);
      for (int i = 0; i < 16; ++i) body.append(static_cast<char>(i == 15 ? 1 : 0));
      continue;
    }
    const bool xored = a == StunAttr::XorMapped;
    put16(body, xored ? 0x0020 : 0x0001);
    put16(body, 8);
    body.append('\0');
    body.append('\x01');
    // The port is XORed with the cookie's top 16 bits, so 5000 (0x1388) becomes 0x329A.
    put16(body, xored ? (port ^ 0x2112) : port);
    put32(body, xored ? (address.toIPv4Address() ^ kCookie) : address.toIPv4Address());
  }
  QByteArray out;
  put16(out, 0x0101);
  // The length counts only the attributes, never the 20-byte header.
  put16(out, static_cast<quint16>(body.size()));
  put32(out, kCookie);
  // A transaction shorter than 12 bytes is padded with zeros and a longer one is cut, so the
  // header always stays 20 bytes.
  out += transaction.left(12).leftJustified(12, '\0');
  return out + body;
}

}  // namespace zorv::sim
