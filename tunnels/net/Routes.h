#pragma once

#include <QHostAddress>
#include <QList>

#include <utility>

class Tunnel;

// The routing-table changes of one tunnel for its lifetime: a host route to the UTM through the
// default gateway found at construction, and the UTM's networks pointed at the tunnel's
// interface. Everything added is removed by the destructor. The host route goes through "route";
// the networks go as one batch of the rtnetlink requests its "-net" form makes.
// The host route is recorded in the state folder before it is added: it is the one change that
// outlives a killed service (the networks go with the tunnel's interface), and the next start
// takes it back with removeLeftovers.
class Routes {
public:
    using RouteList = QList<std::pair<QHostAddress, int>>;

    // Adds the host route to the server (host byte order); without a default gateway the tunnel
    // works without it. Throws std::runtime_error, having changed nothing, when the route cannot
    // be recorded.
    Routes(Tunnel const& tunnel, unsigned int serverIPv4);
    ~Routes();

    Routes(const Routes&) = delete;
    Routes& operator=(const Routes&) = delete;

    // Deletes the host route that a record left by an earlier tunnel or run shows, and clears the
    // record. Only one tunnel exists at a time, so a record found before one is built is a leftover.
    static void removeLeftovers();

    // Makes the installed network routes equal to the list by difference; true when every
    // command run succeeded (also when nothing had to change). Routes that would take the
    // traffic of loopback or of the UTM itself are logged and skipped.
    bool setRoutes(RouteList const& routes);
    // Adds or deletes the host route to the server; true when "route" exited with 0.
    bool updateRouteToServer(bool add);
    // Runs the removals, then the additions, keeping the installed list in step.
    bool addAndRemoveRoutes(RouteList const& toAdd, RouteList const& toRemove);

private:
    bool lookUpDefaultGateway();
    bool isAdmissible(std::pair<QHostAddress, int> const& route) const;
    void recordRouteToServer();
    // Logs the outcome of one network route; a null error means done.
    static void logNetworkRoute(bool add, std::pair<QHostAddress, int> const& route, QString const& error);

    Tunnel const& tunnel;
    RouteList installed;
    unsigned int serverAddress = 0;
    unsigned int gatewayAddress = 0;
};
