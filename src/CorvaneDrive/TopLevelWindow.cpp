#include "CorvaneDrive/TopLevelWindow.h"

#include "CorvaneDrive/DropDownAccessible.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace CorvaneDrive::TopLevelWindow {

namespace {

// Asked before the toolkit's own factory for each class of an object, most derived first. The
// class "QWidget" is reached only when no class below it has an interface of its own (labels,
// buttons, dialogs, menus): then a window takes the role of a window.
QAccessibleInterface *windowInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("QWidget") || !object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (!widget->isWindow())
        return nullptr;
    switch (widget->windowType()) {
    case Qt::Window:
        return new QAccessibleWidget(widget, QAccessible::Window);
    case Qt::Dialog:
    case Qt::Sheet:
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    default:
        // Pop-ups, tooltips and the like keep the toolkit's answer.
        return nullptr;
    }
}

const QString contentFitName = QStringLiteral("contentFit");

// Whether the window system shows `window` where it stands: until then its position is the one
// it asked for, not yet where the window manager put it.
bool placed(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    return window->isVisible() && handle && handle->isExposed();
}

// Moves `window` so that its frame sits in the middle of `room`.
void centreIn(QWidget *window, const QRect &room)
{
    QRect frame = window->frameGeometry();
    frame.moveCenter(room.center());
    // A window larger than the screen keeps its title bar in reach.
    window->move(std::max(frame.left(), room.left()), std::max(frame.top(), room.top()));
}

// Whether `window`, shown, stands in the middle of its screen's room, as centreIn put it: the
// toolkit may centre a window before it knows the size of the frame the window manager adds.
bool standsCentred(const QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        return false;
    constexpr int frameSlack = 48;
    const QPoint off = window->frameGeometry().center() - screen->availableGeometry().center();
    return std::abs(off.x()) <= frameSlack && std::abs(off.y()) <= frameSlack;
}

// Sets its window's size from its layout whenever the layout asks for a new one, and when it shows.
class ContentFit : public QObject {
public:
    ContentFit(QWidget *window, int width) : QObject(window), m_window(window), m_width(width)
    {
        setObjectName(contentFitName);
        window->installEventFilter(this);
    }

    // Centred again once shown at the size the next fit gives it.
    void centreAtNextSize() { m_centre = true; }

    void fit()
    {
        QLayout *layout = m_window->layout();
        if (!layout)
            return;
        // The filter runs before the layout's own handling of the request, which is what drops
        // its cached heights: without this a face's new height would count only at the next change.
        layout->invalidate();
        const int width = std::max(m_width, layout->totalMinimumSize().width());
        const int height =
            layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
        if (height <= 0)
            return;
        const QSize size(width, height);
        if (m_window->minimumSize() == size && m_window->maximumSize() == size) {
            // No new size to centre at, unless one is still on its way to the screen.
            m_centre = m_centre && m_keepInsideAt > 0;
            return;
        }
        const bool grows = height > m_window->height();
        m_window->setFixedSize(size);
        if (!grows && !m_centre)
            return;
        // Kept inside its screen once the window system shows it at its new size: a window that
        // grows as it first shows is not placed yet, and moved now it would stand where it
        // happened to be made (the screen's corner) rather than where it opens; and the window
        // system may confirm a new size only later.
        m_keepInsideAt = height;
        keepInsideOnceShown();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)) {
            fit();
            watchHandle();
        } else if ((watched == m_window && event->type() == QEvent::Resize)
                   || (watched == m_handle && event->type() == QEvent::Expose)) {
            keepInsideOnceShown();
        }
        return false;
    }

private:
    void keepInsideOnceShown()
    {
        if (m_keepInsideAt <= 0 || !placed(m_window) || m_window->height() < m_keepInsideAt
            || (m_centre && m_window->height() != m_keepInsideAt))
            return;
        m_keepInsideAt = 0;
        if (m_centre) {
            m_centre = false;
            if (const QScreen *screen = m_window->screen())
                centreIn(m_window, screen->availableGeometry());
        } else if (QWidget *parent = m_window->parentWidget(); parent && m_window->isModal() && placed(parent)) {
            // A sheet that grew (a code shown under the question) would otherwise hang below its window.
            QRect frame = m_window->frameGeometry();
            frame.moveCenter(parent->window()->frameGeometry().center());
            m_window->move(frame.topLeft());
        }
        keepInside(m_window);
    }

    void watchHandle()
    {
        QWindow *handle = m_window->windowHandle();
        if (!handle || handle == m_handle)
            return;
        if (m_handle)
            m_handle->removeEventFilter(this);
        m_handle = handle;
        handle->installEventFilter(this);
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    int m_width;
    int m_keepInsideAt = 0; // the height at which a grown window is kept inside its screen
    bool m_centre = false;
};

// Presses the default button that shows in `window`, if it can be pressed; false when it has none.
bool pressDefault(QWidget *window)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->isDefault() && button->window() == window && button->isVisibleTo(window)) {
            if (button->isEnabled())
                button->click();
            return true;
        }
    }
    return false;
}

// Return and Enter as this desktop's dialogs take them. A focused button presses itself, as
// with Space. From anywhere else (a field, a check box, a radio button, a list) the window's
// default button takes them, once they come up from the focus unused: a multi-line field keeps
// its line breaks and an open list its choice. A check box or radio button hands them on at
// once, also where the desktop's theme would have it toggle.
class ReturnKey : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            if (qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button))
                return pressDefault(button->window());
            if (button->isEnabled())
                button->click();
            return true;
        }
        // A closed drop-down list opens on Return under some styles; it is a field like any other.
        if (auto *list = qobject_cast<QComboBox *>(widget); list && !list->isEditable())
            return pressDefault(list->window());
        // A dialog does the same for a key that reaches it.
        if (widget->isWindow() && !qobject_cast<QDialog *>(widget))
            return pressDefault(widget);
        return false;
    }
};

// Whether a pop-up (an open drop-down list, a menu) closed while the event being handled now
// runs. On X a drop-down list closes on Escape before the window's shortcuts are looked up, and
// the same key would then close the window too.
class PopupWatch : public QObject {
public:
    using QObject::QObject;

    bool closedJustNow() const { return m_closed; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->windowType() == Qt::Popup && !m_closed) {
            m_closed = true;
            // Cleared once the event that closed it has been handled.
            QTimer::singleShot(0, this, [this] { m_closed = false; });
        }
        return false;
    }

private:
    bool m_closed = false;
};

// Gives a window back the application's focus once the window manager has handed it back, as
// takeFocusBack says.
class FocusReturn : public QObject {
public:
    FocusReturn(QWidget *window, QWidget *control) : QObject(window), m_window(window), m_control(control)
    {
        connect(qApp, &QGuiApplication::focusWindowChanged, this, &FocusReturn::check);
        // A pop-up that closes changes no focus window: the toolkit then has nothing to say.
        qApp->installEventFilter(this);
        window->activateWindow();
        check();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->windowType() == Qt::Popup)
            QTimer::singleShot(0, this, &FocusReturn::check);
        return false;
    }

private:
    void check()
    {
        const QWindow *focus = QGuiApplication::focusWindow();
        // A window that `m_window` blocks takes no key: given the focus, it hands it back.
        if (const QWidget *blocked =
                m_window->isModal() && m_window->parentWidget() ? m_window->parentWidget()->window() : nullptr;
            m_window->isVisible() && focus && blocked && focus == blocked->windowHandle()) {
            m_window->activateWindow();
            return;
        }
        // The dialog, hidden, may keep the toolkit's focus until the window manager says otherwise.
        if (!m_window->isVisible()
            || (focus && focus != m_window->windowHandle() && focus->isVisible() && focus->type() != Qt::Popup)) {
            deleteLater();
            return;
        }
        if (focus != m_window->windowHandle() || QApplication::activePopupWidget())
            return;
        if (QApplication::activeWindow() != m_window)
            QApplication::setActiveWindow(m_window);
        if (m_control && m_control->isVisible() && m_control->isEnabled())
            m_control->setFocus(Qt::OtherFocusReason);
        deleteLater();
    }

    QWidget *m_window;
    QPointer<QWidget> m_control;
};

} // namespace

void announceRoles()
{
    static bool installed = false;
    // The toolkit's factory is put in place with the application; installed after it, this one
    // is asked first.
    if (installed || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    installed = true;
    QAccessible::installFactory(windowInterface);
    QAccessible::installFactory(dropDownInterface);
}

void pressButtonsWithReturn()
{
    static bool installed = false;
    auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (installed || !application)
        return;
    installed = true;
    application->installEventFilter(new ReturnKey(application));
}

void closeWithKeyboard(QWidget *window)
{
    // One shortcut for all keys: two for the same key in a window would cancel each other out.
    // Ctrl+W by name, since the desktop's close keys need not hold it.
    QList<QKeySequence> keys{QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)};
    for (const QKeySequence &close : QKeySequence::keyBindings(QKeySequence::Close)) {
        if (!keys.contains(close))
            keys.append(close);
    }
    auto *shortcut = new QShortcut(window);
    shortcut->setKeys(keys);
    shortcut->setContext(Qt::WindowShortcut);
    static PopupWatch *popups = nullptr;
    if (!popups && QCoreApplication::instance()) {
        popups = new PopupWatch(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(popups);
    }
    QObject::connect(shortcut, &QShortcut::activated, window, [window] {
        // Escape with a drop-down list open closes the list, and only the list.
        if (QApplication::activePopupWidget() || (popups && popups->closedJustNow()))
            return;
        window->close();
    });
}

void takeFocusBack(QWidget *window, QWidget *control)
{
    new FocusReturn(window, control);
}

void centre(QWidget *window)
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        centreIn(window, screen->availableGeometry());
}

void setFixedSizeAboutCentre(QWidget *window, const QSize &size)
{
    if (window->size() == size && window->minimumSize() == size && window->maximumSize() == size)
        return;
    if (!placed(window)) {
        window->setFixedSize(size);
        return;
    }
    QRect frame = window->frameGeometry();
    const QPoint middle = frame.center();
    frame.setSize(frame.size() - window->size() + size);
    frame.moveCenter(middle);
    window->setFixedSize(size);
    window->move(frame.topLeft());
    keepInside(window);
}

void keepInside(QWidget *window)
{
    QScreen *screen = placed(window) ? window->screen() : nullptr;
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    int left = frame.left();
    int top = frame.top();
    if (frame.right() > room.right())
        left -= frame.right() - room.right();
    if (frame.bottom() > room.bottom())
        top -= frame.bottom() - room.bottom();
    left = std::max(left, room.left());
    top = std::max(top, room.top());
    if (left != frame.left() || top != frame.top())
        window->move(left, top);
}

void fitToContent(QWidget *window, int width)
{
    (new ContentFit(window, width))->fit();
}

namespace {

ContentFit *contentFit(QWidget *window)
{
    return dynamic_cast<ContentFit *>(window->findChild<QObject *>(contentFitName, Qt::FindDirectChildrenOnly));
}

} // namespace

void refit(QWidget *window)
{
    if (ContentFit *fit = contentFit(window))
        fit->fit();
}

void centreAtNextSize(QWidget *window)
{
    ContentFit *fit = contentFit(window);
    if (fit && window->isVisible() && (!placed(window) || standsCentred(window)))
        fit->centreAtNextSize();
}

} // namespace CorvaneDrive::TopLevelWindow
