#pragma once

#include "methods/ethernet/IcmpPing.h"
#include "platform/QvtError.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

// The shell session pings the device first: without a ping socket or a raw socket (root,
// CAP_NET_RAW) there is nothing to test.
inline bool pingWorks()
{
    static const bool works = [] {
        try {
            return icmpPing(QStringLiteral("127.0.0.1"), 1, 1000).contains(QLatin1String("Antwort in"));
        } catch (const EQvtError&) {
            return false;
        }
    }();
    return works;
}
#define SKIP_WITHOUT_PING()                                                                                         \
    if (!pingWorks())                                                                                               \
    GTEST_SKIP() << "ICMP echo is not allowed here: run as root, give CAP_NET_RAW, or widen net.ipv4.ping_group_range"

// A UDP port nobody holds on loopback right now.
inline quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}
