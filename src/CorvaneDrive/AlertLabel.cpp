#include "CorvaneDrive/AlertLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QScopedValueRollback>

namespace CorvaneDrive {

namespace {

class AlertLabelAccessible : public QAccessibleWidget {
public:
    explicit AlertLabelAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<AlertLabel *>(widget())->alertText();
        return QAccessibleWidget::text(kind);
    }
};

// Drawn after each slash so that the toolkit never breaks a line there.
constexpr QChar wordJoiner(0x2060);

QAccessibleInterface *alertLabelFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(AlertLabel::staticMetaObject.className()) && object && object->isWidgetType())
        return new AlertLabelAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

AlertLabel::AlertLabel(QWidget *parent) : QLabel(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(alertLabelFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // What is copied out of the line (Ctrl+C, its menu, a selection with the mouse) would carry
    // the joiners, and a path pasted into a terminal would then name nothing. The line copies
    // only while it handles a key, a mouse button or its menu: any other change is another
    // program's, and reading what that program holds waits on it, stalling every window here
    // for as long as it takes to answer.
    QClipboard *clipboard = QGuiApplication::clipboard();
    connect(clipboard, &QClipboard::changed, this, [this, clipboard](QClipboard::Mode mode) {
        if (!m_handlingInput || !hasSelectedText())
            return;
        const QString copied = clipboard->text(mode);
        if (copied.contains(wordJoiner) && copied == selectedText())
            clipboard->setText(QString(copied).remove(wordJoiner), mode);
    });
}

void AlertLabel::setAlertText(const QString &text)
{
    m_text = text;
    // The toolkit also breaks a line after a slash: a word joiner after each one holds the
    // path together, in what is drawn only.
    QString shown = text;
    shown.replace(u'/', QString(u'/') + wordJoiner);
    setText(shown);
}

bool AlertLabel::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::ContextMenu:
    case QEvent::ShortcutOverride: {
        const QScopedValueRollback<bool> handling(m_handlingInput, true);
        return QLabel::event(event);
    }
    default:
        return QLabel::event(event);
    }
}

void AlertLabel::announce()
{
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

} // namespace CorvaneDrive
