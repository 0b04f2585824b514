#pragma once

#include <QFrame>
#include <QString>

// Shows as many lines of its text as fit; the last visible line ends with an ellipsis when the
// text is cut, and the whole text then comes up as a tooltip.
class ElidedLabel : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(bool isElided READ isElided)

public:
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return content; }
    bool isElided() const { return elided; }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool elided = false;
    QString content;
};
