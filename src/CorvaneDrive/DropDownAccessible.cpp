/*
 * Gives a non-editable QComboBox an accessibility interface whose one child is its popup list
 * view, and only while that view is visible. When the list is closed it has no children and
 * reports itself collapsed. dropDownInterface is the factory: it answers only for the class name
 * QComboBox with a widget object. It returns null for anything else and for an editable box, which
 * keeps the toolkit's own interface. Name and value are the current text, the accelerator is the
 * Down key, and both listed actions open the popup.
 */
#include "CorvaneDrive/DropDownAccessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QKeySequence>

namespace CorvaneDrive {

namespace {

class DropDownInterface : public QAccessibleWidget {
public:
    explicit DropDownInterface(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // Open means the popup view is visible; otherwise there are no children, so a reader walking a
    // closed box meets none of its rows.
    int childCount() const override { return open() ? 1 : 0; }

    QAccessibleInterface *child(int index) const override
    {
        return index == 0 && open() ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Returns -1 for anything but the view, and for the view too while it is closed, so this
        // agrees with childCount and child.
        return open() && child && child->object() == box()->view() ? 0 : -1;
    }

    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override
    {
        // As the toolkit has it on this desktop: the choice is both name and value, and the
        // label is tied to it by a relation.
        QString text;
        if (kind == QAccessible::Name || kind == QAccessible::Value)
            text = box()->currentText();
        else if (kind == QAccessible::Accelerator)
            text = QKeySequence(Qt::Key_Down).toString(QKeySequence::NativeText);
        // An empty current text falls back to the toolkit's answer for that kind, as does every
        // kind not handled above.
        return text.isEmpty() ? QAccessibleWidget::text(kind) : text;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = open();
        state.collapsed = !open();
        return state;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }

    void doAction(const QString &name) override
    {
        if (name == showMenuAction() || name == pressAction())
            box()->showPopup();
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QComboBox *box() const { return static_cast<QComboBox *>(object()); }
    bool open() const { return box()->view()->isVisible(); }
};

} // namespace

QAccessibleInterface *dropDownInterface(const QString &className, QObject *object)
{
    if (className != QLatin1String("QComboBox") || !object || !object->isWidgetType())
        return nullptr;
    auto *box = static_cast<QComboBox *>(object);
    // An editable one has a text field below it as well; the toolkit's answer stays for it.
    if (box->isEditable())
        return nullptr;
    return new DropDownInterface(box);
}

} // namespace CorvaneDrive
