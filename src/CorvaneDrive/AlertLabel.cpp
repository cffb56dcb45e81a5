#include "CorvaneDrive/AlertLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>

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

AlertLabel::AlertLabel(QWidget *parent) : PlainCopyLabel(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(alertLabelFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void AlertLabel::setAlertText(const QString &text)
{
    // The toolkit also breaks a line after a slash: a word joiner after each one holds the
    // path together, in what is drawn only.
    QString shown = text;
    shown.replace(u'/', QString(u'/') + wordJoiner);
    setMarkedText(text, shown);
}

void AlertLabel::announce()
{
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // The desktop's accessibility bus has no alert event: a screen reader reads an alert as it
    // comes to show, so a line that already shows is said to again.
    if (isVisible()) {
        QAccessibleEvent shown(this, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
    }
}

} // namespace CorvaneDrive
