// swapkeeper: the root tool an outside installer runs to hold the system-wide
// installation lock while its script runs ("--run SCRIPT ..."), or to put one
// staged plug-in bundle into place by an atomic swap ("FORMAT TRANSACTION"),
// with signature checks before and after, a journal and an undo.
//
// Every path is opened one component at a time from a pinned directory,
// never through a symbolic link, and every object the run relies on is
// compared by device and inode before and after each step that could race.
// It never deletes anything.

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace
{
// Build settings (installer/CMakeLists.txt); both paths are relative to "/".
constexpr const char* statePath = SWAPKEEPER_STATE_PATH;
constexpr const char* vst3Parent = SWAPKEEPER_VST3_PARENT;
constexpr const char* configuredVerifier = SWAPKEEPER_VERIFIER;

constexpr const char* gateName = "installation.gate";
constexpr const char* workPrefix = ".hlv-work";
constexpr const char* transactionSuffix = "/transaction";
constexpr int lockDescriptor = 9;

struct Destination
{
    const char* format;
    const char* parent;
    const char* bundle;
};

// AU and AAX bundles have no Linux destination.
constexpr Destination destinations[] = {
    { "VST3", vst3Parent, "Halvora HLV.vst3" },
};

volatile std::sig_atomic_t cancelled = 0;

// Every failure carries the error of the system call that failed, saved at
// that call, so that later calls (the rollback's included) cannot replace it.
// A refusal by one of the checks below carries 0: no call failed.
class Failure : public std::runtime_error
{
public:
    Failure (const char* message, int callError) : std::runtime_error (message), error (callError) {}

    int error;
};

// A check of the tool's own: a refusal, not a failed call.
void require (bool condition, const char* message)
{
    if (! condition)
        throw Failure (message, 0);
}

// The result of a system call that sets errno when it fails.
void requireCall (bool succeeded, const char* message)
{
    if (! succeeded)
    {
        const int error = errno;
        throw Failure (message, error);
    }
}

class FD
{
public:
    explicit FD (int descriptor) : fd (descriptor) { requireCall (fd >= 0, "Cannot open pinned directory"); }
    FD (FD&& other) noexcept : fd (other.fd) { other.fd = -1; }
    FD (const FD&) = delete;
    FD& operator= (const FD&) = delete;
    FD& operator= (FD&& other) noexcept
    {
        if (this != &other)
        {
            closeOwned();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~FD() { closeOwned(); }

    int get() const { return fd; }

private:
    void closeOwned()
    {
        if (fd >= 0)
            ::close (fd);
    }

    int fd;
};

#ifdef SWAPKEEPER_TEST_HOOKS
// The test build works inside a temporary tree, with a verifier and an
// injected fault chosen by the tests; the production build has none of this.
const char* rootDirectory()
{
    const char* root = std::getenv ("SWAPKEEPER_TEST_ROOT");
    return root != nullptr ? root : "";
}

const char* verifierCommand()
{
    const char* verifier = std::getenv ("SWAPKEEPER_TEST_VERIFIER");
    return verifier != nullptr ? verifier : configuredVerifier;
}

void injectFault (const char* label)
{
    const char* fault = std::getenv ("SWAPKEEPER_TEST_FAULT");
    if (fault != nullptr && std::strcmp (fault, label) == 0)
        std::raise (SIGTERM);
}

// Ends the run at the named point as a power cut or SIGKILL would.
void crashAt (const char* point)
{
    const char* crash = std::getenv ("SWAPKEEPER_TEST_CRASH");
    if (crash != nullptr && std::strcmp (crash, point) == 0)
        std::raise (SIGKILL);
}

// Inside the journal write, the point is named after the state being
// written, such as "journal-committed".
void crashWhileRecording (const char* state)
{
    const std::string point = std::string ("journal-") + std::string (state, std::strcspn (state, "\n"));
    crashAt (point.c_str());
}
#else
const char* rootDirectory() { return "/"; }
const char* verifierCommand() { return configuredVerifier; }
void injectFault (const char*) {}
void crashAt (const char*) {}
void crashWhileRecording (const char*) {}
#endif

FD pinRoot()
{
    return FD (::open (rootDirectory(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

struct stat info (int fd)
{
    struct stat st {};
    requireCall (::fstat (fd, &st) == 0, "Cannot stat directory");
    return st;
}

bool entry (int dirfd, const char* name, struct stat& out)
{
    if (::fstatat (dirfd, name, &out, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    requireCall (errno == ENOENT, "Cannot inspect destination");
    return false;
}

bool same (const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void privateDir (int fd)
{
    const struct stat st = info (fd);
    require (st.st_uid == 0 && (st.st_mode & 022) == 0, "Insecure private state");

    // Every Linux directory reports its three base entries; only entries
    // beyond them, or a default list, are an extended ACL.
    const int extended = ::acl_extended_fd (fd);
    if (extended < 0)
        requireCall (errno == ENOTSUP || errno == EOPNOTSUPP, "Cannot inspect private ACL");
    require (extended != 1, "Private state has an ACL");
}

FD walk (int start, const std::string& path, bool privateCheck, bool create)
{
    const int first = ::fcntl (start, F_DUPFD_CLOEXEC, 0);
    requireCall (first >= 0, "dup failed");
    FD current (first);

    std::string::size_type position = 0;
    while (position < path.size())
    {
        const auto slash = path.find ('/', position);
        const std::string name = path.substr (position, slash == std::string::npos ? std::string::npos : slash - position);
        require (! name.empty() && name != "." && name != "..", "Unsafe path");

        constexpr int flags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
        int next = ::openat (current.get(), name.c_str(), flags);
        if (next < 0 && errno == ENOENT && create)
        {
            const mode_t previous = ::umask (022);
            const int made = ::mkdirat (current.get(), name.c_str(), 0755);
            const int madeErrno = errno;
            ::umask (previous);
            errno = madeErrno;
            requireCall (made == 0 || errno == EEXIST, "mkdir failed");
            next = ::openat (current.get(), name.c_str(), flags);
        }
        requireCall (next >= 0, "Symlink or unavailable directory");

        current = FD (next);
        if (privateCheck)
            privateDir (current.get());

        position = slash == std::string::npos ? path.size() : slash + 1;
    }
    return current;
}

void persist (int fd)
{
    requireCall (::fsync (fd) == 0, "Cannot persist transaction state");
}

constexpr const char* unrecordable = "Cannot record transaction state";

// The journal's whole text, "" when there is none. Anything but a regular
// file with one link is refused before it is opened, so nothing is
// followed, blocked on or read through another name.
std::string recordedState (int transactionDir)
{
    struct stat existing {};
    if (::fstatat (transactionDir, "result", &existing, AT_SYMLINK_NOFOLLOW) != 0)
    {
        requireCall (errno == ENOENT, unrecordable);
        return {};
    }
    require (S_ISREG (existing.st_mode) && existing.st_nlink == 1, unrecordable);
    const int opened = ::openat (transactionDir, "result", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    requireCall (opened >= 0, unrecordable);
    FD journal (opened);
    require (same (info (journal.get()), existing), unrecordable);

    // Longer than every state, so a longer file equals none of them.
    char text[32];
    const ssize_t length = ::read (journal.get(), text, sizeof text);
    requireCall (length >= 0, unrecordable);
    return std::string (text, static_cast<size_t> (length));
}

// The state goes to a fresh file that one rename puts in place of "result",
// so a crash or a failed call leaves the previous state whole. A name left
// by a crashed run is skipped, never opened.
void result (int transactionDir, const char* state)
{
    constexpr int maxAttempts = 100;
    std::string name;
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt)
    {
        name = ".result-" + std::to_string (::getpid()) + "-" + std::to_string (attempt);
        created = ::openat (transactionDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        requireCall (created >= 0 || (errno == EEXIST && attempt + 1 < maxAttempts), unrecordable);
    }
    FD journal (created);
    // A set-group-ID folder would hand its group on; the journal is root's.
    requireCall (::fchown (journal.get(), 0, 0) == 0, unrecordable);

    const auto length = static_cast<ssize_t> (std::strlen (state));
    errno = 0; // a short write sets no error
    requireCall (::write (journal.get(), state, static_cast<size_t> (length)) == length, unrecordable);
    persist (journal.get());
    crashWhileRecording (state);

    requireCall (::renameat (transactionDir, name.c_str(), transactionDir, "result") == 0, unrecordable);
    persist (transactionDir);
}

void fault (const char* label)
{
    crashAt (label);
    injectFault (label);
    require (cancelled == 0, "Installation cancelled");
}

extern "C" void cancel (int)
{
    cancelled = 1;
}

void installCancelHandler()
{
    struct sigaction action {};
    action.sa_handler = cancel;
    sigemptyset (&action.sa_mask);
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction (signalNumber, &action, nullptr);
}

// The security of this check is the configured verifier's: it runs with a
// fixed argument vector and environment, in the folder holding the bundle.
void verify (int dirfd, const char* name)
{
    const char* verifier = verifierCommand();
    const pid_t child = ::fork();
    requireCall (child >= 0, "fork failed");
    if (child == 0)
    {
        if (::fchdir (dirfd) != 0)
            ::_exit (126);
        char* const arguments[] = { const_cast<char*> (verifier), const_cast<char*> ("--verify"), const_cast<char*> (name), nullptr };
        char* const environment[] = { const_cast<char*> ("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char*> ("LC_ALL=C"), nullptr };
        ::execve (verifier, arguments, environment);
        ::_exit (127);
    }

    int status = 0;
    while (::waitpid (child, &status, 0) < 0)
        requireCall (errno == EINTR, "wait failed");
    require (WIFEXITED (status) && WEXITSTATUS (status) == 0, "Bundle signature verification failed");
}

// A plug-in that every host loads must stay beyond the reach of other
// accounts: every entry is root's, not group- or other-writable, carries no
// file capabilities, and is a directory, a regular file with one link and
// without set-user-ID or set-group-ID, or a link that acceptedLink keeps.
// A host needs nothing else from a bundle.
constexpr const char* insecureBundle = "Insecure staged bundle";
constexpr const char* uninspectable = "Cannot inspect staged bundle";

bool safeEntry (const struct stat& st)
{
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
        return false;
    // A second name elsewhere hands the file to whoever owns that folder.
    return S_ISDIR (st.st_mode) || (S_ISREG (st.st_mode) && st.st_nlink == 1 && (st.st_mode & (S_ISUID | S_ISGID)) == 0);
}

// File capabilities grant what set-user-ID would, to any account that runs
// the file. `size` is what reading the attribute returned.
constexpr const char* capabilityAttribute = "security.capability";

void refuseCapabilities (ssize_t size)
{
    require (size < 0, insecureBundle);
    requireCall (errno == ENODATA || errno == ENOTSUP, uninspectable);
}

void refuseCapabilities (int folder)
{
    refuseCapabilities (::fgetxattr (folder, capabilityAttribute, nullptr, 0));
}

// glibc reads attributes relative to no directory descriptor, so the entry
// is named through this process's own descriptor of its folder.
void refuseCapabilities (int folder, const char* name)
{
    const std::string path = "/proc/self/fd/" + std::to_string (folder) + "/" + name;
    refuseCapabilities (::lgetxattr (path.c_str(), capabilityAttribute, nullptr, 0));
}

// A link is followed by every host that loads the bundle, so it is kept only
// when it is root's, relative, and leads, without leaving the bundle or
// passing through another link, to an entry that is safe itself. `folders`
// holds the open folders from the bundle down to the one holding the link.
void acceptedLink (const std::vector<int>& folders, const char* name, const struct stat& link)
{
    // A link's own mode bits mean nothing on Linux; its owner does.
    require (link.st_uid == 0 && link.st_size > 0 && link.st_size < PATH_MAX, insecureBundle);
    std::string target (static_cast<size_t> (link.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat (folders.back(), name, target.data(), target.size());
    requireCall (length >= 0, uninspectable);
    require (length == link.st_size && target[0] != '/', insecureBundle);
    target.resize (static_cast<size_t> (length));

    std::vector<int> trail = folders;
    std::vector<FD> opened;
    std::string::size_type position = 0;
    while (position != std::string::npos)
    {
        const auto slash = target.find ('/', position);
        const std::string part = target.substr (position, slash == std::string::npos ? std::string::npos : slash - position);
        position = slash == std::string::npos ? slash : slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            require (trail.size() > 1, insecureBundle);
            trail.pop_back();
            continue;
        }

        struct stat st {};
        requireCall (::fstatat (trail.back(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, insecureBundle);
        require (safeEntry (st), insecureBundle);
        if (! S_ISDIR (st.st_mode))
        {
            // A file ends the path; "file/" or "file/x" lead nowhere.
            require (position == std::string::npos, insecureBundle);
            return;
        }
        const int folder = ::openat (trail.back(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        requireCall (folder >= 0, insecureBundle);
        opened.emplace_back (folder);
        require (same (info (opened.back().get()), st), insecureBundle);
        trail.push_back (opened.back().get());
    }
}

void protectedTree (std::vector<int>& folders)
{
    const int dir = folders.back();
    require (safeEntry (info (dir)), insecureBundle);
    refuseCapabilities (dir);

    const int listing = ::openat (dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    requireCall (listing >= 0, uninspectable);
    std::unique_ptr<DIR, int (*) (DIR*)> entries (::fdopendir (listing), ::closedir);
    if (entries == nullptr)
    {
        const int error = errno;
        ::close (listing);
        throw Failure (uninspectable, error);
    }

    for (;;)
    {
        errno = 0;
        const dirent* item = ::readdir (entries.get());
        if (item == nullptr)
        {
            requireCall (errno == 0, uninspectable);
            return;
        }
        if (std::strcmp (item->d_name, ".") == 0 || std::strcmp (item->d_name, "..") == 0)
            continue;

        struct stat st {};
        requireCall (::fstatat (dir, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0, uninspectable);
        if (! S_ISDIR (st.st_mode))
            refuseCapabilities (dir, item->d_name);
        if (S_ISLNK (st.st_mode))
        {
            acceptedLink (folders, item->d_name, st);
            continue;
        }
        require (safeEntry (st), insecureBundle);
        if (S_ISDIR (st.st_mode))
        {
            const int sub = ::openat (dir, item->d_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            requireCall (sub >= 0, uninspectable);
            FD child (sub);
            folders.push_back (child.get());
            protectedTree (folders);
            folders.pop_back();
        }
    }
}

// Checks the bundle `name` inside `folder`, which must be the object saved
// as `expected`: the one that was (or will be) verified and swapped.
void checkBundle (int folder, const char* name, const struct stat& expected)
{
    const int opened = ::openat (folder, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    requireCall (opened >= 0, uninspectable);
    FD bundle (opened);
    require (same (info (bundle.get()), expected), insecureBundle);
    std::vector<int> folders { bundle.get() };
    protectedTree (folders);
}

// The inventory becomes the committed list in the private state folder: no
// other account may write it, now or through a second name.
void checkInventory (int transactionDir)
{
    struct stat inventory {};
    require (entry (transactionDir, "inventory", inventory) && S_ISREG (inventory.st_mode) && inventory.st_uid == 0
                 && (inventory.st_mode & 022) == 0 && inventory.st_nlink == 1,
             "Invalid staged inventory");
}

// The script runs as root with the caller's arguments: it and every folder
// above it must be beyond the reach of other accounts (a sticky folder such
// as /tmp keeps others from replacing a root-owned entry).
void checkTrustedScript (const char* script)
{
    constexpr const char* refused = "Untrusted installation script";
    const std::string path = script;
    require (! path.empty() && path[0] == '/', refused);

    const auto safeFolder = [] (const struct stat& st)
    { return S_ISDIR (st.st_mode) && st.st_uid == 0 && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0); };

    const int root = ::open ("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    requireCall (root >= 0, refused);
    FD current (root);
    require (safeFolder (info (current.get())), refused);

    std::string::size_type position = 1;
    for (;;)
    {
        const auto slash = path.find ('/', position);
        const std::string name = path.substr (position, slash == std::string::npos ? std::string::npos : slash - position);
        require (! name.empty() && name != "." && name != "..", refused);
        if (slash == std::string::npos)
        {
            struct stat st {};
            requireCall (::fstatat (current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, refused);
            require (S_ISREG (st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0, refused);
            return;
        }

        const int next = ::openat (current.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        requireCall (next >= 0, refused);
        current = FD (next);
        require (safeFolder (info (current.get())), refused);
        position = slash + 1;
    }
}

// Variables that make bash run other code before the script.
bool runsCodeFirst (const char* variable)
{
    for (const char* name : { "BASH_ENV=", "ENV=", "SHELLOPTS=", "BASHOPTS=", "BASH_FUNC_" })
        if (std::strncmp (variable, name, std::strlen (name)) == 0)
            return true;
    return false;
}

int lockAndRun (int argc, char** argv)
{
    require (::getuid() == 0 && ::geteuid() == 0, "Administrator privileges required");

    const FD root = pinRoot();
    const FD state = walk (root.get(), statePath, true, false);
    const FD gate (::openat (state.get(), gateName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    const struct stat gateInfo = info (gate.get());
    require (S_ISREG (gateInfo.st_mode) && gateInfo.st_uid == 0 && gateInfo.st_nlink == 1, "Invalid installation gate");
    requireCall (::flock (gate.get(), LOCK_EX | LOCK_NB) == 0, "Another HLV installation is running");
    requireCall (::dup2 (gate.get(), lockDescriptor) == lockDescriptor && ::fcntl (lockDescriptor, F_SETFD, 0) == 0,
                 "Cannot retain installation lock");

    const char* script = argv[2];
    checkTrustedScript (script);

    std::vector<char*> arguments { const_cast<char*> ("/bin/bash"), argv[2], const_cast<char*> ("--hlv-lock-held") };
    for (int i = 3; i < argc; ++i)
        arguments.push_back (argv[i]);
    arguments.push_back (nullptr);

    std::vector<char*> environment;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (! runsCodeFirst (*variable))
            environment.push_back (*variable);
    environment.push_back (nullptr);

    ::execve ("/bin/bash", arguments.data(), environment.data());
    requireCall (false, "Cannot start locked installer");
    return 1;
}

struct Transaction
{
    bool destinationExisted = false;
    bool swapped = false;
    bool committed = false;
    struct stat destination {};
    struct stat staged {};
};

int install (int argc, char** argv)
{
    require (argc == 3 && ::getuid() == 0 && ::geteuid() == 0, "Expected root: swapkeeper FORMAT TRANSACTION");
    ::umask (077);
    installCancelHandler();

    const std::string format = argv[1];
    const std::string transactionPath = argv[2];

    const Destination* destination = nullptr;
    for (const auto& candidate : destinations)
        if (format == candidate.format)
            destination = &candidate;
    require (destination != nullptr, "Unknown format");

    const std::string prefix = std::string ("/") + statePath + "/";
    require (transactionPath.compare (0, prefix.size(), prefix) == 0, "Transaction outside private state");
    const std::string work = transactionPath.substr (prefix.size());
    const auto slash = work.find ('/');
    require (work.compare (0, std::strlen (workPrefix), workPrefix) == 0 && slash != std::string::npos
                 && work.compare (slash, std::string::npos, transactionSuffix) == 0,
             "Unexpected transaction path");

    const FD root = pinRoot();
    const FD state = walk (root.get(), statePath, true, false);
    const FD transaction = walk (state.get(), work, true, false);
    const int tx = transaction.get();

    // A run that stopped before its end may have swapped already: only
    // whoever looks at the bundles can tell, so this one does not touch them.
    const std::string previousState = recordedState (tx);
    require (previousState != "preparing\n" && previousState != "recovery\n", "Interrupted transaction needs recovery");

    result (tx, "preparing\n");

    const FD parent = [&]
    {
        try
        {
            return walk (root.get(), destination->parent, false, true);
        }
        catch (...)
        {
            result (tx, "rolledback\n");
            throw;
        }
    }();
    const char* bundle = destination->bundle;
    Transaction run;
    const auto renameFlag = [&]() -> unsigned int { return run.destinationExisted ? RENAME_EXCHANGE : RENAME_NOREPLACE; };

    try
    {
        run.destinationExisted = entry (parent.get(), bundle, run.destination);
        require (! run.destinationExisted || S_ISDIR (run.destination.st_mode), "Destination is not a real directory");

        require (entry (tx, "new", run.staged) && S_ISDIR (run.staged.st_mode), "Missing staged bundle");
        checkBundle (tx, "new", run.staged);

        checkInventory (tx);

        require (info (parent.get()).st_dev == info (tx).st_dev, "Cross-volume installation unsupported");
        fault ("cross-device");

        verify (tx, "new");
        fault ("before-swap");

        struct stat now {};
        const bool existsNow = entry (parent.get(), bundle, now);
        require (existsNow == run.destinationExisted && (! existsNow || same (now, run.destination)),
                 "Destination changed before replacement");
        // The rename moves whatever "new" names now: it must be what was
        // checked and verified.
        require (entry (tx, "new", now) && same (now, run.staged), "Staged bundle changed before replacement");

        requireCall (::renameat2 (tx, "new", parent.get(), bundle, renameFlag()) == 0, "Atomic bundle replacement failed");
        run.swapped = true;

        fault ("after-swap");
        fault ("cancel-after-swap");

        require (entry (parent.get(), bundle, now) && same (now, run.staged), "Installed bundle changed");
        verify (parent.get(), bundle);

        const FD again = walk (root.get(), destination->parent, false, false);
        require (same (info (again.get()), info (parent.get())), "Destination parent moved");
        require (entry (parent.get(), bundle, now) && same (now, run.staged), "Installed bundle changed during verification");
        if (run.destinationExisted)
            require (entry (tx, "new", now) && same (now, run.destination), "Unexpected old bundle captured");

        // The verifier ran as root with both in reach: what is committed
        // must still be safe after it.
        checkBundle (parent.get(), bundle, run.staged);
        checkInventory (tx);

        fault ("before-commit");

        const std::string committedInventory = format + ".files";
        requireCall (::renameat (tx, "inventory", state.get(), committedInventory.c_str()) == 0, "Inventory commit failed");
        run.committed = true;

        // The renames reach the disk before the journal says so.
        persist (parent.get());
        persist (tx);
        persist (state.get());
        result (tx, "committed\n");
        return 0;
    }
    catch (...)
    {
        if (run.committed)
        {
            result (tx, "committed\n");
        }
        else if (! run.swapped)
        {
            result (tx, "rolledback\n");
        }
        else
        {
            struct stat now {};
            bool undoable = entry (parent.get(), bundle, now) && same (now, run.staged);
            if (undoable && run.destinationExisted)
                undoable = entry (tx, "new", now) && same (now, run.destination);

            if (undoable && ::renameat2 (parent.get(), bundle, tx, "new", renameFlag()) == 0)
            {
                persist (parent.get());
                persist (tx);
                result (tx, "rolledback\n");
            }
            else
            {
                result (tx, "recovery\n");
                std::fprintf (stderr, "HLV: recovery files retained in %s\n", transactionPath.c_str());
            }
        }
        throw;
    }
}

// Outside installers parse this line: its format never changes.
int report (const char* message, int error)
{
    std::fprintf (stderr, "HLV install: %s (%s)\n", message, std::strerror (error));
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    try
    {
        if (argc >= 3 && std::strcmp (argv[1], "--run") == 0)
            return lockAndRun (argc, argv);
        return install (argc, argv);
    }
    catch (const Failure& failure)
    {
        return report (failure.what(), failure.error);
    }
    catch (const std::exception& failure)
    {
        return report (failure.what(), errno);
    }
}
