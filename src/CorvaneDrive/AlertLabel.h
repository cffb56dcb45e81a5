#pragma once

#include "CorvaneDrive/PlainCopyLabel.h"

namespace CorvaneDrive {

// A failure line that a screen reader treats as an alert: its role is an alert message named by
// its text, and announce() reads it out at once.
class AlertLabel : public PlainCopyLabel {
    Q_OBJECT
public:
    explicit AlertLabel(QWidget *parent = nullptr);

    // Shows `text`, a plain sentence, so that a path in it such as /dev/fuse never breaks
    // across lines.
    void setAlertText(const QString &text);
    // The sentence as given, which a screen reader reads.
    const QString &alertText() const { return plainText(); }
    // Reads the shown text out as an alert.
    void announce();
};

} // namespace CorvaneDrive
