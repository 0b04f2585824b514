// A Qt plug-in the lab test loads into the real client (QT_QPA_GENERIC_PLUGINS=
// "kavrowindowprobe:FILE"): five times a second it writes the names of the client's visible
// windows, buttons and choices and the texts of their visible tables to FILE, so the test reads what the window shows,
// not what the service sent; and it does what FILE.do asks, as a user would:
//   click BUTTON | type LINE_EDIT TEXT | accept DIALOG    (object names, one a line)
#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QSaveFile>
#include <QTableView>
#include <QTimer>

namespace {

// A widget a user could use now.
QWidget* usableWidget(const QString& name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == name && widget->isVisible() && widget->isEnabled())
            return widget;
    return nullptr;
}

// Runs the requests of the file and removes it; requests for a widget not shown or disabled wait.
void doRequests(const QString& file)
{
    QFile requests(file);
    if (!requests.open(QIODevice::ReadOnly))
        return;
    QList<QStringList> lines;
    for (const QByteArray& line : requests.readAll().split('\n'))
        if (const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' ')); words.size() >= 2)
            lines << words;
    for (const QStringList& words : lines)
        if (!usableWidget(words.at(1)))
            return;
    requests.remove();
    // Each after the probe's own timer has returned: a click may open a modal dialog, whose event
    // loop must keep the probe running.
    for (const QStringList& words : lines) {
        QWidget* widget = usableWidget(words.at(1));
        QTimer::singleShot(0, widget, [widget, words] {
            if (words.first() == QLatin1String("click"))
                qobject_cast<QAbstractButton*>(widget)->click();
            else if (words.first() == QLatin1String("type") && words.size() > 2)
                qobject_cast<QLineEdit*>(widget)->setText(words.mid(2).join(QLatin1Char(' ')));
            else if (words.first() == QLatin1String("accept"))
                qobject_cast<QDialog*>(widget)->accept();
        });
    }
}

QByteArray shownWindowsAndTables()
{
    QByteArray text;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            text += "window " + window->objectName().toUtf8() + '\n';
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isVisible())
            text += "button " + button->objectName().toUtf8() + (button->isEnabled() ? "" : " (disabled)") + ": "
                + button->text().toUtf8() + '\n';
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* choice = qobject_cast<QComboBox*>(widget); choice && choice->isVisible())
            text += "choice " + choice->objectName().toUtf8() + ": " + choice->currentText().toUtf8() + " of "
                + QByteArray::number(choice->count()) + '\n';
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* table = qobject_cast<QTableView*>(widget);
        if (!table || !table->isVisible() || !table->model())
            continue;
        const QAbstractItemModel* model = table->model();
        text += "table\n";
        for (int row = 0; row < model->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells << model->data(model->index(row, column)).toString();
            text += cells.join(QLatin1Char('\t')).toUtf8() + '\n';
        }
    }
    return text;
}

class WindowProbe : public QObject {
public:
    explicit WindowProbe(const QString& file)
    {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [file] {
            doRequests(file + QStringLiteral(".do"));
            QSaveFile out(file);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(shownWindowsAndTables());
                out.commit();
            }
        });
        timer->start(200);
    }
};

} // namespace

class WindowProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "window_probe.json")
public:
    QObject* create(const QString& key, const QString& parameters) override
    {
        if (key.compare(QLatin1String("kavrowindowprobe"), Qt::CaseInsensitive) != 0 || parameters.isEmpty())
            return nullptr;
        return new WindowProbe(parameters);
    }
};

#include "WindowProbe.moc"
