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

    // As high as the text's lines at the given width, up to the maximum height: the layout then
    // gives a text that wraps the lines it needs before anything is cut.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool elided = false;
    QString content;
};
