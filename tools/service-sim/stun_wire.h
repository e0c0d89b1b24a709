#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <initializer_list>
#include <optional>

namespace zorv::sim {

// The transaction id of a STUN Binding Request (RFC 5389), or nullopt when the datagram is not one.
std::optional<QByteArray> stunRequestTransaction(const QByteArray& datagram);

enum class StunAttr { XorMapped, Mapped, XorMappedIpv6 };
// A Binding success response carrying the given attributes, in order, for one address.
QByteArray stunBindingSuccess(const QByteArray& transaction, const QHostAddress& address, quint16 port,
                              std::initializer_list<StunAttr> attrs = {StunAttr::XorMapped});

}  // namespace zorv::sim
