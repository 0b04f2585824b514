/*
 * Builds two joined network namespaces, runs the test program again inside one of them and cleans
 * up afterwards. The outer process sweeps leftovers, creates the pair and forks a child that
 * executes the same binary through "ip netns exec"; an environment variable tells that second run
 * that it is already inside. Cleanup rests on the pid of the run, carried in names and in the
 * environment of started processes, by which a later run recognises what a dead one left. The ip
 * tool does the namespace work, except in socketInNamespace, which calls setns itself.
 */
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lab {

namespace {

// Its presence marks the second run; together the four variables carry the pair's names to
// NetnsPair::current.
constexpr char const* InsideVariable = "KAVRO_LAB_NETNS_AGENT";
constexpr char const* UtmVariable = "KAVRO_LAB_NETNS_UTM";
constexpr char const* AgentInterfaceVariable = "KAVRO_LAB_NETNS_AGENT_IF";
constexpr char const* UtmInterfaceVariable = "KAVRO_LAB_NETNS_UTM_IF";

constexpr char const* StandInStateFolder = "/var/lib/kavro";
// What the tray client listens on in its runtime folder for a second start to hand over to it.
constexpr char const* ClientHandOverSocket = "KavroPipeServer";
constexpr char const* WireguardSocketFolder = "/var/run/wireguard";

// Shared with the signal handler, hence the type; 0 means there is no child to kill.
volatile sig_atomic_t childPid = 0;

// Kills the child instead of ending this process: the waitpid in runInsideAgentNamespace then
// returns, and the cleanup after it still runs.
void forwardTermination(int)
{
    if (childPid > 0)
        ::kill(childPid, SIGKILL);
}

// Runs a command without a shell and waits for it; true on exit status 0.
bool command(std::vector<std::string> const& arguments, std::string* output = nullptr)
{
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC closes both pipe ends in the executed program; the copy dup2 makes on standard
    // output lacks the flag and stays open.
    if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (output != nullptr)
            ::dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string const& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's write end must be closed first, or read would never reach the end of the file.
    // Reading comes before waitpid, because a child with more output than the pipe holds would
    // otherwise block and never exit.
    if (output != nullptr) {
        ::close(pipeFds[1]);
        char buffer[4096];
        ssize_t length;
        while ((length = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(length));
        ::close(pipeFds[0]);
    }
    // A failed fork is handled only here, after the pipe has been closed; with no writer left the
    // read above ended at once.
    if (pid < 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait, which then has to start again to collect the child.
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stops whatever the test left running in a namespace of its own, by pid, then removes it.
void removeNamespace(std::string const& name)
{
    for (int signal : {SIGTERM, SIGKILL}) {
        std::string pids;
        command({"ip", "netns", "pids", name}, &pids);
        if (pids.empty())
            break;
        // One pid stands on each line: "12\n34\n" gives "12" and "34", after which start is 6, the
        // size of the text, and the loop ends.
        for (std::size_t start = 0, end; start < pids.size(); start = end + 1) {
            end = pids.find('\n', start);
            if (end == std::string::npos)
                end = pids.size();
            // atoi gives 0 for text that is no number, and kill with pid 0 would signal this
            // process's own group.
            if (int const pid = std::atoi(pids.substr(start, end - start).c_str()); pid > 0)
                ::kill(pid, signal);
        }
        // Each signal's round ends once they have all ended; what outlasts SIGTERM gets SIGKILL.
        waitUntil([&name] {
            std::string left;
            command({"ip", "netns", "pids", name}, &left);
            return left.empty();
        }, 2000);
    }
    command({"ip", "netns", "del", name});
}

// The pid a lab's or test's namespace, folder or peer socket name carries ("kavro-agent-PID",
// "kavro-utm-PID", "kavro-lab-agent-PID", "kavro-lab-utm-PID", "kavro-lab-PID-XXXXXX",
// "kavro-lab.PID.XXXXXX", "klwPID.sock", "kvwPID.sock"); 0 for any other name.
pid_t ownerOf(std::string const& name)
{
    static std::regex const namespaceName("^kavro-(lab-)?(agent|utm)-([0-9]+)$");
    static std::regex const folderName("^kavro-lab[.-]([0-9]+)[.-]");
    static std::regex const peerSocketName("^k[lv]w([0-9]+)\\.sock$");
    std::smatch match;
    if (std::regex_match(name, match, namespaceName))
        return static_cast<pid_t>(std::atol(match[3].str().c_str()));
    // The folder pattern is searched, not matched in full, because a random suffix follows the
    // pid: "kavro-lab-4711-Ab3xYz" gives 4711.
    if (std::regex_search(name, match, folderName) || std::regex_match(name, match, peerSocketName))
        return static_cast<pid_t>(std::atol(match[1].str().c_str()));
    return 0;
}

// Signal 0 only probes for the process. A refusal for lack of rights means that it exists, so
// ESRCH alone counts as gone; a name without a pid never does.
bool ownerGone(std::string const& name)
{
    pid_t const owner = ownerOf(name);
    return owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH;
}

// A process's state letter and parent from /proc/PID/stat; false when it is gone.
bool readStat(pid_t pid, char* state, pid_t* parent)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
    std::size_t const end = line.rfind(')');
    int parentPid = 0;
    // For "42 (a) b) S 7 1" the last parenthesis leads to state S and parent 7. If the process has
    // vanished, the line is empty and the outputs stay as they were.
    if (end == std::string::npos || std::sscanf(line.c_str() + end + 1, " %c %d", state, &parentPid) != 2)
        return false;
    *parent = static_cast<pid_t>(parentPid);
    return true;
}

// The pids of this process and its ancestors, which a sweep never stops.
std::set<pid_t> selfAndAncestors()
{
    std::set<pid_t> chain;
    char state = 0;
    // readStat writes the parent into the loop's own pid, so each pass moves one step up. The walk
    // ends below pid 2, at a pid already seen or at one whose stat cannot be read.
    for (pid_t pid = ::getpid(); pid > 1 && chain.insert(pid).second;) {
        if (!readStat(pid, &state, &pid))
            break;
    }
    return chain;
}

// One find of markedProcesses; owner stays 0 until the mark turns up, and such processes are not
// returned.
struct MarkedProcess {
    pid_t pid = 0;
    pid_t owner = 0;
    std::string runtimeFolder; // its XDG_RUNTIME_DIR
};

// Processes whose environment carries OwnerVariable, other than this one and its ancestors.
std::vector<MarkedProcess> markedProcesses()
{
    std::string const mark = std::string(OwnerVariable) + "=";
    std::string const runtime = "XDG_RUNTIME_DIR=";
    std::set<pid_t> const spared = selfAndAncestors();
    std::vector<MarkedProcess> found;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string const name = entry.path().filename().string();
        // Process folders have names of digits only; entries such as "self" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        MarkedProcess process;
        process.pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (spared.count(process.pid) != 0)
            continue;
        std::ifstream variables(entry.path() / "environ", std::ios::binary);
        // Entries in environ end with a null byte, not a newline. The file shows the environment a
        // program was started with, so setting the mark later with setenv does not show up here
        // for the process itself. An unreadable file yields no variables and leaves owner at 0.
        for (std::string variable; std::getline(variables, variable, '\0');) {
            if (variable.rfind(mark, 0) == 0)
                process.owner = static_cast<pid_t>(std::atol(variable.c_str() + mark.size()));
            else if (variable.rfind(runtime, 0) == 0)
                process.runtimeFolder = variable.substr(runtime.size());
        }
        if (process.owner > 0)
            found.push_back(process);
    }
    return found;
}

bool running(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    // A zombie has ended; its parent only has not collected it yet.
    return ::kill(pid, 0) == 0 && readStat(pid, &state, &parent) && state != 'Z';
}

// The pids may have ended since they were listed, so each is probed again right before its signal;
// a round that finds none running ends the work.
void stopProcesses(std::vector<pid_t> const& pids)
{
    for (int signal : {SIGTERM, SIGKILL}) {
        bool anyLeft = false;
        for (pid_t pid : pids) {
            if (running(pid)) {
                ::kill(pid, signal);
                anyLeft = true;
            }
        }
        if (!anyLeft)
            return;
        // At most 20 waits of 50 ms, so about one second a round, cut short once none of them
        // runs.
        for (int wait = 0; wait < 20 && std::any_of(pids.begin(), pids.end(), running); ++wait)
            ::usleep(50'000);
    }
}

// Whether a program listens on the Unix socket.
bool answers(std::string const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A socket file outlives its listener, so its presence proves nothing; connecting fails when
    // nobody listens.
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

bool createNetnsPair(NetnsPair const& pair)
{
    std::string const agent = pair.agent.toStdString();
    std::string const utm = pair.utm.toStdString();
    std::string const agentIf = pair.agentInterface.toStdString();
    std::string const utmIf = pair.utmInterface.toStdString();
    std::string const agentAddress = std::string(NetnsPair::AgentAddress) + "/24";
    std::string const utmAddress = std::string(NetnsPair::UtmAddress) + "/24";

    std::filesystem::create_directories("/etc/netns/" + agent);
    std::ofstream("/etc/netns/" + agent + "/resolv.conf") << "nameserver " << NetnsPair::UtmAddress << "\n";

    // The chain stops at the first failing step, and its order matters: the veth needs both
    // namespaces, and the default route needs the agent's interface up with its address, or the
    // gateway would be unreachable. The caller clears a half-made pair with removeNetnsPair.
    return command({"ip", "netns", "add", agent}) && command({"ip", "netns", "add", utm}) &&
        command({"ip", "-n", agent, "link", "set", "lo", "up"}) && command({"ip", "-n", utm, "link", "set", "lo", "up"}) &&
        command({"ip", "link", "add", agentIf, "netns", agent, "type", "veth", "peer", "name", utmIf, "netns", utm}) &&
        command({"ip", "-n", agent, "addr", "add", agentAddress, "dev", agentIf}) &&
        command({"ip", "-n", utm, "addr", "add", utmAddress, "dev", utmIf}) &&
        command({"ip", "-n", agent, "link", "set", agentIf, "up"}) &&
        command({"ip", "-n", utm, "link", "set", utmIf, "up"}) &&
        command({"ip", "-n", agent, "route", "add", "default", "via", NetnsPair::UtmAddress});
}

void removeNetnsPair(NetnsPair const& pair)
{
    removeNamespace(pair.agent.toStdString());
    removeNamespace(pair.utm.toStdString());
    std::error_code ignored;
    std::filesystem::remove_all("/etc/netns/" + pair.agent.toStdString(), ignored);
}

// A mark inherited from an outer run is overwritten, so new children count as this run's.
void markChildrenAsOurs()
{
    ::setenv(OwnerVariable, std::to_string(::getpid()).c_str(), 1);
}

void stopProcessesStartedBy(pid_t owner)
{
    std::vector<pid_t> pids;
    for (MarkedProcess const& process : markedProcesses()) {
        if (process.owner == owner)
            pids.push_back(process.pid);
    }
    stopProcesses(pids);
}

NetnsPair NetnsPair::current()
{
    NetnsPair pair;
    pair.agent = qEnvironmentVariable(InsideVariable);
    pair.utm = qEnvironmentVariable(UtmVariable);
    pair.agentInterface = qEnvironmentVariable(AgentInterfaceVariable);
    pair.utmInterface = qEnvironmentVariable(UtmInterfaceVariable);
    return pair;
}

int runInsideAgentNamespace(int argc, char** argv, std::function<int(int, char**)> const& testMain)
{
    if (std::getenv(InsideVariable) != nullptr) {
        // The platform stand-ins keep host-wide state there; each run gets its own, seen only in
        // its private mount namespace.
        std::filesystem::create_directories(StandInStateFolder);
        // A failed mount ends the run here, before a test can write to the host's shared folder.
        if (::mount("tmpfs", StandInStateFolder, "tmpfs", 0, "mode=0755") != 0) {
            std::perror("mount of a private stand-in state folder");
            return 1;
        }
        return testRunExitCode(testMain(argc, argv));
    }
    if (::geteuid() != 0)
        return testRunExitCode(testMain(argc, argv)); // unable to build namespaces: the tests skip

    sweepLeftoversOfKilledRuns();
    // Must come before the fork below: the child inherits the mark and passes it to what it
    // starts.
    markChildrenAsOurs();
    std::string const pid = std::to_string(::getpid());
    NetnsPair pair;
    pair.agent = QString::fromStdString("kavro-agent-" + pid);
    pair.utm = QString::fromStdString("kavro-utm-" + pid);
    // Linux allows 15 characters in an interface name, so the prefix is short: "kva4194304" takes
    // 10.
    pair.agentInterface = QString::fromStdString("kva" + pid);
    pair.utmInterface = QString::fromStdString("kvu" + pid);

    std::string folderTemplate = "/tmp/kavro-lab-" + pid + "-XXXXXX";
    // mkdtemp fills in the X's in place and returns a pointer into folderTemplate, which therefore
    // has to live until the folder is removed.
    char const* folder = ::mkdtemp(folderTemplate.data());
    // Remains 1 when the setup fails, so that the run does not pass as a success.
    int status = 1;
    if (folder == nullptr) {
        std::perror("mkdtemp");
    } else if (!createNetnsPair(pair)) {
        std::fprintf(stderr, "Unable to set up the network namespaces\n");
    } else {
        // Resolved before the exec, because /proc/self would afterwards mean the ip process.
        std::string const self = std::filesystem::read_symlink("/proc/self/exe");
        // The empty flags leave out SA_RESTART, so a signal makes waitpid return with EINTR and
        // its loop waits again for the killed child. The exec resets these handlers to the default
        // in the test program.
        struct sigaction forward{};
        forward.sa_handler = forwardTermination;
        ::sigaction(SIGTERM, &forward, nullptr);
        ::sigaction(SIGINT, &forward, nullptr);

        pid_t const child = ::fork();
        if (child == 0) {
            ::setenv(InsideVariable, pair.agent.toUtf8().constData(), 1);
            ::setenv(UtmVariable, pair.utm.toUtf8().constData(), 1);
            ::setenv(AgentInterfaceVariable, pair.agentInterface.toUtf8().constData(), 1);
            ::setenv(UtmInterfaceVariable, pair.utmInterface.toUtf8().constData(), 1);
            // These lie in the run's temporary folder and are removed with it.
            for (char const* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"}) {
                std::string const path = std::string(folder) + "/" + variable;
                std::filesystem::create_directories(path);
                ::setenv(variable, path.c_str(), 1);
            }
            std::string const agentName = pair.agent.toStdString();
            // ip replaces itself with the test program, so the forked pid stays valid for the
            // signal handler. The list holds bare pointers; agentName and self must live until the
            // exec.
            std::vector<char*> arguments{const_cast<char*>("ip"), const_cast<char*>("netns"), const_cast<char*>("exec"),
                                         const_cast<char*>(agentName.c_str()), const_cast<char*>(self.c_str())};
            // Starts at 1 because self already stands in for argv[0].
            for (int i = 1; i < argc; ++i)
                arguments.push_back(argv[i]);
            arguments.push_back(nullptr);
            ::execvp("ip", arguments.data());
            ::_exit(127);
        }
        childPid = child;
        int waitStatus = 0;
        while (::waitpid(child, &waitStatus, 0) == -1 && errno == EINTR) {
        }
        // Cleared once the child is collected: its pid may be given to another process, which a
        // late signal must not kill.
        childPid = 0;
        // A child ended by a signal has no exit status and counts as 1.
        status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1;
    }

    // All branches above lead here, including a failed mkdtemp and a pair made only in part.
    removeNetnsPair(pair);
    std::error_code ignored;
    if (folder != nullptr)
        std::filesystem::remove_all(folder, ignored);
    return status;
}

void sweepLeftoversOfKilledRuns()
{
    // Processes first: those in a namespace would keep it alive, and a client whose runtime
    // folder is the user's own leaves its hand-over socket there when it is killed.
    std::vector<pid_t> orphans;
    std::set<std::string> runtimeFolders;
    for (MarkedProcess const& process : markedProcesses()) {
        if (::kill(process.owner, 0) != 0 && errno == ESRCH) {
            orphans.push_back(process.pid);
            // Noted now, since the environment can no longer be read once the process has ended;
            // the set keeps a folder shared by several processes once.
            if (!process.runtimeFolder.empty())
                runtimeFolders.insert(process.runtimeFolder);
        }
    }
    stopProcesses(orphans);
    for (std::string const& folder : runtimeFolders) {
        std::string const socket = folder + "/" + ClientHandOverSocket;
        std::error_code ignored;
        // A live client may be using the same folder, so the socket goes only when nobody answers
        // on it.
        if (std::filesystem::is_socket(socket, ignored) && !answers(socket))
            std::filesystem::remove(socket, ignored);
    }

    std::string namespaces;
    command({"ip", "netns", "list"}, &namespaces);
    for (std::size_t start = 0, end; start < namespaces.size(); start = end + 1) {
        end = namespaces.find('\n', start);
        if (end == std::string::npos)
            end = namespaces.size();
        std::string const line = namespaces.substr(start, end - start);
        // ip may print an id after the name, as in "kavro-utm-4711 (id: 0)". Without a space find
        // returns npos, and substr keeps the whole line.
        std::string const name = line.substr(0, line.find(' '));
        if (ownerGone(name))
            removeNamespace(name);
    }
    // With an error code, a folder that does not exist gives an empty loop instead of an
    // exception.
    std::error_code ignored;
    for (char const* parent : {"/etc/netns", "/tmp"}) {
        for (auto const& entry : std::filesystem::directory_iterator(parent, ignored)) {
            std::string const name = entry.path().filename().string();
            // Other programs keep entries here too, so prefix, file type and a dead owner's pid
            // must all fit before anything is deleted.
            if (name.rfind("kavro-", 0) == 0 && entry.is_directory(ignored) && ownerGone(name))
                std::filesystem::remove_all(entry.path(), ignored);
        }
    }
    // A peer killed outright leaves its control socket (the lab's and the tests' peers).
    for (auto const& entry : std::filesystem::directory_iterator(WireguardSocketFolder, ignored)) {
        if (entry.is_socket(ignored) && ownerGone(entry.path().filename().string()))
            std::filesystem::remove(entry.path(), ignored);
    }
}

int socketInNamespace(QString const& netns, int type)
{
    // Still -1 at the end if the open, setns or socket call fails.
    int result = -1;
    std::string const path = "/run/netns/" + netns.toStdString();
    // setns changes only the calling thread, so a short-lived thread creates the socket there.
    std::thread creator([&] {
        int const nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (::setns(nsFd, CLONE_NEWNET) == 0)
            result = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::close(nsFd);
    });
    // The thread captures locals by reference, so it has to end before result is read and the
    // function returns.
    creator.join();
    return result;
}

QString commandOutput(QString const& program, QStringList const& arguments)
{
    QByteArray output;
    // The result is dropped on purpose: after a failure or time-out the output still holds what
    // there was to read.
    run(program, arguments, &output);
    return QString::fromUtf8(output);
}

bool run(QString const& program, QStringList const& arguments, QByteArray* output, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started, so both cases share this branch.
    if (!process.waitForFinished(scaledMs(timeoutMs))) {
        process.kill();
        // A short wait after the kill lets QProcess collect the process before its remaining
        // output is read.
        process.waitForFinished(scaledMs(1000));
        if (output != nullptr)
            *output = process.readAll() + "\n(timed out or failed to start)";
        return false;
    }
    if (output != nullptr)
        *output = process.readAll();
    // The exit code means nothing after a crash, so the exit status is checked first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace lab
