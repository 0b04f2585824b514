/*
 * Draws wrapped text that ends in an ellipsis where the height runs out, and reports the height it
 * would need. paintEvent() is what decides whether the text is cut; it records this in elided,
 * which event() then consults to show or hide the tooltip. setText() asks for a new layout and
 * repaint, so isElided() describes the last painting, not a text set since.
 */
#include "ElidedLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace {

// A status line reads to a screen reader as a label whose name is its whole text, however much
// of it the window has room to draw.
class AccessibleElidedLabel : public QAccessibleWidget {
public:
    explicit AccessibleElidedLabel(ElidedLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<const ElidedLabel *>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *accessibleElidedLabel(const QString &className, QObject *object)
{
    // The class name is compared as text, so renaming ElidedLabel or moving it into a namespace
    // would quietly lose this interface. A null result lets other factories answer for the object.
    if (className == QLatin1String("ElidedLabel") && object && object->isWidgetType())
        return new AccessibleElidedLabel(static_cast<ElidedLabel *>(object));
    return nullptr;
}

} // namespace

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QFrame(parent)
    , content(text)
{
    // A function's static is initialised once, so the first label installs the factory for the
    // whole process. The comma supplies a value, as installFactory() returns none.
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleElidedLabel), true);
    Q_UNUSED(factoryInstalled);
}

void ElidedLabel::setText(const QString &text)
{
    if (content == text)
        return;
    content = text;
    updateGeometry();
    update();
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

int ElidedLabel::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    int lines = 0;
    if (width > 0 && !content.isEmpty()) {
        QTextLayout layout(content, font());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width must be set before the next createLine(), which starts where this line
            // ends.
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
    }
    // Empty text or no width still counts as one line. Three lines of 16 pixels give 48, or 40
    // under a maximum height of 40.
    const int height = std::max(1, lines) * metrics.lineSpacing();
    return std::min(height, maximumHeight());
}

QSize ElidedLabel::sizeHint() const
{
    return QSize(QFontMetrics(font()).horizontalAdvance(content), heightForWidth(width()));
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout squeeze the label below its text's width, which is what
    // makes wrapping and eliding happen.
    return QSize(0, heightForWidth(width()));
}

bool ElidedLabel::event(QEvent *event)
{
    // setToolTip() in paintEvent() comes back here as ToolTipChange, so a repaint under the mouse
    // also refreshes a tip on show.
    if (event->type() != QEvent::ToolTip && event->type() != QEvent::ToolTipChange)
        return QFrame::event(event);

    if (elided && underMouse()) {
        QToolTip::showText(QCursor::pos(), content, nullptr, QRect());
    } else {
        QToolTip::showText(QPoint(), QString());
        event->ignore();
    }
    return true;
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);

    QPainter painter(this);
    const QFontMetrics metrics = painter.fontMetrics();
    const int lineSpacing = metrics.lineSpacing();

    elided = false;
    QTextLayout layout(content, painter.font());
    layout.beginLayout();
    int y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width());
        // Draws the line in full only if another fits below it. With a spacing of 16 and a height
        // of 40, the line at 0 passes (32) and the line at 16 does not (48), so it becomes the
        // last.
        if (height() >= y + 2 * lineSpacing) {
            line.draw(&painter, QPointF(0, y));
            y += lineSpacing;
            continue;
        }
        // The last line that fits takes the rest of the text, cut to the width.
        const QString rest = content.mid(line.textStart());
        // drawText() takes the baseline, hence the ascent, whereas line.draw() above takes the top
        // left corner.
        painter.drawText(QPoint(0, y + metrics.ascent()), metrics.elidedText(rest, Qt::ElideRight, width()));
        // Text is cut only if a further line would follow; a last line that ends the text is not.
        elided = layout.createLine().isValid();
        break;
    }
    layout.endLayout();

    // Comes after elided is settled, because the event it sends reads that flag.
    setToolTip(content);
}
