#pragma once

#include "WireguardStatisticModel.h"

#include <QObject>
#include <QTableView>

class QVBoxLayout;

// The statistics table as it sits on the authorization page, with its model.
class WireguardsStatsLayout : public QObject {
    Q_OBJECT

public:
    explicit WireguardsStatsLayout(QObject *parent = nullptr);

    // Appends the table hidden, with the session clock stopped.
    void addToLayout(QVBoxLayout *layout);
    WireguardStatisticModel *model() const;

public slots:
    void hide();
    void show();

private:
    // Rows and columns sized by the fonts the cells are drawn in, the table no larger than they.
    void fitToContents();

    QTableView tableView;
    WireguardStatisticModel statsModel;
};
