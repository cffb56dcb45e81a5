/*
 * Connects the app model to the desktop and drives the application's lifetime. The constructor
 * fills the Desktop hooks, builds the menu feed, label, tray, plug-in listener and the tray and
 * power-off watches, then registers a factory for each window by identifier.
 * applicationDidFinishLaunching must run after construction: it wires the termination and
 * power-off signals, starts the listener, label and tray watch, and launches the model. A quit
 * passes through requestQuit and the quitting coroutine: setup's question, a fresh upload count,
 * the upload question, the model's shutdown, then quitReady. The power-off inhibitor follows the
 * model's phase until a quit takes it over.
 */
#include "CorvaneDrive/Shell/AppDelegate.h"

#include "CorvaneDrive/Settings/SettingsWindow.h"
#include "CorvaneDrive/Setup/SetupWindow.h"
#include "CorvaneDrive/Shares/SharedLinksWindow.h"
#include "CorvaneDrive/Shares/ShareFilesPanel.h"
#include "CorvaneDrive/Shares/ShareWindow.h"
#include "CorvaneDrive/Shell/AppResources.h"
#include "CorvaneDrive/Shell/HomeWindow.h"
#include "CorvaneDrive/Shell/TrayIcon.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/Windows/ConflictWindow.h"
#include "CorvaneDrive/Windows/CopyAllWindow.h"
#include "CorvaneDrive/Windows/RecentlyDeletedWindow.h"
#include "CorvaneDrive/Windows/SearchShortcut.h"
#include "CorvaneDrive/Windows/SearchWindow.h"
#include "CorvaneDrive/Windows/UploadsWindow.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/platform/AppInfo.h"
#include "DriveCore/platform/FileManager.h"
#include "DriveCore/platform/HTTPSend.h"
#include "DriveCore/platform/PowerOffWatch.h"
#include "DriveCore/platform/StatusNotifierWatch.h"
#include "DriveCore/platform/TerminationSignals.h"
#include "DriveCore/shares/ShareFormat.h"
#include "DriveCore/shares/SharesModel.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Log.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <limits>

namespace CorvaneDrive {

using namespace DriveCore;
using MenuContent::Action;

namespace {

// Built on the first call and shared by every logging line in this file.
const Log &log()
{
    static const Log log("app");
    return log;
}

// Raises only; it never calls activateWindow, so input focus is left to the window that opens
// next.
void activateApplication()
{
    // No window of ours may be up; the one that opens next takes the focus itself.
    if (QWidget *window = QApplication::activeWindow())
        window->raise();
}

// Returns at once: the bus call is asynchronous, and the fallback runs only when the reply comes
// back as an error.
void showFolderLive(QDBusConnection bus, const QString &folder)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
    // ShowFolders takes a list of URIs and a startup id; an empty id is sent.
    call << QStringList{QUrl::fromLocalFile(folder).toString()} << QString();
    // The watcher is parented to qApp, so it outlives this function; `folder` is captured by value
    // for the same reason.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder](QDBusPendingCallWatcher *finished) {
        // deleteLater, not delete: the watcher is still emitting this signal.
        finished->deleteLater();
        if (!finished->isError())
            return;
        // No file manager on the bus: the desktop's default opener (xdg-open).
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            log().error("The drive's folder couldn't be opened in a file manager");
    });
}

// The model's coroutines for callers that may outlive it: the arguments live in the frame, and a
// model gone meanwhile is not touched.
QCoro::Task<> handleKeepRequest(QPointer<AppModel> model, KeepShared::KeepRequest request)
{
    // The QPointer is checked once, before the await; a model already gone makes the task finish
    // at once, doing nothing.
    if (model)
        co_await model->handle(std::move(request));
}

QCoro::Task<> refreshOf(QPointer<AppModel> model)
{
    if (model)
        co_await model->refresh();
}

QCoro::Task<ShareContext> shareContextOf(QPointer<AppModel> model)
{
    // Unlike the other helpers, a missing model fails, because the caller awaits a value: it gets
    // the same error text as an unconnected drive.
    if (!model)
        throw AppModelError(AppModel::shareNotConnectedText);
    co_return co_await model->shareContext();
}

QCoro::Task<> keepCloudflareKeyIn(QPointer<AppModel> model, QString token)
{
    if (model)
        co_await model->keepCloudflareKey(std::move(token));
}

// No buttons are added, so QMessageBox supplies its single OK button; exec blocks in a local event
// loop until the box is dismissed.
void alertLive(QMessageBox::Icon icon, const QString &text, const QString &detail)
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Ovra"));
    box.setIcon(icon);
    box.setText(text);
    box.setInformativeText(detail);
    box.exec();
}

} // namespace

bool AppDelegate::updatesConfigured(const QVariantMap &info)
{
    const QVariant key = info.value(QStringLiteral("SUPublicEDKey"));
    // An exact QString type is required, not just a convertible one, so a number stored under the
    // key counts as not configured.
    if (key.metaType() != QMetaType::fromType<QString>())
        return false;
    const QString text = key.toString();
    // For example, "REPLACE_KEY" and "" both give false, and any other non-empty string gives
    // true.
    return !text.isEmpty() && !text.startsWith(QLatin1String("REPLACE_"));
}

qint64 AppDelegate::appBuild(const QVariantMap &info)
{
    const QVariant value = info.value(QStringLiteral("CFBundleVersion"));
    if (value.metaType() != QMetaType::fromType<QString>())
        return 0;
    const QString text = value.toString();
    // One optional sign, then nothing but digits.
    const bool signed_ = text.startsWith(u'+') || text.startsWith(u'-');
    const QStringView digits = QStringView(text).mid(signed_ ? 1 : 0);
    if (digits.isEmpty())
        return 0;
    // The comparison covers ASCII digits only, so spaces, dots and other scripts' digits all give
    // 0, e.g. "1.2" → 0 and " 7" → 0.
    for (const QChar c : digits)
        if (c < u'0' || c > u'9')
            return 0;
    bool ok = false;
    // Parsed without the sign, which is applied afterwards; a value too long for 64 bits makes ok
    // false and the result 0.
    const qint64 number = digits.toLongLong(&ok);
    if (!ok)
        return 0;
    // Traces: "123" → 123, "+7" → 7, "-42" → -42, "-" → 0 because the digits are empty.
    return text.startsWith(u'-') ? -number : number;
}

AppDelegate::AppDelegate(std::unique_ptr<AppModel> model, QDBusConnection sessionBus, QDBusConnection systemBus,
                         QObject *parent)
    : QObject(parent), m_model(std::move(model)), m_sessionBus(std::move(sessionBus)),
      m_systemBus(std::move(systemBus)), m_menuBar(new MenuBarPresence(this)), m_windows(new WindowRegistry(this))
{
    // Filled before anything else is built, because the feed, label and window callbacks below all
    // reach m_desktop.
    m_desktop = {
        .activate = activateApplication,
        .showFolder = [bus = m_sessionBus](const QString &folder) { showFolderLive(bus, folder); },
        .openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); },
        .confirmQuitWhileUploading = nullptr, // the delegate's own question, below
        .alert = [](const QString &text, const QString &detail) { alertLive(QMessageBox::Warning, text, detail); },
        .inform = [](const QString &text, const QString &detail) { alertLive(QMessageBox::Information, text, detail); },
    };
    // Every menu action the feed receives comes back to perform().
    m_feed = new MenuFeed(m_model.get(), [this](Action action) { perform(action); }, this);
    // Children of this object are deleted by the QObject base destructor, which runs after m_model
    // has been destroyed, so callbacks that can fire from them check this guard instead of holding
    // the raw pointer.
    QPointer<AppModel> weak(m_model.get());
    m_label = new MenuBarLabel(
        m_model.get(), m_menuBar,
        {
            .activate = [this] { m_desktop.activate(); },
            .openWindow = [this](const QString &identifier) { openWindow(identifier); },
            .showAlert = [this](const QString &text,
                                std::function<void()> closed) { showKeepAlert(text, std::move(closed)); },
            .dismissKeepAlert =
                [weak] {
                    if (weak)
                        weak->dismissKeepAlert();
                },
            .afterSheets = [this](std::function<void()> then) { WindowRegistry::afterSheets(this, std::move(then)); },
        },
        this);
    m_tray = new TrayIcon(m_label, m_feed, this);
    // Each callback goes through a free coroutine that holds the QPointer in its own frame, so a
    // request still pending never touches a destroyed model.
    m_listener = new FinderAddOnListener(
        {
            .handle = [weak](KeepShared::KeepRequest request) { return handleKeepRequest(weak, std::move(request)); },
            .saidHello =
                [weak] {
                    if (weak)
                        weak->keepAddOnSaidHello();
                },
            .refresh = [weak] { return refreshOf(weak); },
        },
        std::chrono::steady_clock::now, this);
    // Both watches are only created here; the tray watch starts in applicationDidFinishLaunching,
    // where the power-off signal is connected too.
    m_trayWatch = new StatusNotifierWatch(m_sessionBus, this);
    m_powerOff = new PowerOffWatch(m_systemBus, this);
    // Last, because the factories capture m_feed, m_tray and m_desktop, which must already exist.
    registerWindows();
}

AppDelegate::~AppDelegate()
{
    // Windows hold the model; they go first.
    delete m_windows;
    // Deleting a child QObject removes it from this object's children, so the base destructor will
    // not delete it a second time.
    m_windows = nullptr;
}

void AppDelegate::revealInFileManager(const QList<QUrl> &items)
{
    // FileManager calls back only when it cannot show the items itself; by then the delegate may
    // be gone.
    QPointer<AppDelegate> self(this);
    FileManager::showItems(items, m_sessionBus, [self, items] {
        if (self)
            self->m_desktop.openUrl(SearchPresenter::folderOf(items));
    });
}

void AppDelegate::registerWindows()
{
    AppModel &model = *m_model;
    // Copied into the share and shared-links factories so that each window reports its opening and
    // closing to the model.
    const auto opened = [&model] { model.windowOpened(); };
    const auto closed = [&model] { model.windowClosed(); };
    m_windows->add(MenuContent::homeWindow, [this] {
        auto *home = new HomeWindow(m_feed);
        // A new home window starts with the tray's current state, so its hint shows only when
        // there is no tray.
        home->setTrayShown(m_tray->isShown());
        return home;
    });
    m_windows->add(MenuContent::searchWindow, [this, &model] {
        SearchContext context = SearchContext::live(model);
        context.reveal = [this](const QList<QUrl> &items) { revealInFileManager(items); };
        context.open = [this](const QUrl &item) { m_desktop.openUrl(item); };
        return new SearchWindow(std::move(context));
    });
    m_windows->add(MenuContent::uploadsWindow, [&model] { return new UploadsWindow(model); });
    m_windows->add(MenuContent::recentlyDeletedWindow, [&model] { return new RecentlyDeletedWindow(model); });
    m_windows->add(MenuContent::conflictWindow, [&model] { return new ConflictWindow(model); });
    m_windows->add(MenuContent::copyAllWindow, [&model] { return new CopyAllWindow(model); });
    m_windows->add(MenuContent::shareWindow, [this, &model, opened, closed] {
        auto *window = new ShareWindow(shares(),
                                       {
                                           .windowOpened = opened,
                                           .windowClosed = closed,
                                           .openList =
                                               [this] {
                                                   m_desktop.activate();
                                                   openWindow(MenuContent::sharedLinksWindow);
                                               },
                                       });
        // The form reads the drive's state (whether sharing is blocked) from the app model.
        for (const auto signal : {&AppModel::phaseChanged, &AppModel::settingsChanged, &AppModel::isEjectedChanged})
            connect(&model, signal, window, &ShareWindow::render);
        return window;
    });
    m_windows->add(MenuContent::sharedLinksWindow, [this, opened, closed] {
        return new SharedLinksWindow(shares(), {.windowOpened = opened, .windowClosed = closed});
    });
    m_windows->add(MenuContent::setupWindow, [this] {
        QPointer<AppModel> model(m_model.get());
        SetupContext context;
        context.makeSetupState = [model] { return model->makeSetupState(); };
        // Empty when the model is gone or it has no settings yet.
        context.settingsDriveName = [model]() -> std::optional<QString> {
            if (!model || !model->settings())
                return std::nullopt;
            return model->settings()->driveName;
        };
        // Only the drive itself: the plain folder under it is no drive to open.
        context.mountPath = [model] { return model && model->driveShown() ? model->mountPath() : std::nullopt; };
        context.trayShown = [this] { return m_tray->isShown(); };
        context.openUrl = [this](const QUrl &url) { m_desktop.openUrl(url); };
        // A local help page from the application's resources, turned into a file URL.
        context.fileSystemHelp = QUrl::fromLocalFile(AppResources::fileSystemHelpPage());
        return new SetupWindow(std::move(context));
    });
    m_windows->add(MenuContent::settingsWindow, [this, &model] {
        SettingsContext context;
        context.openUrl = [this](const QUrl &url) { m_desktop.openUrl(url); };
        context.reveal = [this](const QList<QUrl> &items) { revealInFileManager(items); };
        context.addOnHelp = QUrl::fromLocalFile(AppResources::addOnHelpPage());
        return new SettingsWindow(model, std::move(context));
    });
}

SharesModel &AppDelegate::shares()
{
    // Made on the first call and parented to this object; every later call returns the same model.
    if (m_shares)
        return *m_shares;
    QPointer<AppModel> model(m_model.get());
    m_shares = new SharesModel(
        {
            .context = [model] { return shareContextOf(model); },
            .blocked = [model]() -> std::optional<QString> {
                // A missing model reads as blocked, with the same text that shareContextOf throws.
                return model ? model->shareBlockedReason() : std::optional(AppModel::shareNotConnectedText);
            },
            .appBuild = appBuild(AppInfo::dictionary()),
            .send = [](HTTPRequest request, CancelToken token) { return liveHTTPSend(std::move(request), token); },
            // The folder is looked up afresh at every call.
            .modules = [] { return SharesModel::modulesIn(AppResources::shareWorkerFolder())(); },
            .passwordRounds = ShareFormat::passwordRounds,
            .now = [] { return QDateTime::currentDateTimeUtc(); },
            .metaFs = QStringLiteral("drivecrypt:") + QString::fromLatin1(DriveLayout::metaFolder),
            .keepKey = [model](QString token) { return keepCloudflareKeyIn(model, std::move(token)); },
        },
        this);
    // The feed learns of the share model only once it exists.
    m_feed->setShares(m_shares);
    return *m_shares;
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Created here rather than in the constructor, so signals are followed only from start-up on.
    m_signals = new TerminationSignals(this);
    // A session ending, kill or the service manager: nobody may be there to answer a question.
    connect(m_signals, &TerminationSignals::terminateRequested, this, &AppDelegate::quitWithoutQuestion);
    connect(m_powerOff, &PowerOffWatch::poweringOff, this, &AppDelegate::quitWithoutQuestion);
    // Before launch, so the phase changes that launch causes are already followed.
    followDriveForInhibitor();
    // A failed listen is logged and start-up goes on without the plug-in.
    if (!m_listener->listen(m_sessionBus))
        log().error("The file-manager plug-in can't be heard: no session bus");
    m_label->start();
    // Only in an X11 session; elsewhere, or when the grab fails, there is silently no hot key.
    m_searchShortcut = new SearchShortcut(this);
    connect(m_searchShortcut, &SearchShortcut::pressed, m_label, &MenuBarLabel::searchRequested);
    // Connected before start so that the first host report already reaches trayHostChanged.
    connect(m_trayWatch, &StatusNotifierWatch::hostChanged, this, &AppDelegate::trayHostChanged);
    m_trayWatch->start();
    // Launch reports its own outcome through the model's phase.
    m_model->launch();
}

void AppDelegate::followDriveForInhibitor()
{
    const auto follow = [this] {
        // Once quitting, the shutdown decides when the inhibitor goes.
        if (m_quitInProgress)
            return;
        // Traces: running or offline holds the inhibitor, starting leaves it as it was, and any
        // other phase releases it.
        const AppModelPhase::Kind phase = m_model->phase().kind;
        if (phase == AppModelPhase::running || phase == AppModelPhase::offline)
            m_powerOff->hold();
        else if (phase != AppModelPhase::starting)
            m_powerOff->release();
    };
    connect(m_model.get(), &AppModel::phaseChanged, this, follow);
    // Called once now so the inhibitor matches the phase already current.
    follow();
}

void AppDelegate::trayHostChanged(bool hasHost)
{
    // Null when the home window has never been made.
    QWidget *home = m_windows->window(MenuContent::homeWindow);
    if (auto *window = qobject_cast<HomeWindow *>(home))
        window->setTrayShown(hasHost);
    if (hasHost) {
        m_tray->show();
        // The tray is there now (the panel started after us): the stand-in goes, or it would
        // show at every login. One the user opened stays.
        if (m_homeStandsIn && home)
            home->close();
        m_homeStandsIn = false;
        return;
    }
    // Without a tray the home window stands in for the menu.
    m_tray->hide();
    const bool open = home && home->isVisible();
    // openWindow clears m_homeStandsIn, so the flag has to be set after this call, not before.
    openWindow(MenuContent::homeWindow);
    // Trace: home already visible gives false and the user's window stays after the tray returns;
    // home hidden or never made gives true.
    m_homeStandsIn = !open;
}

void AppDelegate::openWindow(const QString &identifier)
{
    QWidget *window = m_windows->open(identifier);
    if (window && identifier == MenuContent::homeWindow) {
        // Opened for the user; a missing tray marks it again after this.
        m_homeStandsIn = false;
        // Once the window system has mapped it, to the front over other applications' windows.
        QTimer::singleShot(0, window, [window] {
            window->raise();
            window->activateWindow();
        });
    }
}

void AppDelegate::requestQuit()
{
    if (m_quitInProgress)
        return;
    m_quitInProgress = true;
    // The task is not awaited; the coroutine finishes the quit on its own, and it alone clears
    // m_quitInProgress when the user declines.
    quitting();
}

void AppDelegate::quitWithoutQuestion()
{
    // Set before anything else, so a question whose exec is about to return reads it as a quit.
    m_quitConfirmed = true;
    // A question already up must not hold the quit: it counts as "Quit Anyway".
    if (m_quitQuestion)
        m_quitQuestion->done(QMessageBox::AcceptRole);
    // When a quit is already under way this returns at once, and the running quitting() goes on
    // with the flag set.
    requestQuit();
}

QCoro::Task<> AppDelegate::quitting()
{
    QPointer<AppDelegate> self(this);
    // Setup's question comes first; a refusal clears m_quitInProgress so that a later request can
    // start over.
    if (!m_quitConfirmed && !confirmQuitBeforeRecoveryKit()) {
        m_quitInProgress = false;
        co_return;
    }
    if (!m_quitConfirmed) {
        // Skipped when the quit is already confirmed: nobody answers the upload question then.
        const bool canQuit = co_await m_model->freshCanQuit();
        // The delegate may have been destroyed while the count was read.
        if (!self)
            co_return;
        // A signal or the power-off may have come while the count was read.
        if (!canQuit && !m_quitConfirmed && !confirmQuitWhileUploading()) {
            m_quitInProgress = false;
            co_return;
        }
        // The upload question runs a local event loop, during which the delegate may be deleted.
        if (!self)
            co_return;
    }
    // Reached in every path that quits, confirmed or answered.
    co_await m_model->shutdown();
    if (!self)
        co_return;
    // Released here explicitly, because the phase follower ignores changes once m_quitInProgress
    // is set.
    m_powerOff->release();
    emit quitReady();
}

bool AppDelegate::confirmQuitBeforeRecoveryKit()
{
    // Only while setup shows: a person who closed it has answered its own question.
    auto *window = qobject_cast<SetupWindow *>(m_windows->window(MenuContent::setupWindow));
    // True, without asking, when setup was never made, is hidden, or holds no setup.
    if (!window || !window->isVisible() || !window->setup())
        return true;
    const std::optional<SetupFlowPresenter::LeaveQuestion> question =
        SetupFlowPresenter::leaveQuestion(*window->setup(), SetupFlowPresenter::Leaving::quit);
    if (!question)
        return true;
    m_desktop.activate();
    window->raise();
    window->activateWindow();
    // Remembered so that focus can go back to where it was if the user stays.
    const QPointer<QWidget> focus = window->focusWidget();
    // Held through a QPointer: the box is a child of the setup window, and it may be destroyed
    // while exec runs its loop.
    const QPointer<QMessageBox> box = SetupWindow::questionBox(*question, window);
    // Lets quitWithoutQuestion end this box while it shows.
    m_quitQuestion = box;
    box->exec();
    // A signal or the power-off while it shows quits, whatever the answer.
    const bool quit = m_quitConfirmed || (box && box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole);
    m_quitQuestion = nullptr;
    // Deleting a null pointer does nothing, so this covers a box already destroyed as well.
    delete box.data();
    if (!quit)
        TopLevelWindow::takeFocusBack(window, focus);
    return quit;
}

bool AppDelegate::confirmQuitWhileUploading()
{
    // A signal or the power-off while the question is up quits, whatever the answer.
    if (m_desktop.confirmQuitWhileUploading)
        return m_desktop.confirmQuitWhileUploading() || m_quitConfirmed;
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Ovra"));
    box.setIcon(QMessageBox::Warning);
    box.setText(AppModel::quitMessage);
    box.setInformativeText(m_model->quitQuestionDetail());
    QPushButton *wait = box.addButton(QStringLiteral("Wait"), QMessageBox::RejectRole);
    QPushButton *quit = box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::AcceptRole);
    box.setDefaultButton(wait);
    // "Wait" is both the default and the escape button, so Enter, Esc and closing the box all mean
    // waiting.
    box.setEscapeButton(wait);
    // Points at a box on the stack; it is cleared right after exec, and the QPointer clears itself
    // when the box is destroyed in any case.
    m_quitQuestion = &box;
    m_desktop.activate();
    box.exec();
    m_quitQuestion = nullptr;
    // A signal during exec ends the box through done() with no button clicked, so m_quitConfirmed
    // is what makes it count.
    return box.clickedButton() == quit || m_quitConfirmed;
}

void AppDelegate::showKeepAlert(const QString &text, std::function<void()> closed)
{
    // A second alert while one shows: the one up now reads the latest text.
    if (m_keepAlert) {
        // Only the first alert's `closed` is kept; the `closed` given here is dropped, so one
        // callback runs for the whole run of alerts.
        m_keepAlert->setText(text);
        m_keepAlert->raise();
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ovra"), text, QMessageBox::Ok);
    // Deleted on close, which clears m_keepAlert, so the next call makes a new box.
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_keepAlert = box;
    // Opened, not run: the model's signal that asked for it returns at once.
    connect(box, &QMessageBox::finished, this, [closed = std::move(closed)] { closed(); });
    box->open();
}

void AppDelegate::reopen()
{
    m_menuBar->setShown(true);
    m_menuBar->setHomeWanted(true);
    // When the timer fires, a flag still set is cleared and the settings window opens; a flag
    // cleared in the meantime means nothing happens.
    QTimer::singleShot(reopenFallback, this, [this] {
        if (!m_menuBar->homeWanted())
            return;
        m_menuBar->setHomeWanted(false);
        m_desktop.activate();
        openWindow(MenuContent::settingsWindow);
    });
}

void AppDelegate::checkForUpdates()
{
    // Activated first, so the modal notice comes to the front.
    m_desktop.activate();
    // There is no updater in this build (its update key is a placeholder): say so.
    if (!updatesConfigured(AppInfo::dictionary()))
        log().info("Check for updates: this build does not update itself");
    // Shown whether or not updates are configured; the check only adds a log line.
    m_desktop.inform(noUpdatesText, noUpdatesDetail);
}

void AppDelegate::perform(Action action)
{
    // Each window action first brings the application forward, then opens its window.
    const auto open = [this](const QString &identifier) {
        m_desktop.activate();
        openWindow(identifier);
    };
    switch (action) {
    case Action::none:
        return;
    case Action::setUp:
        return open(MenuContent::setupWindow);
    case Action::tryAgain:
        // Launched again; the outcome shows in the model's phase, as at start-up.
        m_model->launch();
        return;
    case Action::reconnect:
        reconnect();
        return;
    case Action::openExtensionSettings:
        m_desktop.openUrl(QUrl::fromLocalFile(AppResources::fileSystemHelpPage()));
        return;
    case Action::search:
        return open(MenuContent::searchWindow);
    case Action::openInFinder:
        // Nothing happens when the drive has no mount path.
        if (const std::optional<QString> mount = m_model->mountPath())
            m_desktop.showFolder(*mount);
        return;
    case Action::uploads:
        return open(MenuContent::uploadsWindow);
    case Action::recentlyDeleted:
        return open(MenuContent::recentlyDeletedWindow);
    case Action::copyAll:
        return open(MenuContent::copyAllWindow);
    case Action::shareFiles:
        return pickAndShare();
    case Action::sharedLinks:
        return open(MenuContent::sharedLinksWindow);
    case Action::resolveConflicts:
        return open(MenuContent::conflictWindow);
    case Action::checkForUpdates:
        return checkForUpdates();
    case Action::settings:
        return open(MenuContent::settingsWindow);
    case Action::quit:
        return requestQuit();
    }
}

QCoro::Task<> AppDelegate::reconnect()
{
    QPointer<AppDelegate> self(this);
    std::exception_ptr failure;
    try {
        // Any failure is caught here and handled once the delegate is known to still exist.
        co_await m_model->reconnect();
    } catch (...) {
        failure = std::current_exception();
    }
    // Success, or a delegate gone during the await, shows nothing.
    if (!self || !failure)
        co_return;
    QString detail;
    try {
        std::rethrow_exception(failure);
    } catch (const AppModelError &error) {
        detail = error.message;
    } catch (const std::exception &error) {
        detail = QString::fromUtf8(error.what());
    }
    // Reconnect pressed again while the alert shows fails the same way: one alert says it.
    if (m_reconnectAlertShown) {
        log().info("Reconnecting failed again while its alert shows: %{private}s", detail);
        co_return;
    }
    // The alert is modal and runs a local event loop, so a reconnect that re-enters through it
    // sees the flag and only logs.
    m_reconnectAlertShown = true;
    m_desktop.activate();
    m_desktop.alert(MenuContent::reconnectFailedText, detail);
    // The alert's loop may have destroyed the delegate, so the flag is only touched if it still
    // exists.
    if (self)
        m_reconnectAlertShown = false;
}

void AppDelegate::pickAndShare()
{
    m_desktop.activate();
    // shares() makes the share model if needed; with no mount path an empty folder is passed; the
    // last argument opens the share window when the panel calls it.
    ShareFilesPanel::pickAndShare(&shares(), m_model->mountPath().value_or(QString()), nullptr, [this] {
        m_desktop.activate();
        openWindow(MenuContent::shareWindow);
    });
}

} // namespace CorvaneDrive
