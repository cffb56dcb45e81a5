/*
 * Starts or joins the AT-SPI accessibility bus for tests, then reads applications' accessible
 * trees and events through a private D-Bus connection to it. start() launches at-spi-bus-launcher
 * and waits for org.a11y.Bus on the session bus, while attach() uses a bus already there; both end
 * in connect(), which asks for the bus address and opens a uniquely named connection. call() is
 * the one route for method calls, spinning the event loop while it waits, and children(), read(),
 * window() and everythingBelow() build Accessible values from its replies. listen() routes event
 * signals into an AccessibleEventSink, whose list events() exposes. The destructor closes the
 * connection and, if this object launched the bus, stops the launcher and whatever processes still
 * use the bus socket.
 */
#include "support/AccessibilityBus.h"

#include "DriveCore/platform/ProcessListing.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QUuid>

#include <csignal>

using namespace std::chrono_literals;

namespace TestSupport {

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
// Root of the registry's tree; window() treats its children as the applications.
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// Deep enough for any window of ours; a cycle in a broken tree ends here.
constexpr int maxDepth = 40;

// "object:property-change:accessible-name" as it travels: the signal PropertyChange of the
// interface org.a11y.atspi.Event.Object, with the detail "accessible-name"; "focus:" is the
// signal Focus of org.a11y.atspi.Event.Focus.
struct EventSignal {
    QString interface;
    QString member;
};

// Builds the signal from the kind's first two colon-separated parts, ignoring any detail. The
// first part, capitalised, completes the interface; the hyphenated words of the second part are
// capitalised and joined into the member. For example, "window:activate" gives
// org.a11y.atspi.Event.Window and Activate. Fewer than two parts, or an empty first part, gives
// nullopt.
std::optional<EventSignal> eventSignal(const QString &kind)
{
    const QStringList parts = kind.split(u':');
    if (parts.size() < 2 || parts[0].isEmpty())
        return std::nullopt;
    const auto capitalised = [](const QString &word) { return word.left(1).toUpper() + word.mid(1); };
    QString member;
    // With an empty second part the first part names the member too: "focus:" splits into "focus"
    // and "", giving Event.Focus and Focus.
    for (const QString &word : (parts[1].isEmpty() ? parts[0] : parts[1]).split(u'-'))
        member += capitalised(word);
    return EventSignal{QStringLiteral("org.a11y.atspi.Event.") + capitalised(parts[0]), member};
}

// The kind of the event a signal carries, as listen() is given it.
QString eventKind(const QDBusMessage &message, const QString &detail)
{
    // For example, "org.a11y.atspi.Event.Object" gives "object".
    const QString category = message.interface().section(u'.', -1).toLower();
    // Focus events always come back as "focus:", whatever their detail, which matches how
    // eventSignal() reads that kind.
    if (category == u"focus")
        return QStringLiteral("focus:");
    QString member;
    // "PropertyChange" becomes "property-change"; a leading capital adds no hyphen, because member
    // is still empty.
    for (const QChar letter : message.member()) {
        if (letter.isUpper() && !member.isEmpty())
            member += u'-';
        member += letter.toLower();
    }
    // The detail is appended only when present, so "object:property-change:accessible-name", but
    // "window:activate" with no trailing colon.
    return category + u':' + member + (detail.isEmpty() ? QString() : u':' + detail);
}

// Entries in /proc/<pid>/environ are separated by NUL bytes. A process that has ended, or cannot
// be read, gives an empty list.
QStringList environmentOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QChar(0), Qt::SkipEmptyParts);
}

} // namespace

// Depth-first and pre-order: the node itself comes first, then each child's subtree in order, so
// the first match in document order wins. The pointer points into this tree and is valid only
// while the tree is unchanged.
const Accessible *Accessible::find(const std::function<bool(const Accessible &)> &match) const
{
    if (match(*this))
        return this;
    for (const Accessible &child : children)
        if (const Accessible *found = child.find(match))
            return found;
    return nullptr;
}

const Accessible *Accessible::find(const QString &wantedRole, const QString &wantedName) const
{
    return find([&](const Accessible &object) { return object.role == wantedRole && object.name == wantedName; });
}

// Gives one role "name" entry per named node, in pre-order, and skips unnamed ones, for example
// push button "OK".
QStringList Accessible::names() const
{
    QStringList all;
    if (!name.isEmpty())
        all << role + QStringLiteral(" \"") + name + u'"';
    for (const Accessible &child : children)
        all << child.names();
    return all;
}

// Takes the event signals of the accessibility bus as they come.
class AccessibleEventSink : public QObject {
    Q_OBJECT
public:
    // Appended in arrival order and never cleared here.
    std::vector<AccessibleEvent> events;

public slots:
    // Argument 0 is the detail, 1 is detail1 and 3 is a variant value. Arguments that are missing
    // read as an empty string or 0.
    void heard(const QDBusMessage &message)
    {
        const QVariantList arguments = message.arguments();
        AccessibleEvent event{.service = message.service(), .path = message.path()};
        const QString detail = arguments.value(0).toString();
        event.kind = eventKind(message, detail);
        event.detail1 = arguments.value(1).toInt();
        // A name change may carry the new name, or only the object, to be asked for it.
        const QVariant value = arguments.value(3).value<QDBusVariant>().variant();
        // Any value that is not a string leaves event.value as it was default-constructed.
        if (value.typeId() == QMetaType::QString)
            event.value = value.toString();
        events.push_back(std::move(event));
    }
};

AccessibilityBus::AccessibilityBus(QString display) : m_display(std::move(display)) {}

AccessibilityBus::~AccessibilityBus()
{
    // Closes this object's named connection first, whether or not it launched the bus.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    // An attached bus belongs to someone else and is left running.
    if (!m_launched)
        return;
    stopProcess(m_launcher);
    if (m_address.isEmpty())
        return;
    // The launcher ends its bus; the registry, which the bus started, ends once its bus is
    // gone. Both are found by the bus's socket, in their arguments or their environment.
    const QString socket = m_address.section(u',', 0, 0);
    const auto left = [&] {
        std::vector<DriveCore::ProcessHandle> found;
        for (const pid_t pid : DriveCore::ProcessListing::all()) {
            const bool ours = DriveCore::ProcessListing::arguments(pid).join(u' ').contains(socket.section(u'=', 1))
                || environmentOf(pid).contains(QStringLiteral("DBUS_STARTER_ADDRESS=") + m_address);
            // Processes that have already ended, or whose handle cannot be opened, are left out,
            // so the list holds only live processes.
            if (ours && !DriveCore::ProcessListing::hasEnded(pid))
                if (std::optional<DriveCore::ProcessHandle> handle = DriveCore::ProcessHandle::open(pid))
                    found.push_back(std::move(*handle));
        }
        return found;
    };
    // Gives the processes up to 60 s to end on their own, looking again after about 50 ms of
    // event-loop spinning each time; stopProcess() then ends any that remain.
    spinUntil(
        [&] {
            if (left().empty())
                return true;
            // Every look reads the whole process table.
            spinUntil([] { return false; }, 50ms);
            return false;
        },
        60s);
    stopProcess(left());
}

// Fails when org.a11y.Bus is already registered, leaving a message for output(), so two buses are
// never started side by side.
bool AccessibilityBus::start()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    const QString busName = QStringLiteral("org.a11y.Bus");
    if (session.interface()->isServiceRegistered(busName).value()) {
        m_output = "another accessibility bus is on the session bus already";
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    // Its settings stay in memory rather than in a dconf database of the test's home.
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    m_launcher.setProcessEnvironment(environment);
    // Merged channels let output() return both stdout and stderr.
    m_launcher.setProcessChannelMode(QProcess::MergedChannels);
    // Switched on, as a desktop does when assistive technology is in use.
    m_launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                     {QStringLiteral("--launch-immediately"), QStringLiteral("--a11y=1")});
    if (!m_launcher.waitForStarted(10000))
        return false;
    // Set only after the process has started, so the destructor stops only a launcher that really
    // ran.
    m_launched = true;
    // The launcher registers its name asynchronously, so this waits up to 60 s for it.
    if (!spinUntil([&] { return session.interface()->isServiceRegistered(busName).value(); }, 60s))
        return false;
    return connect(busName);
}

// Leaves m_launched false, so the destructor will not stop this bus.
bool AccessibilityBus::attach()
{
    const QString busName = QStringLiteral("org.a11y.Bus");
    if (!QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value()) {
        m_output = "no accessibility bus on the session bus";
        return false;
    }
    return connect(busName);
}

bool AccessibilityBus::connect(const QString &busName)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    // GetAddress returns the private bus's address string, and this waits up to 60 s for it.
    const QDBusMessage reply = session.call(
        QDBusMessage::createMethodCall(busName, QStringLiteral("/org/a11y/bus"), busName, QStringLiteral("GetAddress")),
        QDBus::Block, 60000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    m_address = reply.arguments().first().toString();
    // Each instance gets a fresh name, so disconnectFromBus() in the destructor closes only this
    // connection.
    m_connectionName = QStringLiteral("a11y-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QDBusConnection::connectToBus(m_address, m_connectionName).isConnected();
}

QString AccessibilityBus::output()
{
    // Launcher output is appended to m_output, so each call returns everything so far, after any
    // message from start() or attach().
    m_output += m_launcher.readAll();
    return QString::fromUtf8(m_output);
}

// Returns nullopt on a timeout, an error reply or any non-reply message.
std::optional<QDBusMessage> AccessibilityBus::call(const QString &service, const QString &path,
                                                   const QString &interface, const QString &method,
                                                   const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Answered by the application's main thread, which may itself be waiting for something
    // this test serves on the session bus: the test's events go on meanwhile.
    const QDBusPendingCall pending = QDBusConnection(m_connectionName).asyncCall(message, 60000);
    spinUntil([&] { return pending.isFinished(); }, 60s);
    // After 60 s the call may still be pending; that also counts as failure.
    if (!pending.isFinished() || pending.isError() || pending.reply().type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return pending.reply();
}

// GetChildren answers with an array of (bus name, object path) structures, which are decoded in
// order. Any failure gives an empty list.
std::vector<std::pair<QString, QString>> AccessibilityBus::children(const QString &service, const QString &path)
{
    std::vector<std::pair<QString, QString>> found;
    const std::optional<QDBusMessage> reply = call(service, path, accessibleInterface, QStringLiteral("GetChildren"));
    if (!reply || reply->arguments().isEmpty())
        return found;
    const QDBusArgument argument = reply->arguments().first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        argument.beginStructure();
        argument >> childService >> childPath;
        argument.endStructure();
        found.emplace_back(childService, childPath.path());
    }
    argument.endArray();
    return found;
}

// Returns nullopt when the state, role or name cannot be read.
std::optional<Accessible> AccessibilityBus::read(const QString &service, const QString &path, int depth, bool all)
{
    Accessible object{.service = service, .path = path};
    const std::optional<QDBusMessage> state = call(service, path, accessibleInterface, QStringLiteral("GetState"));
    if (!state || state->arguments().isEmpty())
        return std::nullopt;
    // The state is an array of 32-bit words: word 0 fills bits 0–31 and word 1 fills bits 32–63.
    // Words {0x2, 0x1}, for example, give 0x100000002.
    QList<uint> words;
    const QVariant value = state->arguments().first();
    // The reply may arrive still marshalled or already converted, so both forms are accepted.
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> words;
    else
        words = value.value<QList<uint>>();
    for (qsizetype i = 0; i < words.size() && i < 2; ++i)
        object.states |= quint64(words[i]) << (32 * i);
    // A hidden object comes back with only service, path and states; role, name and children stay
    // empty unless all is set.
    if (!object.has(Accessible::showing) && !all)
        return object;

    const std::optional<QDBusMessage> role = call(service, path, accessibleInterface, QStringLiteral("GetRoleName"));
    const std::optional<QDBusMessage> name = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"), {accessibleInterface, QStringLiteral("Name")});
    if (!role || !name || role->arguments().isEmpty() || name->arguments().isEmpty())
        return std::nullopt;
    object.role = role->arguments().first().toString();
    object.name = name->arguments().first().value<QDBusVariant>().variant().toString();
    // With all set only this object is read, because everythingBelow() walks the children itself.
    // maxDepth stops the recursion otherwise.
    if (depth >= maxDepth || all)
        return object;
    for (const auto &[childService, childPath] : children(service, path)) {
        std::optional<Accessible> child = read(childService, childPath, depth + 1);
        // Hidden children, and children that cannot be read, are dropped from the tree.
        if (child && child->has(Accessible::showing))
            object.children.push_back(std::move(*child));
    }
    return object;
}

// Goes through the registry's applications, keeps only the one whose bus name belongs to pid, then
// picks the first top-level child whose Name equals name exactly and which is showing. Returns
// nullopt before connect() has succeeded.
std::optional<Accessible> AccessibilityBus::window(qint64 pid, const QString &name)
{
    if (m_connectionName.isEmpty())
        return std::nullopt;
    QDBusConnectionInterface *bus = QDBusConnection(m_connectionName).interface();
    for (const auto &[application, applicationPath] : children(QStringLiteral("org.a11y.atspi.Registry"), rootPath)) {
        if (bus->servicePid(application).value() != uint(pid))
            continue;
        for (const auto &[service, path] : children(application, applicationPath)) {
            const std::optional<QDBusMessage> title =
                call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                     {accessibleInterface, QStringLiteral("Name")});
            if (!title || title->arguments().isEmpty()
                || title->arguments().first().value<QDBusVariant>().variant().toString() != name)
                continue;
            std::optional<Accessible> found = read(service, path, 0);
            if (found && found->has(Accessible::showing))
                return found;
        }
    }
    return std::nullopt;
}

// Produces a flat pre-order list of every object below object, hidden ones included, but not
// object itself.
std::vector<Accessible> AccessibilityBus::everythingBelow(const Accessible &object)
{
    std::vector<Accessible> found;
    const std::function<void(const QString &, const QString &, int)> walk = [&](const QString &service,
                                                                                const QString &path, int depth) {
        if (depth >= maxDepth)
            return;
        for (const auto &[childService, childPath] : children(service, path)) {
            if (std::optional<Accessible> child = read(childService, childPath, depth + 1, true))
                found.push_back(std::move(*child));
            // Descends even when the child could not be read, so its readable descendants are
            // still listed.
            walk(childService, childPath, depth + 1);
        }
    };
    walk(object.service, object.path, 0);
    return found;
}

// For each kind, signals from any sender and path are routed to the sink, and the registry is
// asked to have applications emit that event. It stops at the first failure, and kinds already
// handled stay subscribed. One sink is reused across calls.
bool AccessibilityBus::listen(const QStringList &kinds)
{
    if (m_connectionName.isEmpty())
        return false;
    if (!m_sink)
        m_sink = std::make_unique<AccessibleEventSink>();
    QDBusConnection bus(m_connectionName);
    for (const QString &kind : kinds) {
        const std::optional<EventSignal> signal = eventSignal(kind);
        if (!signal
            || !bus.connect(QString(), QString(), signal->interface, signal->member, m_sink.get(),
                            SLOT(heard(QDBusMessage))))
            return false;
        const QString registry = QStringLiteral("org.a11y.atspi.Registry");
        if (!call(registry, QStringLiteral("/org/a11y/atspi/registry"), registry, QStringLiteral("RegisterEvent"),
                  {kind, QStringList(), QString()}))
            return false;
    }
    return true;
}

const std::vector<AccessibleEvent> &AccessibilityBus::events() const
{
    // Lets callers get a valid empty list before listen() has made a sink.
    static const std::vector<AccessibleEvent> none;
    return m_sink ? m_sink->events : none;
}

// The reply is a structure of four ints: x, y, width and height. Any failure gives a null QRect.
QRect AccessibilityBus::extents(const Accessible &object)
{
    // Coordinates on the screen (ATSPI_COORD_TYPE_SCREEN).
    const std::optional<QDBusMessage> reply =
        call(object.service, object.path, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
             {QVariant::fromValue(uint(0))});
    if (!reply || reply->arguments().isEmpty())
        return {};
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument argument = reply->arguments().first().value<QDBusArgument>();
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    return QRect(x, y, width, height);
}

// Asks the application again, unlike object.name, which holds the value from when the tree was
// read. Any failure gives an empty string.
QString AccessibilityBus::name(const Accessible &object)
{
    const std::optional<QDBusMessage> reply =
        call(object.service, object.path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
             {accessibleInterface, QStringLiteral("Name")});
    return reply && !reply->arguments().isEmpty()
        ? reply->arguments().first().value<QDBusVariant>().variant().toString()
        : QString();
}

// The range 0 to -1 asks for the whole text. Any failure gives an empty string.
QString AccessibilityBus::text(const Accessible &object)
{
    const std::optional<QDBusMessage> reply =
        call(object.service, object.path, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1});
    return reply && !reply->arguments().isEmpty() ? reply->arguments().first().toString() : QString();
}

} // namespace TestSupport

#include "AccessibilityBus.moc"
