#pragma once

#include <QLabel>

namespace CorvaneDrive {

// A failure line that a screen reader treats as an alert: its role is an alert message named by
// its text, and announce() reads it out at once.
class AlertLabel : public QLabel {
    Q_OBJECT
public:
    explicit AlertLabel(QWidget *parent = nullptr);

    // Reads the shown text out as an alert.
    void announce();
};

} // namespace CorvaneDrive
