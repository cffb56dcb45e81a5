#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace CorvaneDrive {

// A drop-down list (QComboBox, not editable) as screen readers meet it: the toolkit's own
// interface, except that its list of choices belongs to it only while the list is open, and a
// closed one reports itself collapsed. The toolkit keeps the closed list below it, and tells
// every row of that list as showing, so a reader walking the window meets them all. A factory
// for QAccessible::installFactory; TopLevelWindow::announceRoles installs it.
QAccessibleInterface *dropDownInterface(const QString &className, QObject *object);

} // namespace CorvaneDrive
