/*
 * Keeps one top-level window per identifier, made on first open by the factory registered for it
 * and reused while it lives; open() shows, restores and raises it. afterSheets() runs a callback
 * once no modal widget shows: when one does, a SheetWait waits for it to hide or be deleted and
 * then asks afterSheets again on the next event-loop turn, so sheets standing over each other are
 * waited out one at a time.
 */
#include "CorvaneDrive/Shell/WindowRegistry.h"

#include "CorvaneDrive/TopLevelWindow.h"
#include "DriveCore/support/Log.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace CorvaneDrive {

namespace {

// Waits for one sheet to hide or go, then asks again: a question may stand over the sheet.
class SheetWait : public QObject {
public:
    // Parented to the sheet, so deleting the sheet deletes the wait, and the destructor still asks
    // again.
    SheetWait(QWidget *sheet, QObject *context, std::function<void()> then)
        : QObject(sheet), m_context(context), m_then(std::move(then))
    {
        sheet->installEventFilter(this);
    }
    ~SheetWait() override
    {
        if (!m_done)
            again();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && !m_done) {
            m_done = true;
            watched->removeEventFilter(this);
            again();
        }
        // False, so the sheet still receives its own Hide event.
        return false;
    }

private:
    void again()
    {
        // On the next turn: the toolkit takes a hidden sheet off its modal list after the event.
        if (m_context)
            QTimer::singleShot(0, m_context, [context = m_context, then = std::move(m_then)]() mutable {
                WindowRegistry::afterSheets(context, std::move(then));
            });
    }

    QPointer<QObject> m_context;
    std::function<void()> m_then;
    bool m_done = false;
};

} // namespace

WindowRegistry::~WindowRegistry()
{
    // A window already deleted leaves a null pointer here, and deleting null does nothing.
    for (const QPointer<QWidget> &window : std::as_const(m_windows))
        delete window.data();
}

void WindowRegistry::add(const QString &identifier, Factory make)
{
    // Registering the same identifier again replaces its factory.
    m_factories.insert(identifier, std::move(make));
}

QWidget *WindowRegistry::open(const QString &identifier)
{
    QPointer<QWidget> &window = m_windows[identifier];
    if (!window) {
        const auto factory = m_factories.constFind(identifier);
        if (factory == m_factories.cend()) {
            // operator[] above added an empty entry; it is taken out so unknown identifiers leave
            // nothing behind.
            m_windows.remove(identifier);
            DriveCore::Log("app").error("No window \"%{public}s\" in this build", identifier);
            return nullptr;
        }
        TopLevelWindow::announceRoles();
        TopLevelWindow::pressButtonsWithReturn();
        window = (*factory)();
        window->setObjectName(identifier);
    }
    // show() alone would leave a minimized window minimized.
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
    // Sent on every open, including one that only raises a window already made.
    emit opened(identifier);
    return window;
}

void WindowRegistry::afterSheets(QObject *context, std::function<void()> then)
{
    QWidget *sheet = QApplication::activeModalWidget();
    // An active modal widget that is hidden counts as no sheet, so `then` runs at once.
    if (!sheet || !sheet->isVisible()) {
        then();
        return;
    }
    new SheetWait(sheet, context, std::move(then));
}

} // namespace CorvaneDrive
