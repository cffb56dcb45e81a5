#include "CorvaneDrive/TopLevelWindow.h"

#include "CorvaneDrive/DropDownAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QKeySequence>
#include <QLayout>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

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

// Sets its window's size from its layout whenever the layout asks for a new one, and when it shows.
class ContentFit : public QObject {
public:
    ContentFit(QWidget *window, int width) : QObject(window), m_window(window), m_width(width)
    {
        setObjectName(contentFitName);
        window->installEventFilter(this);
    }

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
        if (m_window->minimumSize() == size && m_window->maximumSize() == size)
            return;
        const bool grows = height > m_window->height();
        m_window->setFixedSize(size);
        if (grows)
            keepInside(m_window);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
            fit();
        return false;
    }

private:
    QWidget *m_window;
    int m_width;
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
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
}

void centre(QWidget *window)
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(room.center());
    // A window larger than the screen keeps its title bar in reach.
    window->move(std::max(frame.left(), room.left()), std::max(frame.top(), room.top()));
}

void keepInside(QWidget *window)
{
    QScreen *screen = window->isVisible() ? window->screen() : nullptr;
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

void refit(QWidget *window)
{
    if (auto *fit =
            dynamic_cast<ContentFit *>(window->findChild<QObject *>(contentFitName, Qt::FindDirectChildrenOnly)))
        fit->fit();
}

} // namespace CorvaneDrive::TopLevelWindow
