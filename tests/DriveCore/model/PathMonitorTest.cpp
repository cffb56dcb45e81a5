// The network monitor against python3-dbusmock's NetworkManager on a private bus, and its
// fallback to the routing table when NetworkManager is not there.
#include "DriveCore/model/PathMonitor.h"
#include "support/BusMock.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace DriveCore {

// Lets gtest print a Route in failure messages. gtest finds it through argument-dependent lookup
// because it sits in the Route's own namespace.
void PrintTo(const Route &route, std::ostream *out)
{
    *out << "{family " << route.family << ", /" << route.destinationLength << ", type " << route.type << ", table "
         << route.table << ", device " << route.device << (route.linkDown ? ", linkdown}" : "}");
}

} // namespace DriveCore

namespace {

Route defaultRoute(int device, bool linkDown = false)
{
    // Builds an IPv4 unicast route in the main table, with the destination length left at its
    // default. defaultRoutes() below treats that as a default route.
    return Route{
        .family = AF_INET, .type = RTN_UNICAST, .table = RT_TABLE_MAIN, .device = device, .linkDown = linkDown};
}

// A route set counts as online when at least one route is unicast, in the main table, off loopback
// and without linkdown, with a zero prefix. The two-hop row shows that one good route is enough.
// isOnline maps the NetworkManager state numbers 60 and 70 to online, and 50 and 20 to offline.
TEST(PathMonitorRoutes, ADefaultRouteMustBeUnicastOffLoopbackAndOnADeviceWithCarrier)
{
    const Route v6Default{.family = AF_INET6, .type = RTN_UNICAST, .table = RT_TABLE_MAIN, .device = 2};
    const Route v6Reject{.family = AF_INET6, .type = RTN_UNREACHABLE, .table = RT_TABLE_MAIN, .device = 1};
    Route localNetwork = defaultRoute(2);
    localNetwork.destinationLength = 24;
    Route inLocalTable = defaultRoute(2);
    inLocalTable.table = RT_TABLE_LOCAL;
    struct Row {
        const char *name;
        std::vector<Route> routes;
        bool online;
    };
    for (const Row &row : std::vector<Row>{
             {"an IPv4 default route", {defaultRoute(2)}, true},
             {"only a local network", {localNetwork}, false},
             {"a default route whose device lost its carrier", {defaultRoute(2, true)}, false},
             {"a default route on loopback", {defaultRoute(RouteTable::loopbackDevice)}, false},
             {"a default route in the local table", {inLocalTable}, false},
             {"an IPv6 default route", {v6Default}, true},
             {"only the IPv6 reject route", {v6Reject}, false},
             {"one of two next hops without carrier", {defaultRoute(2, true), defaultRoute(3)}, true},
             {"no routes", {}, false},
         })
        EXPECT_EQ(PathMonitor::hasDefaultRoute(row.routes), row.online) << row.name;
    EXPECT_FALSE(PathMonitor::isOnline(50)) << "local only";
    EXPECT_TRUE(PathMonitor::isOnline(60));
    EXPECT_TRUE(PathMonitor::isOnline(70));
    EXPECT_FALSE(PathMonitor::isOnline(20));
}

// The kernel's route messages, built as the kernel lays them out.
class RouteMessages {
public:
    // A route with `hops` (device, flags) as its next hops; one hop is written as the kernel
    // writes a single-path route, with the hop's flags on the route itself.
    RouteMessages &route(unsigned char family, unsigned char type, std::vector<std::pair<int, unsigned>> hops)
    {
        // rtm_dst_len stays 0, so every route built here is a default route. For a single hop, the
        // hop's flags go on rtm_flags, which is how RTNH_F_LINKDOWN reaches a one-hop route.
        QByteArray body = bytesOf(rtmsg{.rtm_family = family,
                                        .rtm_table = RT_TABLE_MAIN,
                                        .rtm_type = type,
                                        .rtm_flags = hops.size() == 1 ? hops[0].second : 0});
        // The table is also given as a 32-bit RTA_TABLE attribute beside the 8-bit rtm_table.
        body += attribute(RTA_TABLE, bytesOf(quint32(RT_TABLE_MAIN)));
        if (hops.size() == 1) {
            body += attribute(RTA_OIF, bytesOf(qint32(hops[0].first)));
        } else {
            // Each rtnexthop has rtnh_len equal to its own size, so it carries no nested
            // attributes, and its device comes from rtnh_ifindex rather than RTA_OIF.
            QByteArray multipath;
            for (const auto &[device, flags] : hops)
                multipath += bytesOf(rtnexthop{.rtnh_len = sizeof(rtnexthop),
                                               .rtnh_flags = static_cast<unsigned char>(flags),
                                               .rtnh_ifindex = device});
            body += attribute(RTA_MULTIPATH, multipath);
        }
        return message(RTM_NEWROUTE, body);
    }

    RouteMessages &message(unsigned short type, const QByteArray &body)
    {
        // nlmsg_len counts the 16-byte header plus the body but not the padding. The zero padding
        // up to NLMSG_ALIGN makes the next header start on a 4-byte boundary; a 30-byte body, for
        // example, gets 2 zero bytes.
        m_bytes += bytesOf(nlmsghdr{.nlmsg_len = quint32(NLMSG_HDRLEN + body.size()), .nlmsg_type = type});
        m_bytes += body;
        m_bytes += QByteArray(NLMSG_ALIGN(body.size()) - body.size(), '\0');
        return *this;
    }

    const QByteArray &bytes() const { return m_bytes; }

private:
    template<typename T>
    static QByteArray bytesOf(const T &value)
    {
        // Copies the struct's raw bytes in host order, including any padding bytes inside it.
        return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
    }

    static QByteArray attribute(unsigned short type, const QByteArray &payload)
    {
        // rta_len is RTA_LENGTH, the 4-byte rtattr header plus the payload, and the whole
        // attribute is then padded to 4 bytes. An RTA_OIF carrying a 4-byte index has rta_len 8
        // and no padding.
        QByteArray bytes =
            bytesOf(rtattr{.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size())), .rta_type = type})
            + payload;
        return bytes + QByteArray(RTA_ALIGN(bytes.size()) - bytes.size(), '\0');
    }

    QByteArray m_bytes;
};

TEST(RouteTable, ReadsTheKernelsRouteMessages)
{
    // The RTM_NEWLINK message and the AF_MPLS route must be skipped. The multipath route must
    // yield one route per hop, with the RTNH_F_DEAD hop read as linkdown. That leaves four routes,
    // and NLMSG_DONE ends the dump.
    const QByteArray dump = RouteMessages()
                                .route(AF_INET, RTN_UNICAST, {{2, RTNH_F_LINKDOWN}})
                                .message(RTM_NEWLINK, QByteArray(32, '\1'))
                                .route(AF_INET6, RTN_UNREACHABLE, {{1, 0}})
                                .route(AF_INET, RTN_UNICAST, {{3, RTNH_F_DEAD}, {4, 0}})
                                .route(AF_MPLS, RTN_UNICAST, {{5, 0}})
                                .message(NLMSG_DONE, QByteArray(4, '\0'))
                                .bytes();
    const std::vector<Route> routes = RouteTable::parse(dump);
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0], defaultRoute(2, true));
    EXPECT_EQ(routes[1], (Route{.family = AF_INET6, .type = RTN_UNREACHABLE, .table = RT_TABLE_MAIN, .device = 1}));
    EXPECT_EQ(routes[2], defaultRoute(3, true));
    EXPECT_EQ(routes[3], defaultRoute(4));

    // A message cut short ends the reading; what came before it stands.
    EXPECT_EQ(RouteTable::parse(dump.left(dump.size() - 5)).size(), 4u);
    // The first 20 bytes hold a 16-byte header and part of a route message that is longer, so the
    // cut message yields nothing.
    EXPECT_EQ(RouteTable::parse(dump.left(20)).size(), 0u);
    EXPECT_TRUE(RouteTable::parse({}).empty());
}

// The routes member is what the routes callback in setup() returns, so tests choose the routing
// table without touching the kernel. reports collects each online value the monitor passes to its
// callback, in order.
class PathMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()) << bus.output().toStdString(); }

    PathMonitor::Setup setup()
    {
        return PathMonitor::Setup{.bus = bus.connection(), .routes = [this] { return routes; }};
    }

    void setNetworkState(uint state)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetGlobalConnectionState"));
        call << state;
        // The call blocks for at most 10 seconds. An error reply fails the current test.
        const QDBusMessage reply = bus.connection().call(call, QDBus::Block, 10000);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

    bool reportsReach(size_t count)
    {
        // Runs the event loop until at least count reports have arrived or 60 seconds pass.
        return TestSupport::spinUntil([&] { return reports.size() >= count; }, 60s);
    }

    std::function<void(bool)> record()
    {
        return [this](bool online) { reports.push_back(online); };
    }

    TestSupport::BusMock bus;
    std::vector<Route> routes;
    std::vector<bool> reports;
};

TEST_F(PathMonitorTest, NetworkManagersStateOnlineOfflineAndBackOnline)
{
    ASSERT_TRUE(bus.startTemplate(QStringLiteral("networkmanager"), QStringLiteral("org.freedesktop.NetworkManager")))
        << bus.output().toStdString();
    PathMonitor monitor(setup());
    // Started twice: the first watch is dropped, so each change is reported once.
    monitor.start([](bool) { ADD_FAILURE() << "the first watch reported"; });
    monitor.start(record());
    ASSERT_TRUE(reportsReach(1));
    EXPECT_EQ(monitor.source(), PathMonitor::Source::networkManager);
    EXPECT_EQ(reports, std::vector<bool>{true}) << "the first report states the condition at the start";

    setNetworkState(20); // disconnected
    ASSERT_TRUE(reportsReach(2));
    setNetworkState(50); // local only: no way out
    ASSERT_TRUE(reportsReach(3));
    setNetworkState(70);
    ASSERT_TRUE(reportsReach(4));
    setNetworkState(70); // the same again is still reported
    ASSERT_TRUE(reportsReach(5));
    // Runs the event loop for 100 ms with a condition that never holds, so any extra report would
    // show up in the comparison below.
    TestSupport::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false, true, true}));

    monitor.stop();
    setNetworkState(20);
    // 300 ms of event loop is given for a report to arrive after stop(), and none may.
    TestSupport::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(reports.size(), 5u) << "nothing after stop";
    EXPECT_EQ(monitor.source(), std::nullopt);
}

TEST_F(PathMonitorTest, WithoutNetworkManagerTheRoutingTableDecides)
{
    // No NetworkManager template is started on the bus, so each new monitor falls back to netlink
    // and judges the table the routes callback returns. Each table gets a fresh monitor and an
    // empty reports list.
    for (const auto &[table, online] : std::vector<std::pair<std::vector<Route>, bool>>{
             {{defaultRoute(2)}, true},
             {{defaultRoute(2, true)}, false},
             {{}, false},
         }) {
        routes = table;
        reports.clear();
        PathMonitor monitor(setup());
        monitor.start(record());
        ASSERT_TRUE(reportsReach(1));
        EXPECT_EQ(monitor.source(), PathMonitor::Source::netlink);
        EXPECT_EQ(reports, std::vector<bool>{online});
    }
}

} // namespace

namespace {

// Runs `ip` with the arguments; its output when it fails.
std::optional<QString> ip(const QStringList &arguments)
{
    QProcess process;
    // Merged channels put the tool's error text into the failure message. A command that doesn't
    // finish within 120 seconds, crashes or exits non-zero returns that message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("ip %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAll()));
    return std::nullopt;
}

// The default routes the kernel lists now.
std::vector<Route> defaultRoutes()
{
    std::vector<Route> routes;
    // Only IPv4 routes with a zero prefix are kept. Comparing them with defaultRoute() also checks
    // type, table, device and linkdown.
    for (const Route &route : RouteTable::read()) {
        if (route.family == AF_INET && route.destinationLength == 0)
            routes.push_back(route);
    }
    return routes;
}

// Whether the default routes become `expected` within the limit: the kernel marks a route
// "linkdown" from its link-watch work, some time after the carrier went.
testing::AssertionResult defaultRoutesBecome(const std::vector<Route> &expected)
{
    std::vector<Route> seen;
    // seen is reassigned on every poll, so a failure reports the last table read.
    if (TestSupport::spinUntil([&] { return (seen = defaultRoutes()) == expected; }, 60s))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "default routes still " << testing::PrintToString(seen);
}

} // namespace

// A real routing table in a network namespace of the test's own: a default route over a veth
// pair, whose carrier goes when the other end goes down, as when a cable is pulled. The kernel
// keeps the route then, marked "linkdown".
TEST(PathMonitorCarrier, ARouteWhoseDeviceLostItsCarrierIsOffline)
{
    CORVANE_TEST_IN_OWN_NAMESPACES(.network = true);
    for (const QStringList &command : std::vector<QStringList>{
             {"link", "set", "lo", "up"},
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"link", "add", "w0", "type", "veth", "peer", "name", "w1"},
             {"link", "set", "v0", "up"},
             {"link", "set", "v1", "up"},
             {"link", "set", "w0", "up"},
             {"link", "set", "w1", "up"},
             {"address", "add", "10.9.0.1/24", "dev", "v0"},
             {"address", "add", "10.8.0.1/24", "dev", "w0"},
             {"route", "add", "default", "via", "10.9.0.2", "dev", "v0"},
         }) {
        // The first failing command skips the whole test.
        if (const auto failure = ip(command))
            GTEST_SKIP() << "no CAP_NET_ADMIN or no veth devices in a network namespace here: "
                         << failure->toStdString();
    }
    const int v0 = int(if_nametoindex("v0"));
    const int w0 = int(if_nametoindex("w0"));
    ASSERT_TRUE(defaultRoutesBecome({defaultRoute(v0)}));

    std::vector<bool> reports;
    // The connection named "no bus" is not connected, so NetworkManager can't be reached and the
    // monitor must use netlink. No routes callback is given here.
    PathMonitor monitor(PathMonitor::Setup{.bus = QDBusConnection(QStringLiteral("no bus"))});
    monitor.start([&](bool online) { reports.push_back(online); });
    EXPECT_EQ(monitor.source(), PathMonitor::Source::netlink);
    // This waits until the latest report equals the wanted value, so any reports in between don't
    // matter.
    const auto reportsNow = [&](bool online) {
        return TestSupport::spinUntil([&] { return !reports.empty() && reports.back() == online; }, 60s);
    };
    ASSERT_TRUE(reportsNow(true));

    // Taking v1 down takes away v0's carrier.
    ASSERT_EQ(ip({"link", "set", "v1", "down"}), std::nullopt);
    EXPECT_TRUE(defaultRoutesBecome({defaultRoute(v0, true)})) << "the kernel keeps the route";
    EXPECT_TRUE(reportsNow(false)) << "a pulled cable is offline";
    ASSERT_EQ(ip({"link", "set", "v1", "up"}), std::nullopt);
    EXPECT_TRUE(reportsNow(true));

    // Two ways out: online while either has its carrier.
    ASSERT_EQ(ip({"route", "replace", "default", "nexthop", "via", "10.9.0.2", "dev", "v0", "nexthop", "via",
                  "10.8.0.2", "dev", "w0"}),
              std::nullopt);
    // Only w0 loses its carrier, so the route via v0 keeps the monitor online. After v1 goes down
    // too, both hops are linkdown, and bringing w1 back makes it online again through w0 alone.
    ASSERT_EQ(ip({"link", "set", "w1", "down"}), std::nullopt);
    EXPECT_TRUE(defaultRoutesBecome({defaultRoute(v0), defaultRoute(w0, true)}));
    ASSERT_EQ(ip({"link", "set", "v1", "down"}), std::nullopt);
    EXPECT_TRUE(reportsNow(false));
    ASSERT_EQ(ip({"link", "set", "w1", "up"}), std::nullopt);
    EXPECT_TRUE(reportsNow(true));
    monitor.stop();
}
