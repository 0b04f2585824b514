// A Qt plug-in the lab test loads into the real client (QT_QPA_GENERIC_PLUGINS=
// "kavrowindowprobe:FILE"): five times a second it writes the texts of every visible table of the
// client's windows to FILE, so the test reads what the window shows, not what the service sent.
#include <QAbstractItemModel>
#include <QApplication>
#include <QGenericPlugin>
#include <QSaveFile>
#include <QTableView>
#include <QTimer>

namespace {

QByteArray visibleTables()
{
    QByteArray text;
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
            QSaveFile out(file);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(visibleTables());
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
    QObject* create(const QString& key, const QString& specification) override
    {
        if (key.compare(QLatin1String("kavrowindowprobe"), Qt::CaseInsensitive) != 0 || specification.isEmpty())
            return nullptr;
        return new WindowProbe(specification);
    }
};

#include "WindowProbe.moc"
