/*
 * Runs the settings window as a stack of two faces: a centred notice while the model has no
 * settings, and the tabbed main face otherwise. The window's own fields, such as the tab, cache
 * size, errors, usage and sheet, change only through setters and coroutines that emit changed().
 * That signal, like the model's settingsChanged and isChangingDriveChanged, leads to render(),
 * which re-renders the General and Storage tabs built around the window. Each coroutine holds
 * QPointers to the window and the model and checks them after every await before writing results.
 * Showing and hiding call the model's windowOpened and windowClosed in pairs, kept in step by
 * m_appeared.
 */
#include "CorvaneDrive/Settings/SettingsWindow.h"

#include "CorvaneDrive/Settings/ChangeKeysSheet.h"
#include "CorvaneDrive/Settings/GeneralTab.h"
#include "CorvaneDrive/Settings/KeptFilesSettings.h"
#include "CorvaneDrive/Settings/PhoneSheets.h"
#include "CorvaneDrive/Settings/RecoveryKitSheet.h"
#include "CorvaneDrive/Settings/SignOutSheet.h"
#include "CorvaneDrive/Settings/StorageTab.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "DriveCore/model/AppModel.h"
#include "DriveCore/model/AppModelIPhone.h"

#include <QAccessible>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace CorvaneDrive {

using DriveCore::AppModel;

SettingsWindow::SettingsWindow(AppModel &model, SettingsContext context, QWidget *parent)
    : QWidget(parent), m_model(&model), m_context(std::move(context)), m_faces(new QStackedWidget(this)),
      m_notSetUp(new QLabel(SettingsPresenter::notSetUpText)), m_main(new QWidget), m_tabBar(new QTabBar(m_main)),
      m_tabs(new QStackedWidget(m_main))
{
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(m_faces);

    m_notSetUp->setAlignment(Qt::AlignCenter);
    UiStyle::secondary(m_notSetUp);
    m_faces->addWidget(m_notSetUp);

    auto *column = new QVBoxLayout(m_main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *segments = new QHBoxLayout;
    segments->setContentsMargins(SettingsPresenter::segmentsMarginX, SettingsPresenter::segmentsMarginY,
                                 SettingsPresenter::segmentsMarginX, SettingsPresenter::segmentsMarginY);
    m_tabBar->setExpanding(false);
    m_tabBar->setDrawBase(false);
    // The order of tabs() must match the order of pages in m_tabs below, because render() uses one
    // index for both.
    for (const Tab each : SettingsPresenter::tabs())
        // "&" would mark a shortcut letter; doubled it shows as itself.
        m_tabBar->addTab(UiStyle::icon(SettingsPresenter::iconName(each)),
                         SettingsPresenter::rawValue(each).replace(u'&', QStringLiteral("&&")));
    segments->addStretch(1);
    segments->addWidget(m_tabBar);
    segments->addStretch(1);
    column->addLayout(segments);
    auto *divider = new QFrame(m_main);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    column->addWidget(m_tabs, 1);
    m_general = new GeneralTab(*this, m_tabs);
    m_kept = new KeptFilesSettings(model, m_context, m_tabs);
    m_storage = new StorageTab(*this, m_tabs);
    m_tabs->addWidget(m_general);
    m_tabs->addWidget(m_kept);
    m_tabs->addWidget(m_storage);
    m_faces->addWidget(m_main);

    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        // The toolkit names a tab bar by the tab it shows, whatever name it is given, but tells
        // no one when that changes: a screen reader would go on calling it by the first tab.
        if (QAccessible::isActive()) {
            QAccessibleEvent renamed(m_tabBar, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&renamed);
        }
        // The bar reports -1 when it has no current tab, and that index is skipped.
        if (index >= 0 && index < SettingsPresenter::tabs().size())
            setTab(SettingsPresenter::tabs().at(index));
    });
    // The sheets have their own Escape. Ctrl+Tab and Ctrl+Shift+Tab go through the tabs as in
    // any tabbed window.
    TopLevelWindow::closeWithKeyboard(this);
    auto *nextTab = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
    auto *previousTab = new QShortcut(this);
    // With Shift held, Tab usually arrives as Backtab, so both sequences are registered.
    previousTab->setKeys(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)});
    const auto step = [this](int by) {
        // The tab shortcuts do nothing while the notice face is shown.
        if (!m_model || !m_model->settings())
            return;
        const QList<Tab> all = SettingsPresenter::tabs();
        const qsizetype count = all.size();
        // Adding count keeps the sum non-negative. With 3 tabs, stepping -1 from index 0 gives (0
        // - 1 + 3) % 3 = 2, the last tab.
        setTab(all.at((all.indexOf(m_tab) + by + count) % count));
    };
    connect(nextTab, &QShortcut::activated, this, [step] { step(1); });
    connect(previousTab, &QShortcut::activated, this, [step] { step(-1); });

    connect(&model, &AppModel::settingsChanged, this, &SettingsWindow::render);
    connect(&model, &AppModel::isChangingDriveChanged, this, &SettingsWindow::render);
    connect(this, &SettingsWindow::changed, this, &SettingsWindow::render);
    render();
}

SettingsWindow::~SettingsWindow()
{
    // windowClosed is called only if showEvent called windowOpened and no hideEvent has matched it
    // yet.
    if (m_appeared && m_model)
        m_model->windowClosed();
}

void SettingsWindow::setTab(Tab tab)
{
    // Equal values emit nothing, so render() does not run without a change.
    if (tab == m_tab)
        return;
    m_tab = tab;
    emit changed();
}

void SettingsWindow::setCacheGB(qint64 gb)
{
    if (gb == m_cacheGB)
        return;
    m_cacheGB = gb;
    emit changed();
}

void SettingsWindow::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    emit changed();
}

void SettingsWindow::setSheet(std::optional<SheetKind> kind)
{
    if (m_sheetDialog) {
        // Closing it comes back here with none.
        QDialog *shown = m_sheetDialog;
        m_sheetDialog.clear();
        // Disconnected before reject(), so its finished handler cannot clear m_sheetDialog or
        // m_sheet, which now belong to the sheet that replaces it.
        shown->disconnect(this);
        shown->reject();
        shown->deleteLater();
    }
    m_sheet = kind;
    if (kind && m_model) {
        QDialog *sheet = makeSheet(*kind);
        m_sheetDialog = sheet;
        // Runs on any close (Cancel, Done, Escape or accept()), but clears the state only if this
        // sheet is still the current one.
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            sheet->deleteLater();
            if (m_sheetDialog == sheet) {
                m_sheetDialog.clear();
                m_sheet.reset();
                emit changed();
            }
        });
        // open() shows the sheet window-modal and returns at once; the result arrives through
        // finished.
        sheet->open();
    }
    // Emitted when clearing the sheet too, so the tabs reflect that no sheet is open.
    emit changed();
}

QDialog *SettingsWindow::makeSheet(SheetKind kind)
{
    switch (kind) {
    case SheetKind::keys:
        return new ChangeKeysSheet(*m_model, m_context.send, this);
    case SheetKind::recoveryKit:
        return new RecoveryKitSheet(*m_model, this);
    case SheetKind::signOut:
        return new SignOutSheet(*m_model, this);
    case SheetKind::addIPhone:
        return new AddIPhoneSheet(*m_model, this);
    case SheetKind::iPhoneSync:
        // iPhoneSync goes on to the return after the switch, so every path returns a dialog.
        break;
    }
    return new IPhoneSyncSheet(*m_model, this);
}

void SettingsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, so only a show requested by the
    // application places or loads the window.
    if (!event->spontaneous() && !m_placed) {
        // Centred the first time; afterwards it opens where the user left it.
        m_placed = true;
        TopLevelWindow::centre(this);
    }
    // m_appeared keeps load() and windowOpened to once per opening.
    if (event->spontaneous() || m_appeared || !m_model)
        return;
    m_appeared = true;
    load();
    m_model->windowOpened();
}

void SettingsWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_appeared)
        return;
    m_appeared = false;
    // Closed, the window takes its sheet along, as Cancel would (a sheet that may not go yet, a
    // sign-out under way, stays): opened again, it shows a fresh one when asked, never one that
    // was left over its closed window.
    if (m_sheetDialog)
        m_sheetDialog->reject();
    if (m_model)
        m_model->windowClosed();
}

void SettingsWindow::load()
{
    const std::optional<DriveCore::DriveSettings> &settings = m_model->settings();
    // Without settings the fields keep their values and usage is not measured.
    if (!settings)
        return;
    m_cacheGB = settings->cacheGB;
    m_startAtLogin = settings->startAtLogin;
    emit changed();
    // Not awaited, and not stopped when the window goes: it runs to its end.
    loadUsage();
}

void SettingsWindow::render()
{
    const bool setUp = m_model && m_model->settings();
    // The title stays when the drive goes (after a sign-out): the window is still the settings.
    setWindowTitle(SettingsPresenter::windowTitle);
    // A sign-out shrinks the window behind its result sheet: about its middle, where the sheet is.
    if (setUp) {
        m_faces->setCurrentWidget(m_main);
        // Each face has its own fixed size, applied on every render.
        TopLevelWindow::setFixedSizeAboutCentre(this, QSize(SettingsPresenter::width, SettingsPresenter::height));
    } else {
        m_faces->setCurrentWidget(m_notSetUp);
        TopLevelWindow::setFixedSizeAboutCentre(
            this, QSize(SettingsPresenter::notSetUpWidth, SettingsPresenter::notSetUpHeight));
    }
    // The bar and the page stack are both set from m_tab, so a change from a shortcut or a setter
    // moves both.
    const int index = int(SettingsPresenter::tabs().indexOf(m_tab));
    if (m_tabBar->currentIndex() != index)
        m_tabBar->setCurrentIndex(index);
    m_tabs->setCurrentIndex(index);
    // The segments stay usable through a drive change; the forms wait for it.
    const bool changing = m_model && m_model->isChangingDrive();
    m_general->setEnabled(!changing);
    m_storage->setEnabled(!changing);
    m_general->render();
    m_storage->render();
}

void SettingsWindow::setStartAtLogin(bool on)
{
    if (!m_model)
        return;
    try {
        // On failure m_startAtLogin keeps its old value, so the switch shows the setting as it
        // was.
        m_model->setStartAtLogin(on);
    } catch (const std::exception &) {
        // One text for every failure; the switch springs back.
        setError(AppModel::startAtLoginFailedText);
        // setError emits nothing when the same text is already set, so this emit makes sure the
        // switch is redrawn back.
        emit changed();
        return;
    }
    m_startAtLogin = on;
    // m_error is reset directly, and a single changed() below covers both fields.
    m_error.reset();
    emit changed();
}

QCoro::Task<> SettingsWindow::turnOffIPhoneSync()
{
    // Taken before the first await, because the window or model may be destroyed while it waits.
    const QPointer<SettingsWindow> self(this);
    const QPointer<AppModel> model = m_model;
    std::exception_ptr failure;
    try {
        // A model already gone means nothing is turned off and no error is set.
        if (model)
            co_await model->iPhone().setIPhoneSync(false, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->setError(failure ? std::optional(SettingsPresenter::failureText(failure)) : std::nullopt);
    // The switch goes on showing the model's value.
    emit self->changed();
}

QCoro::Task<> SettingsWindow::changeEngine(DriveCore::DriveEngine engine)
{
    const QPointer<SettingsWindow> self(this);
    const QPointer<AppModel> model = m_model;
    // Choosing the engine already set does nothing.
    if (!model || model->driveEngineSetting() == engine)
        co_return;
    std::exception_ptr failure;
    try {
        co_await model->setDriveEngine(engine);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->setError(failure ? std::optional(SettingsPresenter::failureText(failure)) : std::nullopt);
}

void SettingsWindow::openAddOnHelp()
{
    raise();
    activateWindow();
    m_context.openUrl(m_context.addOnHelp);
}

QCoro::Task<> SettingsWindow::loadUsage()
{
    const QPointer<SettingsWindow> self(this);
    // While a measurement runs, a second call returns at once.
    if (m_measuringUsage || !m_model)
        co_return;
    const QPointer<AppModel> model = m_model;
    m_measuringUsage = true;
    emit changed();
    // Cloudflare is asked at the same time as the engine measures the bucket.
    QCoro::Task<> cloudflare = loadCloudflare(self);
    std::optional<DriveCore::StorageUsage> usage;
    std::exception_ptr failure;
    try {
        if (!model)
            throw DriveCore::OwnerGone();
        usage = co_await model->loadStorageUsage();
    } catch (...) {
        failure = std::current_exception();
    }
    // Storage usage appears as soon as it arrives, without waiting for loadCloudflare.
    if (self) {
        self->m_usage = usage;
        self->m_usageError = failure ? std::optional(SettingsPresenter::failureText(failure)) : std::nullopt;
        emit self->changed();
    }
    // m_measuringUsage is cleared only after both requests have finished.
    co_await cloudflare;
    if (self) {
        self->m_measuringUsage = false;
        emit self->changed();
    }
}

QCoro::Task<> SettingsWindow::loadCloudflare(QPointer<SettingsWindow> self)
{
    const QPointer<AppModel> model = self->m_model;
    // The model and the send function are read from the window before the first await; afterwards
    // the window is touched only through the checked self.
    const DriveCore::HTTPSend send = self->m_context.send;
    std::optional<DriveCore::R2MonthUsage> usage;
    std::exception_ptr failure;
    try {
        if (!model)
            throw DriveCore::OwnerGone();
        usage = co_await model->loadCloudflareUsage(send);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->m_cloudflare = usage;
    self->m_cloudflareError = failure ? std::optional(SettingsPresenter::failureText(failure)) : std::nullopt;
    // Set on failure too, so a finished request can be told apart from one not yet answered.
    self->m_cloudflareAsked = true;
    emit self->changed();
}

QCoro::Task<> SettingsWindow::applyCache()
{
    const QPointer<SettingsWindow> self(this);
    const QPointer<AppModel> model = m_model;
    if (!model)
        co_return;
    // m_applyingCache is set before the await and cleared after it, so it lasts for the whole
    // change.
    m_applyingCache = true;
    emit changed();
    std::exception_ptr failure;
    try {
        // The cache size is read when the call is made; later edits to m_cacheGB do not affect
        // this change.
        co_await model->changeCache(m_cacheGB);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->m_applyingCache = false;
    // m_error is written directly; the single changed() below covers both fields.
    self->m_error = failure ? std::optional(SettingsPresenter::failureText(failure)) : std::nullopt;
    emit self->changed();
}

} // namespace CorvaneDrive
