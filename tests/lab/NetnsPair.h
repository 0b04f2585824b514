#pragma once

#include <QString>

#include <functional>

#include <sys/types.h>

namespace lab {

// Two network namespaces joined by a veth pair: the agent side (AgentAddress/24, default route via
// the UTM side) and the UTM side (UtmAddress/24). Names carry the pid, so runs may overlap.
struct NetnsPair {
    static constexpr char const* AgentAddress = "192.0.2.2";
    static constexpr char const* UtmAddress = "192.0.2.1";

    QString agent;          // namespace the test program runs in
    QString utm;            // namespace of the UTM's peers
    QString agentInterface; // the agent's veth end: its only network service
    QString utmInterface;

    // The pair this process runs inside (set by runInsideAgentNamespace); empty names outside.
    static NetnsPair current();
};

// Makes the pair: both namespaces, the veth between them with its addresses, the agent's default
// route, and /etc/netns/AGENT/resolv.conf ("nameserver <UtmAddress>"); false when a step fails.
bool createNetnsPair(NetnsPair const& pair);

// Stops every process left in the pair's namespaces (by pid, politely first), removes the
// namespaces and the agent's /etc/netns folder. Safe on a pair that was made only in part.
void removeNetnsPair(NetnsPair const& pair);

// Set in the environment of every process a lab or a test run starts, to the pid of that run: it
// finds what a killed run left running outside its namespaces (a lab's client and session bus).
inline constexpr char OwnerVariable[] = "KAVRO_LAB_OWNER";

// Marks whatever this process starts from now on as started by this run (sets OwnerVariable).
void markChildrenAsOurs();

// Stops (SIGTERM, then SIGKILL) every process marked as started by the run `owner`, other than
// this process and its ancestors.
void stopProcessesStartedBy(pid_t owner);

// Runs testMain inside the agent namespace of a fresh pair: this process creates the namespaces,
// starts itself again through "ip netns exec" (a private mount namespace in which
// /etc/netns/AGENT/resolv.conf, holding "nameserver <UtmAddress>", stands over /etc/resolv.conf
// and an empty tmpfs over the stand-in tools' state folder /var/lib/kavro,
// and with XDG folders of its own), and after the child ends - however it ends - stops every
// process left in the two namespaces and removes them. Returns the child's exit status.
int runInsideAgentNamespace(int argc, char** argv, std::function<int(int, char**)> const& testMain);

// A run killed outright (ctest's time-out sends SIGKILL) removes nothing. Names of the labs' and
// tests' namespaces, /etc/netns folders and /tmp folders carry the pid of the run that made them
// (NetnsPair's, the lab's), as do their WireGuard peers' control sockets and OwnerVariable of the
// processes they started: this removes those whose run is gone, stopping what still runs in such
// a namespace or carries such a mark, and a client hand-over socket such a process left
// unanswered in its runtime folder.
// runInsideAgentNamespace and the lab (tests/lab_run) call it before they make anything.
void sweepLeftoversOfKilledRuns();

// A socket of the given type created in the named namespace; it keeps that namespace wherever
// it is used. -1 on failure.
int socketInNamespace(QString const& netns, int type);

// Runs a program, waits at most timeoutMs; true when it exited with 0. Output goes to *output.
bool run(QString const& program, QStringList const& arguments, QByteArray* output = nullptr, int timeoutMs = 10000);

// What run prints (standard output and error), whatever its exit status.
QString commandOutput(QString const& program, QStringList const& arguments);

} // namespace lab
