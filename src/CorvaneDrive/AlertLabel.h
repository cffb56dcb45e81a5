#pragma once

#include <QLabel>

namespace CorvaneDrive {

// A failure line that a screen reader treats as an alert: its role is an alert message named by
// its text, and announce() reads it out at once.
class AlertLabel : public QLabel {
    Q_OBJECT
public:
    explicit AlertLabel(QWidget *parent = nullptr);

    // Shows `text`, a plain sentence, so that a path in it such as /dev/fuse never breaks
    // across lines.
    void setAlertText(const QString &text);
    // The sentence as given, which a screen reader reads.
    const QString &alertText() const { return m_text; }
    // Reads the shown text out as an alert.
    void announce();

protected:
    bool event(QEvent *event) override;

private:
    QString m_text;
    // While the line handles a key, a mouse button or its menu, the only times it copies.
    bool m_handlingInput = false;
};

} // namespace CorvaneDrive
