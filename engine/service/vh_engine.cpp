/*
 * Drives the recovery engine for its user interface: lists disks, scans them, browses what the
 * scans found, and recovers, previews and saves it. Short calls run on the caller's thread between
 * beginCommand and endCommand; long ones are packed by doAsyncCommand into queue_, and a single
 * command thread runs the matching async handler, which sets the engine state and reports through
 * callbacks_. The mutex guards what both sides touch: the disk snapshot, the added paths, the
 * running recovery's device and the last failure. Device notifications do no reload themselves but
 * wake a worker that queues one. An engine is built by create, which runs setup and init before
 * the thread starts; shutdown drains and joins that thread before it takes the log, helper and
 * workspace away.
 */
#include "engine/service/vh_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <boost/any.hpp>

#include "lumiret_version.h"
#include "engine/media/disk_image.h"
#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_stream.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/far.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/privhelper.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/strings_table.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_engine.h"
#include "engine/scan/search.h"
#include "engine/service/disk_imager.h"
#include "engine/service/device_commands.h"
#include "engine/service/failure_text.h"
#include "os/trusted_install.h"
#include "utility/fs.h"
#include "utility/machine_identifier.h"
#include "utility/number_formatter.h"
#include "utility/path.h"
#include "utility/process.h"
#include "utility/property_list.h"
#include "utility/text.h"
#include "utility/version.h"

namespace VH {

namespace {

const char* const kDeviceAdded = "kDeviceListDeviceAddedEvent";
const char* const kDeviceRemoved = "kDeviceListDeviceRemovedEvent";
const char* const kDeviceChanged = "kDeviceListDeviceChangedEvent";
const char* const kScansChanged = "scans_changed";
const char* const kLogName = "ScanEngineLog.txt";
// The lowest installer version left alone by upgradeStatus: an installed "1.0.1" stays, a "1.0.0"
// is sent through the upgrade helper.
const char* const kOldestInstallerVersion = "1.0.1";
// read_answer reads into a buffer one byte longer than this, so a file of 65 bytes or more shows
// itself by a count of 65, while one of exactly 64 is still accepted.
constexpr size_t kAnswerFileMax = 64;

// Guards g_places, which belongs to the process and not to one engine.
std::mutex g_placesMutex;
VHEngine::Places g_places;

// Hands out a copy, so no caller holds the lock while it works, and one operation sees the same
// places from start to end even if they are replaced meanwhile.
VHEngine::Places places()
{
    std::lock_guard<std::mutex> lock(g_placesMutex);
    return g_places;
}

// Cuts at the last slash: "/opt/app/bin/tool" gives "/opt/app/bin". A path without a slash, and
// one whose only slash is the first character, both give the empty text.
std::string executable_folder()
{
    std::string exe = orvane::executable_path();
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// A text for the log: never null.
const char* text_or_empty(const char* text)
{
    return text ? text : "";
}

// The device a recovery reads, as device events name it: the medium's
// block device. An image file (or another plain file) has none, so no
// device event ever matches it; neither does a medium read back from an
// archive.
std::string recovery_device_path(const Media* md)
{
    if (!md || media_source(md) == MediaSource::ImageFile || media_source(md) == MediaSource::Archived)
        return {};
    const char* path = media_path(md);
    struct stat st;
    // The path goes back as the medium holds it, not resolved or normalised, because deviceRemoved
    // compares it byte for byte with the path in the removal event.
    if (!path || !*path || ov_stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    return path;
}

// The engine error list as text, or the empty text.
std::string error_text()
{
    // The list text is ours to free once it is copied; free also takes the null that stands for no
    // list.
    char* list = error_list_string();
    std::string out = list ? list : "";
    free(list);
    return out;
}

// A text from a path the engine made; bytes that are not UTF-8 give the
// empty text rather than an exception on the engine thread.
orvane::u8string u8_or_empty(const char* text)
{
    try {
        return orvane::u8string(text_or_empty(text));
    } catch (...) {
        return orvane::u8string();
    }
}

// The "CFBundleVersion" text of the first property list embedded in the
// bytes (an XML header through the end of the list); empty when none.
std::string embedded_bundle_version(const std::string& bytes)
{
    // Walks the bytes from one XML header to the next. A list that is no dictionary, or whose
    // version is not a text, is passed over, so the answer may come from a later list than the
    // first.
    static const std::string head = "<?xml ";
    static const std::string tail = "</plist>";
    for (size_t at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at)) {
        // Without a closing tag behind this header there is none behind a later one either, so the
        // search can stop here.
        size_t end = bytes.find(tail, at);
        if (end == std::string::npos)
            break;
        // The slice must include the closing tag: with a header at 100 and the tag at 400, end
        // becomes 408 and 308 bytes are parsed.
        end += tail.size();
        orvane::PropertyList list = orvane::PropertyList::parse(bytes.data() + at, end - at);
        if (list.isDictionary()) {
            orvane::PropertyList version = list["CFBundleVersion"];
            // The pointer form of any_cast gives null for a value of another type instead of
            // throwing; the shared pointer it finds can itself be empty, so both are tested.
            if (auto* text = boost::any_cast<std::shared_ptr<orvane::u8string>>(&version.value()); text && *text)
                return (*text)->str();
        }
        at = end;
    }
    return {};
}

// A file that can't be opened gives the empty text, as an empty file does; a read error ends the
// loop with the bytes gathered so far. upgradeStatus needs no finer answer, since it only looks
// for a version in them.
std::string read_whole_file(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Copies a program with its permission bits into a new file. 0 or errno.
int copy_program(const std::string& from, const std::string& to)
{
    // Copies in blocks of 64 KiB and stops at the first error, whose errno becomes the result.
    // Both descriptors are closed on each way out.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The result has to be nonzero here: when fstat succeeds on something that is not a
        // regular file, errno may be 0, and EINVAL takes its place.
        int e = errno ? errno : EINVAL;
        ::close(in);
        return e;
    }
    // O_EXCL makes an existing name fail with EEXIST, so nothing is overwritten and no link in
    // that place is followed.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int result = 0;
    char buffer[65536];
    for (ssize_t n; result == 0 && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            result = errno;
            break;
        }
        // A write may take fewer bytes than it was offered: if 40000 of 65536 are taken, the next
        // turn offers the other 25536. The break below leaves only this inner loop; the nonzero
        // result then ends the outer one.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                result = errno;
                break;
            }
            done += w;
        }
    }
    // The mode given to open is reduced by the process's umask: 0755 under a umask of 077 would
    // arrive as 0700. Setting it again on the open file gives the copy the source's exact bits.
    if (result == 0 && ::fchmod(out, st.st_mode & 07777) != 0)
        result = errno;
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(out) != 0 && result == 0)
        result = errno;
    return result;
}

// The upgrade helper's answer: the number in the file, which is then
// removed. The file is opened without following a link and must be a
// regular file of at most 64 bytes holding one decimal integer; anything
// else is no answer.
bool read_answer(const std::string& path, long* answer)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    std::string text;
    // The check is made on the opened descriptor and not on the path, so it speaks of the very
    // file that is read below.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        char buffer[kAnswerFileMax + 1];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An over-long, empty or unreadable file leaves the text empty, which the parsing below
        // turns into no answer.
        if (n > 0 && static_cast<size_t>(n) <= kAnswerFileMax)
            text.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Something that is not a regular file stays where it is. A regular one is removed before its
    // text is judged, so that even a malformed answer can't be taken for the answer of a later
    // run.
    if (!regular)
        return false;
    ::unlink(path.c_str());
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r')
        ++start;
    if (*start == 0)
        return false;
    char* end = nullptr;
    // strtol reports a number out of range only through errno, and leaves errno untouched on
    // success, so it must be cleared first. An end still at the start means no digit was found.
    errno = 0;
    long value = std::strtol(start, &end, 10);
    if (errno != 0 || end == start)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        ++end;
    // Only white space may follow the number: "-128\n" is accepted, "12x" is not.
    if (*end != 0)
        return false;
    *answer = value;
    return true;
}

// The text and the name of a property path: the name after the last "/".
void split_property_path(const std::string& path, std::string& node, std::string& name)
{
    node = path;
    orvane::path_remove_last_component_std(node);
    name = orvane::path_last_component_std(path);
}

// The array must hold NodeInfo elements; null gives an empty vector. Callers free the array right
// after this call, so a Node must not keep a pointer into it.
std::vector<std::shared_ptr<Node>> nodes_of(const DArray* array)
{
    std::vector<std::shared_ptr<Node>> out;
    for (int32_t i = 0; array && i < array->count; ++i)
        out.push_back(std::make_shared<Node>(static_cast<const NodeInfo*>(darray_at(array, i))));
    return out;
}

}  // namespace

// Takes effect at different times: the constructor reads the volume sources once for the disks
// manager, so these must be set before the engine is made, while the helper, upgrade and workspace
// code asks for the places anew at each use.
void VHEngine::setPlacesForTests(const Places& p)
{
    std::lock_guard<std::mutex> lock(g_placesMutex);
    g_places = p;
}

// ---- creation -----------------------------------------------------------------

VHEngine::VHEngine()
    : disksManager_(std::make_unique<DisksManager>(places().volumes)),
      debounce_(std::make_unique<orvane::SignalWorker>())
{
    // The worker only queues a reload command. The reload itself runs on the command thread, so it
    // never overlaps a scan or a recovery running there.
    debounce_->setTask(1500, [this] { reloadMedia(); }, false);
}

// Must not run on the command thread, because shutdown joins it. A callback made from a handler
// must therefore not drop the last reference to the engine.
VHEngine::~VHEngine()
{
    shutdown();
    // The worker's task queues into this engine: it goes first.
    debounce_.reset();
    // observing_ becomes true only when init has registered its observers, so an engine whose init
    // failed earlier has none to remove. A notification hands the bare engine pointer to its
    // handler, so none may stay registered beyond this point.
    if (observing_) {
        notification_remove_observer(kDeviceAdded, onDeviceAdded, this);
        notification_remove_observer(kDeviceChanged, onDeviceAdded, this);
        notification_remove_observer(kDeviceRemoved, onDeviceRemoved, this);
        notification_remove_observer(kScansChanged, onScansChanged, this);
    }
    disksManager_.reset();
    if (workspace_)
        tf_free(&workspace_);
}

// When setup fails, the shared pointer goes out of scope and the destructor runs over a half-made
// engine. That is why shutdown and the destructor test thread_, workspace_ and observing_ before
// using what they stand for.
std::shared_ptr<Engine> VHEngine::create(const EngineParams& params, orvane::u8string& error)
{
    std::shared_ptr<VHEngine> engine(new VHEngine, [](VHEngine* e) { delete e; });
    if (!engine->setup(params, error))
        return {};
    return engine;
}

// The pointer registered with this filter has to be an EngineCallbacks pointer: it travels as
// void*, and the cast back checks nothing.
bool VHEngine::filterDisk(const Disk& disk, void* callbacks)
{
    return static_cast<EngineCallbacks*>(callbacks)->shouldHideDisk(disk);
}

bool VHEngine::setup(const EngineParams& params, orvane::u8string& error)
{
    // The helper's two names are required only when the helper is used. Nothing of the engine has
    // been changed yet when this refuses, and the caller gets the system's text for EINVAL.
    if (!params.callbacks || params.appName.empty() || params.homeDirectory.empty() ||
        (params.useHelper && (params.helperName.empty() || params.installerLabel.empty()))) {
        char text[256] = {0};
        ov_strerror_r(EINVAL, text, sizeof text);
        error = orvane::u8string(text);
        return false;
    }
    appName_ = params.appName;
    homeDirectory_ = params.homeDirectory;
    strings_ = params.strings;
    callbacks_ = params.callbacks;
    useHelper_ = params.useHelper;
    useSystemDisks_ = params.useSystemDisks;
    skipStrings_ = params.skipStrings;
    helperName_ = params.helperName;
    installerLabel_ = params.installerLabel;
    workspaceRoot_ = params.workspaceRoot;

    // The filters go in before init and before the command thread starts, so the first reload
    // already asks the callbacks which disks to hide.
    disksManager_->setOpenFilter(filterDisk, callbacks_);
    disksManager_->setListFilter(filterDisk, callbacks_);

    if (!init(error)) {
        log_info("Engine init failed: %s", error.c_str());
        return false;
    }
    try {
        // The thread starts last, so handlers find the log, the workspace and the loaded scans
        // ready. If init fails there is no thread, and shutdown sees that from joinable and queues
        // no quit command.
        thread_ = std::thread([this] { runCommandLoop(queue_, *this, [this] { frames_.handled(); }); });
    } catch (const std::system_error& e) {
        // This failure leaves setup as an exception and not as false with a text in error, so a
        // caller of create has to expect both.
        throw std::system_error(e.code(), "thread constructor failed");
    }
    engine_state_set(0);
    return true;
}

// Builds the engine's surroundings in order of need: folders, preferences, log, helper, workspace,
// texts, scan engine, observers and last the stored scans. A step that fails leaves its reason in
// error and returns false; the destructor then undoes what the steps before it made.
bool VHEngine::init(orvane::u8string& error)
{
    supportFolder_ = orvane::path_join(orvane::user_application_support_directory(), appName_);
    const orvane::u8string base = workspaceRoot_.empty() ? supportFolder_ : workspaceRoot_;

    // The application's name loses its spaces and gains a suffix: "My App" gives the folder name
    // "MyAppWorkspace". setWorkspace later appends this same name to whatever parent folder it
    // settles on.
    workspaceName_ = appName_;
    orvane::replace_all(workspaceName_, orvane::u8string(" "), orvane::u8string(), 0);
    workspaceName_.append(orvane::u8string("Workspace"));
    // The engine's own record takes at most 199 bytes of the name; the folder on disk keeps the
    // full length.
    engine_set_workspace_name(workspaceName_.str().substr(0, 199).c_str());

    defaultWorkspace_ = base;
    orvane::path_append(defaultWorkspace_, workspaceName_);
    // Private, as every workspace folder: it holds what the scans found;
    // settings.ini lives in the support folder even beside another root.
    // The workspace, its log and the settings stay out of folders another
    // user may change or point us to with a link (root started with a
    // user's home, say): that user could put files of theirs under our
    // names, or have us write where they chose, and read what we write.
    // Nothing is made on a path that is refused.
    const std::pair<const orvane::u8string*, mode_t> folders[] = {{&defaultWorkspace_, 0700}, {&supportFolder_, 0755}};
    for (const auto& [folder, mode] : folders) {
        // An empty answer means the folder is usable; any other text is the reason it is not. The
        // first refusal ends init, so when the workspace is refused the support folder is not
        // tried.
        const std::string why = orvane::make_own_folder(folder->str(), mode);
        if (!why.empty()) {
            error = orvane::format_u8string("Can't use folder %s: %s", folder->c_str(), why.c_str());
            return false;
        }
    }
    // The directory must be set first, as the load reads the preferences from it.
    prefs_set_dir(supportFolder_.c_str());
    prefs_load();

    // The log lies inside the workspace folder, so it can open only once that folder was accepted,
    // and it has to be open before startHelper, which logs the upgrade status.
    log_open(orvane::path_join(defaultWorkspace_, orvane::u8string(kLogName)).c_str());
    execPath_ = orvane::executable_path();

    if (useHelper_ && !startHelper(error))
        return false;

    workspace_ = tf_new(nullptr, defaultWorkspace_.c_str());
    if (!workspace_) {
        error = orvane::u8string("tf_new failed");
        return false;
    }

    log_push_context("I");
    log_info("exec path: %s", execPath_.c_str());
    log_info("workspace dir = %s", tf_path(workspace_));
    log_pop_context();

    // No strings at all is no failure: the engine goes on without them. Strings that are given but
    // can't be loaded end init.
    if (!skipStrings_ && strings_.length() > 0) {
        if (!orvane::load_localized_strings(reinterpret_cast<const char*>(strings_.data()), strings_.length())) {
            error = orvane::u8string("Failed to load strings");
            return false;
        }
        orvane::localize_byte_units();
    }

    // Registers once per process; a later engine finds them in place.
    scan_engine_init();

    // A path that is not valid UTF-8 reaches the callback as an empty text; the offset and the
    // duration are still reported.
    slowRead_.init([this](const std::string& path, int64_t offset, uint32_t ms) {
        callbacks_->mediaSlowReadDetected(u8_or_empty(path.c_str()), offset, ms);
    });

    // Without system disks only the added device paths and image files are listed, so device
    // events are not watched. A changed device takes the same road as a new one, since both only
    // need the list read again.
    if (useSystemDisks_) {
        notification_add_observer(kDeviceAdded, onDeviceAdded, this);
        notification_add_observer(kDeviceRemoved, onDeviceRemoved, this);
        notification_add_observer(kDeviceChanged, onDeviceAdded, this);
    }
    notification_add_observer(kScansChanged, onScansChanged, this);
    observing_ = true;

    // The scans load after the observers are in place, so a change announced during the load can
    // reach the callbacks. The count is only logged: no scans found is as good a start as many.
    const int loaded = scx_load_all(workspace_);
    log_info("Loaded %d existing scans from %s", loaded, tf_path(workspace_));
    return true;
}

// Returns 0 when there is nothing to upgrade or no answer came back, 1 when the helper reports
// success, 2 when it reports a cancel, and 3 when the upgrade failed. startHelper stops only on 2
// and 3.
int VHEngine::upgradeStatus()
{
    const Places p = places();
    std::string folder = p.installerHelperFolder.empty() ? "/usr/libexec/lumiret/" : p.installerHelperFolder;
    const std::string installed = orvane::path_join_std(folder, installerLabel_);
    const std::string version = embedded_bundle_version(read_whole_file(installed));
    // No installed program, or one that carries no version, means there is nothing to upgrade.
    if (version.empty())
        return 0;
    const orvane::Version v(version);
    // A version text that can't be understood falls through and is treated like one that is too
    // old.
    if (v.isValid() && v.compare(orvane::Version(kOldestInstallerVersion)) >= 0)
        return 0;

    // A fresh private folder: the upgrade helper runs from it.
    const orvane::u8string temp = orvane::user_temp_directory();
    // No separator is put between the temp folder and the label, so the temp folder's text has to
    // end in a slash for the run folder to lie within it. The seconds since the epoch keep the
    // name apart from that of an earlier run.
    const std::string runFolder =
        temp.str() + installerLabel_ + std::to_string(static_cast<long long>(::time(nullptr)));
    // mkdir refuses a name that exists, so the helper is never copied into a folder somebody else
    // made; a second try within the same second fails for that reason too.
    if (temp.empty() || ::mkdir(runFolder.c_str(), 0700) != 0) {
        log_info("Upgrade tmp dir failed to make: %s (%d)\n", runFolder.c_str(), temp.empty() ? ENOENT : errno);
        return 3;
    }
    const std::string source =
        p.upgradeHelper.empty() ? orvane::path_join_std(executable_folder(), "SharedSupport", "UpgradeHelper")
                                : p.upgradeHelper;
    const std::string program = orvane::path_join_std(runFolder, "UpgradeHelper");
    // Both a failed copy and a failed folder count as a failed upgrade: the old installer helper
    // is known to be in place by now, so going on as if nothing were needed would be wrong.
    if (int e = copy_program(source, program); e != 0) {
        log_info("Upgrade copy failed: %d\n", e);
        return 3;
    }
    std::string output;
    // Neither the output nor the way the program ends is looked at; the outcome comes only from
    // the answer file read below.
    orvane::Process::run(program, output);

    const std::string answerFile =
        p.answerFile.empty()
            ? orvane::path_join_std(orvane::user_home_directory().str(), "Library", ".OVScriptResult")
            : p.answerFile;
    long answer = 0;
    // A helper that left no readable answer counts as no upgrade, and startHelper carries on with
    // what is installed.
    if (!read_answer(answerFile, &answer))
        return 0;
    // For example 0 gives 1, -128 gives 2, and any other number, such as 5, gives 3.
    return answer == 0 ? 1 : answer == -128 ? 2 : 3;
}

// First settles the upgrade, then picks the path of the helper and starts it. On failure error
// holds a sentence for the user, with the cause from the start call added when there is one.
bool VHEngine::startHelper(orvane::u8string& error)
{
    int status = 0;
    // An exception during the upgrade check is treated as nothing to upgrade, so it doesn't keep
    // the helper from being tried.
    try {
        status = upgradeStatus();
    } catch (...) {
        status = 0;
    }
    log_info("Upgrade status: %d\n", status);
    if (status == 3) {
        error = orvane::u8string("Upgrade failed.");
        return false;
    }
    if (status == 2) {
        error = orvane::u8string("Upgrade cancelled.");
        return false;
    }
    const Places p = places();
    std::string helper = orvane::path_join_std(executable_folder(), helperName_), beside;
    if (os::trusted_install_hook_installed()) {
        // Where the build's bill of materials has the installer helper put
        // it (the application's folder of /usr/lib, by the build's name of
        // the application, not the window's longer one); the one beside
        // the program when the install step puts none there.
        beside = helper;
        helper = p.deviceHelper.empty() ? orvane::path_join_std("/usr/lib", LUMIRET_APP_NAME, helperName_)
                                        : p.deviceHelper;
    }
    // Otherwise this copy is not the installer helper's to serve (or was
    // told not to use it): whatever sits in the installed place is not
    // this copy's helper, and only the one beside the program runs.
    std::string why;
    // The second path is passed as null, not as an empty text, when there is only one place to
    // look. The strings behind these pointers all live until the call returns.
    if (!ovprivhelper_start_osx(installerLabel_.c_str(), helper.c_str(), helperName_.c_str(), &why,
                               beside.empty() ? nullptr : beside.c_str())) {
        // The cause and what to do follow, for the window to show.
        error = orvane::u8string(why.empty() ? std::string("Failed to start helper.")
                                             : "Failed to start helper. " + why);
        return false;
    }
    return true;
}

// Copies the identifier before freeing it, and takes the fallback when there is none. The text
// becomes part of the preview folder's name, so a change in it would make previewDirectory name
// another folder.
std::string VHEngine::machineIdText()
{
    char* id = orvane::machine_identifier();
    std::string out = id ? id : orvane::machine_identifier_fallback();
    free(id);
    return out;
}

// ---- frame, queue, shutdown -------------------------------------------------------

void VHEngine::beginCommand(const char* name)
{
    frames_.begin(name);
}

// Closes the frame opened by beginCommand, so every early return between the two needs its own
// call. The site is the caller's line number: it tells apart exits that share a status, such as
// the several -4 returns of setWorkspace.
void VHEngine::endCommand(int status, int site)
{
    frames_.end(status, site);
}

// The items are pairs of a type tag and a value, closed by a 0 tag; without that 0 the encoder
// would read past the arguments. Nothing checks the values against the tags, so a 64-bit item
// needs a 64-bit argument, and the small integer items are passed as int, as variadic calls
// promote them.
void VHEngine::doAsyncCommand(int32_t id, ...)
{
    va_list items;
    va_start(items, id);
    orvane::Buffer message = encodeCommandV(id, items);
    va_end(items);
    // Counted before the push: the command thread may take and finish the message the moment it is
    // in the queue, and its handled report must not come ahead of this one.
    frames_.queued();
    queue_.push(message);
}

// Runs once; later calls, the destructor's among them, return at the first test. It has to be
// called from a thread other than the command thread, since a thread can't join itself, and so not
// from within a callback made by a handler.
void VHEngine::shutdown()
{
    if (shutDown_)
        return;
    // The queued and running handlers use the log, the helper, the previews
    // and the scan contexts that the steps below take away: let them finish
    // first.
    if (thread_.joinable()) {
        // The quit command takes its place behind what is already queued; join then returns once
        // the loop has ended.
        doAsyncCommand(kCmdQuit, 0);
        thread_.join();
    }
    beginCommand("Shutdown");
    // Needs the workspace for the preview folder's path, so it comes before the destructor frees
    // it; without a workspace it does nothing.
    clearPreviews();
    ovprivhelper_stop();
    prefs_save();
    if (workspace_) {
        const orvane::u8string recovered = tf_file_path_u8(workspace_, "Recovered Files");
        // The folder may well not exist, and testing for it first keeps a needless warning out of
        // the log. The test is on the name itself, so a dangling link counts as present.
        if (path_lexists(recovered.c_str()) && recursive_delete(recovered.c_str()) != 0)
            log_warning("Failed to remove tmp dir \"%s\"", recovered.c_str());
    }
    notification_post("EngineQuitting", nullptr);
    endCommand(0, __LINE__);
    // The log closes last, so that the steps above can still write their warnings.
    log_close();
    shutDown_ = true;
}

EngineState VHEngine::state()
{
    return currentEngineState();
}

void VHEngine::progress(ProgressStatus& out)
{
    progress_snapshot(&out);
}

bool VHEngine::canAbort()
{
    return progress_can_abort();
}

bool VHEngine::canStop()
{
    return progress_can_stop();
}

bool VHEngine::abort()
{
    return frames_.abort();
}

bool VHEngine::stop()
{
    return progress_stop();
}

// ---- device events ------------------------------------------------------------------

void VHEngine::wakeReload()
{
    // The pending signal is withdrawn before a new one is given, so that a burst of device events
    // restarts the wait instead of queueing a reload for each.
    debounce_->cancel();
    debounce_->signal();
}

// Serves both the added and the changed event. The device's name is not needed, because the reload
// reads the whole list anew; self is the engine given at registration.
void VHEngine::onDeviceAdded(const char*, const void*, void* self)
{
    static_cast<VHEngine*>(self)->wakeReload();
}

// The object of this event is the removed device's path as C text, and it may be null.
void VHEngine::onDeviceRemoved(const char*, const void* object, void* self)
{
    static_cast<VHEngine*>(self)->deviceRemoved(static_cast<const char*>(object));
}

void VHEngine::onScansChanged(const char*, const void*, void* self)
{
    static_cast<VHEngine*>(self)->callbacks_->scansDidChange();
}

// Tries in turn who was using the device: a scan, then the hook, then a running recovery. The
// first two end the search when they answer nonzero. Whatever the outcome, a reload is asked for,
// so the list always catches up.
void VHEngine::deviceRemoved(const char* path)
{
    const char* shown = path ? path : "(null)";
    // A removal that names no device (the bridge knew no listed disk for
    // the medium) matches no scan and no recovery: work is only ever ended
    // for its own device.
    if (!path || !*path) {
        log_info("Device removed: %s", shown);
        wakeReload();
        return;
    }
    // A nonzero answer means a scan was concerned; this path returns before the recovery test and
    // before the media are detached by path below.
    if (scx_detach_media(path, 0) != 0) {
        log_info("Device %s removed while state = %d.", shown, engine_state_get());
        wakeReload();
        return;
    }
    if (device_removed_hook() != 0) {
        log_info("Device %s removed while state = %d.", shown, engine_state_get());
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        // State 2 is set only by the two recovery handlers. The handlers set and clear
        // recoveryPath_ under this same lock, so the abort is raised only while the recovery that
        // reads this device is registered, and not for one that follows it.
        if (engine_state_get() == 2 && !recoveryPath_.empty() && recoveryPath_ == path) {
            // Set together with the abort: the recovery handler finds kStatusAborted and, from
            // this flag, reports -30 instead of an abort by the user.
            removed_ = true;
            progress_abort();
            log_info("Device %s removed while state = %d.", shown, engine_state_get());
        } else {
            log_info("Device removed: %s", shown);
        }
    }
    if (path)
        media_detach_with_path(path);
    wakeReload();
}

// ---- media commands -------------------------------------------------------------------

void VHEngine::reloadMedia()
{
    doAsyncCommand(kCmdReloadMedia, 0);
}

// Returns the list made by the last finished reload and reads no device itself; it is empty before
// the first one. The copy shares its Disk objects with the snapshot, and they live on after a
// later reload replaces it.
std::vector<std::shared_ptr<Disk>> VHEngine::disks()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

// Only remembers the path; the device is opened by the next reload, which the caller has to ask
// for. Adding the same path twice keeps one entry.
void VHEngine::addDevicePath(const orvane::u8string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devicePaths_.insert(path.str());
}

bool VHEngine::addImageFile(const orvane::u8string& path)
{
    // The image is tried before it is remembered, so a file that can't be read as one is refused
    // at once. This is done outside the lock because it works on the file, and disks() should not
    // have to wait for that.
    if (!orvane::DiskImage::fromPath(path))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    imageFiles_.insert(path.str());
    return true;
}

int VHEngine::reloadDisks(bool rematch)
{
    engine_state_set(3);
    if (useSystemDisks_)
        disksManager_->reload();
    // Works on copies, so that opening devices and images doesn't hold the lock. A path added
    // while this runs is taken up by the next reload.
    std::set<std::string> paths, images;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths = devicePaths_;
        images = imageFiles_;
    }
    for (const std::string& p : paths)
        disksManager_->addDevicePath(p);
    for (const std::string& p : images)
        disksManager_->addImageFile(p);
    if (rematch) {
        // The changes are not used here, but the array is the caller's to free.
        DArray* changes = scx_rematch_all();
        darray_free(changes);
    }
    return 0;
}

// Runs on the command thread. Between the two callbacks disks() still answers with the old list,
// until the swap below replaces it in one step.
void VHEngine::asyncReloadMedia()
{
    engine_state_set(3);
    callbacks_->mediaListWillReload();
    beginCommand("ReloadMedia");
    reloadDisks(true);
    std::vector<std::shared_ptr<Disk>> list = disksManager_->copyDisks();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After the swap the local list holds the old disks; they are released when the function
        // returns, outside the lock.
        snapshot_.swap(list);
    }
    endCommand(0, __LINE__);
    // The state is idle and the lock free before the callback, so a listener may ask for the state
    // and the disks straight away. The other handlers also return to state 0 before their
    // finishing callback.
    engine_state_set(0);
    callbacks_->mediaListDidReload();
}

std::shared_ptr<orvane::ByteStream> VHEngine::createDiskStream(const Disk& disk)
{
    beginCommand("CreateDiskStrm");
    std::shared_ptr<orvane::ByteStream> out;
    // The medium is looked up by its number at the time of the call, as the Disk may be older than
    // the last reload. If it is gone, the result is a null stream.
    if (Media* md = media_with_id(static_cast<uint32_t>(disk.mediaId())))
        out = std::make_shared<ByteStreamMedia>(md);
    endCommand(out ? 0 : -1, __LINE__);
    return out;
}

int VHEngine::mediaGetParams(int mediaId, MediaParams* out)
{
    beginCommand("MediaGetParams");
    // -7 stands for a medium that can't be found, here as in the clone and boot-medium commands.
    int status = -7;
    if (Media* md = media_with_id(static_cast<uint32_t>(mediaId))) {
        MediaRange r{};
        media_get_range(md, &r);
        // With a null out the call only tells whether the medium exists, and still returns 0. The
        // original limits go to openStart and openStop, the current ones to start and stop.
        if (out) {
            out->blockSize = static_cast<uint32_t>(r.block_size);
            out->openStart = r.orig_start_pos;
            out->openStop = r.orig_stop_pos;
            out->start = r.start_pos;
            out->stop = r.stop_pos;
        }
        status = 0;
    }
    endCommand(status, __LINE__);
    return status;
}

// range must point to two values; they are handed to the medium as given, in that order.
int VHEngine::mediaSetParams(int mediaId, const int64_t range[2])
{
    beginCommand("MediaSetParams");
    int status = -7;
    if (Media* md = media_with_id(static_cast<uint32_t>(mediaId))) {
        media_set_range(md, range[0], range[1]);
        status = 0;
    }
    endCommand(status, __LINE__);
    return status;
}

CloneQualifications VHEngine::cloneQualifications(const Disk& disk, bool flag)
{
    (void)flag;
    beginCommand("CloneQual");
    media_with_id(static_cast<uint32_t>(disk.mediaId()));
    CloneQualifications out;
    // No clone candidates exist in this system: the list never comes.
    const int status = clone_candidates() ? 0 : -1;
    endCommand(status, __LINE__);
    return out;
}

// The status goes into the command frame only; the caller gets a default-made value either way.
CloneQualifications VHEngine::cloneQualifications()
{
    beginCommand("CloneQual");
    CloneQualifications out;
    const int status = clone_candidates() ? 0 : -1;
    endCommand(status, __LINE__);
    return out;
}

void VHEngine::clone(const Disk& source, const Disk& target, const CloneOptions* options)
{
    // options may be null, in which case the defaults apply. The items below follow the order and
    // types of asyncClone's parameters: source, target, option, flag; a change in one needs the
    // same change in the other.
    const CloneOptions o = CloneOptions::orDefault(options);
    doAsyncCommand(kCmdClone, kItemInt32, source.mediaId(), kItemInt32, target.mediaId(), kItemInt32, o.option(),
                   kItemInt8, static_cast<int>(o.flag()), 0);
}

void VHEngine::cloneToFile(const Disk& source, const orvane::u8string& path, const CloneOptions* options)
{
    const CloneOptions o = CloneOptions::orDefault(options);
    doAsyncCommand(kCmdCloneToFile, kItemInt32, source.mediaId(), kItemString, path.c_str(), kItemInt32, o.option(),
                   kItemInt8, static_cast<int>(o.flag()), 0);
}

// Shared by both clone handlers, so its frame is nested in theirs. It owns the state change and
// the pair of callbacks: whenever the first callback is made, the second follows with the status.
int VHEngine::cloneMedium(int32_t source, const char* path, int64_t start, int64_t stop)
{
    (void)path;
    (void)start;
    (void)stop;
    engine_state_set(8);
    callbacks_->mediaCloneWillStart();
    beginCommand("Clone");
    const int status = media_with_id(static_cast<uint32_t>(source)) ? media_clone() : -7;
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->mediaCloneDidFinish(status);
    return status;
}

void VHEngine::asyncClone(int32_t source, int32_t target, int32_t option, int8_t flag)
{
    (void)option;
    (void)flag;
    beginCommand("AsyncClone");
    Media* from = media_with_id(static_cast<uint32_t>(source));
    Media* to = media_with_id(static_cast<uint32_t>(target));
    // When either medium is gone, cloneMedium is not entered: the state stays as it was, no clone
    // callback is made, and -7 goes into the frame alone.
    int status = -7;
    if (from && to)
        status = cloneMedium(source, media_path(to), media_start_pos(to), media_stop_pos(to));
    endCommand(status, __LINE__);
}

void VHEngine::asyncCloneToFile(int32_t source, const char* path, int32_t option, int8_t flag)
{
    (void)option;
    (void)flag;
    beginCommand("CloneToFile");
    Media* from = media_with_id(static_cast<uint32_t>(source));
    int status = -7;
    if (from)
        status = cloneMedium(source, path, 0, media_size(from));
    endCommand(status, __LINE__);
}

// ---- device commands (the Test and Format handlers are in device_commands.cpp) --------

void VHEngine::partitionAndFormat(const Disk& disk, bool schemeFlag, uint32_t fileSystem, const std::string& label,
                                  bool secure)
{
    // The flags travel as 0 or 1 in 8-bit items, though as arguments they are ints.
    doAsyncCommand(kCmdFormat, kItemInt32, disk.mediaId(), kItemUInt8, schemeFlag ? 1 : 0, kItemUInt32, fileSystem,
                   kItemString, label.c_str(), kItemUInt8, secure ? 1 : 0, 0);
}

void VHEngine::testMedia(const Disk& disk)
{
    doAsyncCommand(kCmdTest, kItemInt32, disk.mediaId(), 0);
}

void VHEngine::createMacKeelstart(const Disk& disk, const orvane::u8string& imagePath)
{
    doAsyncCommand(kCmdBootMedium, kItemInt32, disk.mediaId(), kItemString, imagePath.c_str(), 0);
}

void VHEngine::asyncCreateMacKeelstart(int32_t mediaId, const char* imagePath)
{
    beginCommand("CreateMacKeelstart");
    engine_state_set(13);
    callbacks_->createMacKeelstartWillStart();
    int status = -7;
    if (Media* md = media_with_id(static_cast<uint32_t>(mediaId))) {
        // The frame is popped after both success and failure. It forbids an abort, as the disk
        // would be left half written, and the progress function below likewise always answers to
        // go on.
        progress_push(0, 0);
        progress_set_can_abort(0);
        // A null image path or device path becomes an empty text, leaving it to the operation to
        // refuse it through its error.
        orvane::DiskImagerOperation operation(VH::text_from_bytes(imagePath ? imagePath : ""),
                                                 media_path(md) ? media_path(md) : "");
        std::shared_ptr<orvane::Error> error;
        // No window shows this command's progress: the program that asked
        // for it reads standard output.
        const bool ok = operation.execute(
            [](double value) {
                // One line for each report: a value of 12.34 prints as "PROGRESS,12.3". Standard
                // output to a pipe is buffered in blocks, so without the flush the reader would
                // see the lines late and in lumps.
                std::printf("PROGRESS,%.1f\n", value);
                std::fflush(stdout);
                return true;
            },
            &error);
        if (!ok) {
            // The operation can fail without giving an error object; the line is then printed with
            // an empty message, so the reader still learns of the failure.
            std::printf("ERROR: %s\n", error ? error->message().c_str() : "");
            std::fflush(stdout);
        }
        status = ok ? 0 : -1;
        progress_pop();
    }
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->createMacKeelstartDidFinish(status, orvane::u8string());
}

// ---- scan and tree commands ----------------------------------------------------------

void VHEngine::queueScan(const Disk& disk, int32_t kind)
{
    // The kind tells the three public scans apart: 1 quick, 2 deleted, 3 thorough. It is passed
    // unchanged to start_scan_for_media.
    doAsyncCommand(kCmdScan, kItemInt32, disk.mediaId(), kItemInt32, kind, 0);
}

void VHEngine::quickScan(const Disk& disk)
{
    queueScan(disk, 1);
}

void VHEngine::deletedScan(const Disk& disk)
{
    queueScan(disk, 2);
}

void VHEngine::thoroughScan(const Disk& disk)
{
    queueScan(disk, 3);
}

// Runs on the command thread until the scan has ended; device removals and an abort reach it from
// other threads meanwhile.
void VHEngine::asyncScan(int32_t mediaId, int32_t kind)
{
    engine_state_set(1);
    callbacks_->mediaScanWillStart();
    beginCommand("Scan");
    const int status = start_scan_for_media(static_cast<uint32_t>(mediaId), kind, workspace_);
    {
        // Looked up after the scan, as the medium may have gone during it; -1 then stands for a
        // size not known, and the block count is asked for only with the status that concerns it.
        // The text is noted before the finishing callback, so a listener can fetch it there with
        // lastFailureText. It is noted on success too, which replaces an older failure.
        Media* md = media_with_id(static_cast<uint32_t>(mediaId));
        noteFailure(failureText(FailedWork::Scan, status, error_list_errno(), md ? media_size(md) : -1,
                                md && status == SCAN_UNREADABLE_BLOCKS ? media_unreadable_blocks(md) : -1));
    }
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->mediaScanDidFinish(status);
}

std::vector<std::shared_ptr<Node>> VHEngine::scanChildren(const Scan& scan)
{
    beginCommand("ScanChildren");
    DArray* infos = darray_pool_get();
    int status = infos ? scx_children_node_infos(scan.key(), infos) : -1;
    // The nodes are made before the array is freed; with no array the result is empty and the
    // status -1.
    std::vector<std::shared_ptr<Node>> out = nodes_of(infos);
    darray_free(infos);
    endCommand(status, __LINE__);
    return out;
}

std::vector<std::shared_ptr<Node>> VHEngine::nodeChildren(const Node& node)
{
    beginCommand("NodeChildren");
    std::vector<std::shared_ptr<Node>> out;
    int status = -1;
    // A key names both a file system and a node within it: fs_from_keynum finds the first,
    // keynum_node takes out the second. The reference is held to the end of the block, while the
    // array is filled.
    if (FsRef fs = fs_from_keynum(node.key())) {
        DArray* infos = darray_pool_get();
        if (infos) {
            // The element size has to be set before the file system fills the array, as nodes_of
            // reads its elements as NodeInfo.
            infos->elem_size = sizeof(NodeInfo);
            status = fs_node_children(fs.get(), keynum_node(node.key()), infos);
            out = nodes_of(infos);
            darray_free(infos);
        }
    }
    endCommand(status, __LINE__);
    return out;
}

int VHEngine::refreshNode(Node& node)
{
    beginCommand("RefreshNode");
    NodeInfo info{};
    // Starts from what the node already holds, so fields the request doesn't fill keep their
    // values. The node is updated only on success, so a failure leaves it as it was.
    node.copyInfo(&info);
    const int status = fs_keynum_node_info(node.key(), &info, NODE_INFO_SELECTION);
    if (status == 0)
        node.update(&info);
    endCommand(status, __LINE__);
    return status;
}

// An empty buffer is the only sign of failure the caller gets, and a read that yields no bytes
// looks the same. The array's count is taken as a number of bytes.
orvane::Buffer VHEngine::nodeData(const Node& node, uint64_t offset, int length, int fork)
{
    beginCommand("NodeData");
    orvane::Buffer out;
    int status = -1;
    FsRef fs = fs_from_keynum(node.key());
    // Only a finished scan over its own medium can be read.
    if (fs && fs_is_recoverable(fs.get())) {
        DArray* data =
            fs_read_node_data(fs.get(), keynum_node(node.key()), static_cast<int64_t>(offset), length, fork);
        if (data && data->count > 0) {
            out.append(data->data, static_cast<size_t>(data->count));
            status = 0;
        }
        darray_free(data);
    }
    endCommand(status, __LINE__);
    return out;
}

std::shared_ptr<orvane::ByteStream> VHEngine::createNodeStream(const Node& node, int fork)
{
    try {
        // The stream's constructor refuses a key it can't use with invalid_argument, which becomes
        // a null stream here; any other exception passes on to the caller.
        return std::make_shared<ByteStreamNode>(node.key(), static_cast<uint32_t>(fork));
    } catch (const std::invalid_argument&) {
        return {};
    }
}

std::vector<ExtendedAttribute> VHEngine::nodeExtendedAttributes(const Node& node)
{
    // The file-system type's element: a word, the name, the value, its length.
    struct Element {
        uint64_t unused;
        char* name;
        uint8_t* value;
        uint64_t length;
    };
    // Holds where pointers have 8 bytes: four fields of 8 make 32. A build with another layout
    // stops here instead of misreading the elements.
    static_assert(sizeof(Element) == 32, "extended-attribute element");

    beginCommand("NodeExtAttr");
    std::vector<ExtendedAttribute> out;
    int status = -1;
    if (FsRef fs = fs_from_keynum(node.key())) {
        DArray* list = fs_node_ext_attrs(fs.get(), keynum_node(node.key()));
        // A file system that gives no list has simply no attributes, so this is success with an
        // empty result.
        status = 0;
        if (list && list->count > 0) {
            // With another element size the struct above doesn't describe the elements, so none of
            // them is read and the status is -15.
            if (list->elem_size != static_cast<int32_t>(sizeof(Element))) {
                status = -15;
            } else {
                for (int32_t i = 0; i < list->count; ++i) {
                    auto* e = static_cast<Element*>(darray_at(list, i));
                    // An attribute without a name is left out, but its value is still freed below.
                    // A length of 0 gives an empty buffer without touching the value pointer,
                    // which may be null then.
                    if (e->name)
                        out.push_back({e->name, e->length ? orvane::Buffer(e->value, e->length) : orvane::Buffer()});
                    // The name and the value belong to each element and are freed here one by one;
                    // the array is freed after the loop.
                    free(e->name);
                    free(e->value);
                }
            }
        }
        darray_free(list);
    }
    endCommand(status, __LINE__);
    return out;
}

void VHEngine::selectNodes(const Node& parent, const std::vector<uint64_t>& keys, unsigned state)
{
    beginCommand("SelectNode");
    int status = -1;
    // Only 0 and 1 are valid states, and an empty list of keys is refused as well; both leave the
    // status at -1.
    if ((state == 0 || state == 1) && !keys.empty()) {
        DArray* ids = darray_pool_get();
        if (ids) {
            ids->elem_size = sizeof(uint64_t);
            for (uint64_t key : keys) {
                // Only the node part of each key is kept, and the file system is the parent's, so
                // all the keys must belong to the same file system as the parent.
                const uint64_t id = keynum_node(key);
                darray_append(ids, &id, 1);
            }
            FsRef fs = fs_from_keynum(parent.key());
            status = fs ? fs_select_nodes(fs.get(), ids, static_cast<int>(state)) : -15;
            darray_free(ids);
        }
    }
    endCommand(status, __LINE__);
}

void VHEngine::loadTreeInfo(const Scan& scan)
{
    // The key is unsigned but travels as a signed 64-bit item; the handler casts it back, which
    // restores the same bits.
    doAsyncCommand(kCmdLoadTreeInfo, kItemInt64, static_cast<int64_t>(scan.key()), 0);
}

void VHEngine::asyncLoadTreeInfo(int64_t scanKey)
{
    engine_state_set(7);
    callbacks_->treeInfoWillLoad();
    beginCommand("LoadTreeInfo");
    log_info("Gathering tree info for keyref %llx", static_cast<unsigned long long>(scanKey));
    // Zeroed first, because the callback receives it after a failure too.
    TreeInfo info{};
    int status = -1;
    if (ScanContext* scx = scx_from_keynum(static_cast<uint64_t>(scanKey))) {
        scx_tree_info(scx, &info);
        status = 0;
        log_info("Gathering tree info succeeded.");
    }
    if (status != 0)
        log_warning("Gathering tree info failed: %s", error_text().c_str());
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->treeInfoDidLoad(status, info);
}

void VHEngine::searchByName(const Scan& scan, const orvane::u8string& name)
{
    doAsyncCommand(kCmdSearch, kItemInt64, static_cast<int64_t>(scan.key()), kItemString, name.c_str(), 0);
}

void VHEngine::asyncSearchByName(int64_t scanKey, const char* name)
{
    beginCommand("SearchByName");
    engine_state_set(4);
    // -12 stands for a scan that can't be found, as in deleteScan; here it also covers a scan
    // without a directory to search.
    int status = -12;
    ScanContext* scx = scx_from_keynum(static_cast<uint64_t>(scanKey));
    if (scx && scx->dir) {
        Search search;
        search_init(&search);
        search.key = static_cast<uint64_t>(scanKey);
        search.number = 1;
        search.kind = SEARCH_NAME;
        // A name that is not valid UTF-8 becomes an empty pattern instead of an exception on the
        // command thread.
        search.pattern = u8_or_empty(name);
        progress_push(0, 0);
        status = search_run(&search, scx->dir);
        progress_pop();
        search_close(&search);
    }
    endCommand(status, __LINE__);
    engine_state_set(0);
}

std::vector<std::string> VHEngine::fileNamePatterns()
{
    // Every name a module gives its files, not only its wildcards: a found
    // file whose extension is missing here is never shown.
    return fil_module_name_extensions();
}

orvane::Buffer VHEngine::copyABL(uint64_t key, int* count)
{
    beginCommand("CopyABL");
    orvane::Buffer out;
    int status = -1;
    if (FsRef fs = fs_from_keynum(key)) {
        if (DArray* abl = fs_copy_abl(fs.get())) {
            if (count)
                *count = fs_abl_value(fs.get());
            // An element size of 0 is taken as bytes. With a size of 4 and a count of 10, 40 bytes
            // are copied. The count parameter receives the value of fs_abl_value, and only when
            // there is data.
            const int32_t size = abl->elem_size ? abl->elem_size : 1;
            out.append(abl->data, static_cast<size_t>(size) * static_cast<size_t>(abl->count));
            darray_free(abl);
            status = 0;
        }
    }
    endCommand(status, __LINE__);
    return out;
}

int VHEngine::setABL(uint64_t key, uint32_t value)
{
    beginCommand("SetABL");
    FsRef fs = fs_from_keynum(key);
    if (!fs) {
        endCommand(-1, __LINE__);
        return -1;
    }
    fs_set_abl(fs.get(), value);
    endCommand(0, __LINE__);
    return 0;
}

// ---- recovery and previews -----------------------------------------------------------------

void VHEngine::recoverMarked(const Scan& scan, const orvane::u8string& destination)
{
    doAsyncCommand(kCmdRecoverMarked, kItemInt64, static_cast<int64_t>(scan.key()), kItemString, destination.c_str(),
                   0);
}

void VHEngine::recoverNode(const Node& node, const orvane::u8string& destination, bool isPreview)
{
    doAsyncCommand(kCmdRecoverNode, kItemInt64, static_cast<int64_t>(node.key()), kItemString, destination.c_str(),
                   kItemUInt8, isPreview ? 1 : 0, 0);
}

void VHEngine::previewNode(const Node& node)
{
    doAsyncCommand(kCmdPreviewNode, kItemInt64, static_cast<int64_t>(node.key()), 0);
}

// The recovery's device is registered before the copying starts and cleared after it ends, both
// under the lock, so that deviceRemoved can end this recovery in between.
void VHEngine::asyncRecoverMarked(int64_t scanKey, const char* destination)
{
    engine_state_set(2);
    callbacks_->recoverWillStart();
    beginCommand("RecoverMarked");
    DArray* fsList = fs_list_with_selection();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed_ = false;
        if (fsList && fsList->count > 0) {
            // The device watched is that of the first file system with a selection. With nothing
            // selected the path stays empty, and an empty path matches no removal.
            FileSystem* first = *static_cast<FileSystem**>(darray_at(fsList, 0));
            recoveryPath_ = recovery_device_path(first ? first->media : nullptr);
        }
    }
    RecoverInfo info{};
    int status = -1;
    if (ScanContext* scx = scx_from_keynum(static_cast<uint64_t>(scanKey)))
        status = scx_recover_marked(scx, destination, &info);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An abort the device's removal asked for is told apart from the user's.
        if (status == kStatusAborted && removed_)
            status = -30;
        // Cleared in the same locked step that reads the flag: a removal that comes later finds no
        // recovery and can't mark the next one.
        removed_ = false;
        recoveryPath_.clear();
    }
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->recoverDidFinish(status, info);
    // The list of file systems is held until after the callback and released last.
    fs_array_release(&fsList);
}

// Does the work of both a user's recovery and a preview; only the last argument and the
// destination differ. The status is refined in steps: a medium that is gone gives -30, a
// destination at fault gives -3 or -4, and the cause and the text are drawn from the final value.
void VHEngine::recoverNodeInto(int64_t nodeKey, const char* destination, bool preview)
{
    engine_state_set(2);
    callbacks_->recoverWillStart();
    beginCommand("RecoverNode");
    // The node's medium, so that its removal ends this recovery as it ends
    // one of marked files, and no other device's does.
    // A card file is opened anew for each recovery: when it has gone, the
    // copy fails for the card's sake, not the file's.
    std::string cardFile;
    FsRef fs = fs_from_keynum(static_cast<uint64_t>(nodeKey));
    // The files the node's file system kept so far: one more afterwards is
    // this recovery's, whole or in part.
    const uint64_t keptBefore = fs ? fs->recovered[0] : 0;
    {
        // Image files count here, unlike in recovery_device_path: no device event names them, but
        // the file can still vanish, which is tested after the copy. Archived media have nothing
        // to look for.
        if (fs && fs->media && media_path(fs->media) && media_source(fs->media) != MediaSource::Archived)
            cardFile = media_path(fs->media);
        std::lock_guard<std::mutex> lock(mutex_);
        removed_ = false;
        recoveryPath_ = recovery_device_path(fs ? fs->media : nullptr);
    }
    char made[1024] = {0};
    // The cause told afterwards is this recovery's own.
    clear_errors();
    // The destination as it is named on disk: a folder the user named in
    // decomposed form reaches the engine composed.
    const std::string into = orvane::existing_path(destination ? destination : "");
    int status = fs_recover_node(static_cast<uint64_t>(nodeKey), into.c_str(), preview ? 1 : 0, made, sizeof made);
    // Guarantees an end to the text, whatever was written into the buffer.
    made[sizeof made - 1] = 0;
    // A file that could not be made in the destination for the
    // destination's sake (full, read-only, not ours) is the destination's
    // failure, which the next file would meet too; a name it refuses stays
    // this file's own.
    struct stat cardStat;
    // Only ENOENT proves that the medium's path is gone; another failure of stat leaves the status
    // alone. An abort is left out, as removed_ decides about that one below.
    if (status != 0 && status != kStatusAborted && !cardFile.empty() && ov_stat(cardFile.c_str(), &cardStat) != 0 &&
        errno == ENOENT)
        status = -30;
    // Only the general failure -1 is refined, so a -30 set above stays. A full destination, for
    // example, arrives as -1 with ENOSPC and leaves as -3; a read-only one becomes -4; any other
    // errno keeps -1.
    if (status == -1) {
        const int err = error_list_errno();
        if (err == ENOSPC || err == EDQUOT || err == EIO)
            status = -3;
        else if (err == EROFS || err == EACCES || err == EPERM)
            status = -4;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status == kStatusAborted && removed_)
            status = -30;
        removed_ = false;
        recoveryPath_.clear();
        // True only when the copy ended with -34 and the file system's count grew: from 5 to 6,
        // say. With an unchanged count nothing was kept, and each recovery sets the flag anew.
        lastKeptPart_ = status == -34 && fs && fs->recovered[0] > keptBefore;
    }
    if (status != 0)
        log_warning("Recovery failed: %s", error_text().c_str());
    const int cause = status != 0 ? recoveryCause() : 0;
    // Comes before the finishing callback, so that lastFailureText already speaks of this recovery
    // when the listener asks.
    noteFailure(failureText(FailedWork::Recovery, status, error_list_errno(), -1, -1, cause));
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->recoverNodeDidFinish(status, u8_or_empty(made), preview);
}

void VHEngine::asyncRecoverNode(int64_t nodeKey, const char* destination, bool isPreview)
{
    // A recovery asked for by the user is never a preview, whatever it says.
    (void)isPreview;
    recoverNodeInto(nodeKey, destination, false);
}

// Empties the folder first, so a preview doesn't pile up on those before it. Without a workspace
// it returns before any state change or callback.
void VHEngine::asyncPreviewNode(int64_t nodeKey)
{
    const orvane::u8string folder = previewDirectory();
    if (folder.empty())
        return;
    clearDirectory(folder);
    recoverNodeInto(nodeKey, folder.c_str(), true);
}

// A hidden folder in the current workspace, named by a dot and the machine's identifier. It moves
// with the workspace, so setWorkspace clears it before the path changes.
orvane::u8string VHEngine::previewDirectory()
{
    if (!workspace_)
        return {};
    return tf_file_path_u8(workspace_, ("." + machineIdText()).c_str());
}

void VHEngine::clearPreviews()
{
    const orvane::u8string folder = previewDirectory();
    if (!folder.empty())
        clearDirectory(folder);
}

// Removes the entries of one level and keeps the folder itself. A subfolder is not removed by
// unlinkat without its directory flag: it stays, with a warning. A link is removed, not what it
// points to.
void VHEngine::clearDirectory(const orvane::u8string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // By the entry's bytes, within the folder opened: a name that is
        // not UTF-8 text is removed like any other.
        if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
            // Taken at once, as building the path for the message may change errno.
            const int err = errno;
            const std::string path = orvane::path_join_std(folder.str(), e->d_name);
            log_warning("%s: Cannot remove '%s' (%d)", "clearDirectory_", path.c_str(), err);
        }
    }
    ::closedir(dir);
}

// ---- scan management -----------------------------------------------------------------------

std::vector<std::shared_ptr<Scan>> VHEngine::copyScans()
{
    beginCommand("CopyScans");
    std::vector<std::shared_ptr<Scan>> out;
    // Null means the list could not be made, and the caller gets an empty vector with -1 in the
    // frame; an empty list is a success.
    DArray* infos = scx_scan_info_list();
    for (int32_t i = 0; infos && i < infos->count; ++i)
        out.push_back(std::make_shared<Scan>(*static_cast<const ScanInfo*>(darray_at(infos, i))));
    const int status = infos ? 0 : -1;
    darray_free(infos);
    endCommand(status, __LINE__);
    return out;
}

int VHEngine::deleteScan(const Scan& scan)
{
    beginCommand("DeleteScan");
    ScanContext* scx = scx_from_keynum(scan.key());
    // The context is passed by address, and the pointer is not used again afterwards.
    const int status = scx ? scx_delete(&scx) : -12;
    endCommand(status, __LINE__);
    return status;
}

int VHEngine::deleteAllScans()
{
    beginCommand("DeleteAllScans");
    const int status = scx_delete_all();
    endCommand(status, __LINE__);
    return status;
}

// Writes the same content twice through the same calls, so the size measured in the first pass
// fits the second. Any failure ends the loop after its pass has been cleaned up, and its status is
// returned.
int VHEngine::saveScan(const Scan& scan, const std::string& path)
{
    beginCommand("SaveScan");
    const uint64_t key = scan.key();
    int64_t total = 0;
    int status = 0;
    // Pass 0 only measures, so that pass 1 can show its progress.
    for (int pass = 0; pass < 2 && status == 0; ++pass) {
        Far* far = far_new(path.c_str(), workspace_ ? tf_path(workspace_) : nullptr);
        if (!far) {
            status = -1;
            break;
        }
        // Pushed only once the file object exists, as the break above would skip the matching pop.
        // A pass that fails further on still reaches the pop at its end.
        if (pass == 1)
            progress_push(0, total);
        // Has to be set before the header, the first thing written, or the measuring pass would
        // not be one from its start.
        far->size_only = pass == 0 ? 1 : 0;
        if (int r = far_write_header(far, 4, "VH3scan"); r != 0) {
            // Without its header no load would accept the file.
            log_error("Scan file creation of %s failed: %s", path.c_str(), error_text().c_str());
            status = r;
        } else if (int r2 = scx_save_to_far(far, &key, 1); r2 != 0) {
            log_error("Scan file save of %s failed: %s", path.c_str(), error_text().c_str());
            status = r2;
        } else if (int r3 = far_write_eof(far); r3 != 0) {
            log_error("Scan file completion of %s failed: %s", path.c_str(), error_text().c_str());
            status = r3;
        }
        // Read before the object is freed. If pass 0 measured 5000000, pass 1 shows its progress
        // from 0 to 5000000.
        if (pass == 0)
            total = far->total;
        far_free(&far);
        if (pass == 1)
            progress_pop();
    }
    endCommand(status, __LINE__);
    return status;
}

int VHEngine::loadScans(const std::string& path)
{
    beginCommand("LoadScans");
    log_info("Loading scans from %s", path.c_str());
    // Collects what the load brings in; only the count is used, for the log line, and the array is
    // freed right after.
    DArray* slots = darray_new(0, 0);
    const int status = scx_load_from_far(path.c_str(), nullptr, 0, workspace_, slots);
    log_info("Loaded %d scans, status = %d", slots ? slots->count : 0, status);
    darray_free(slots);
    endCommand(status, __LINE__);
    return status;
}

// ---- properties, module sources, workspace and log --------------------------------------------

orvane::Buffer VHEngine::copyFMInfo()
{
    beginCommand("CopyFMInfo");
    orvane::Buffer out;
    int status = -1;
    if (DArray* bytes = darray_new(0, 0)) {
        status = props_serialize(bytes, 0);
        if (status == 0)
            out.append(bytes->data, static_cast<size_t>(bytes->count));
        darray_free(bytes);
    }
    endCommand(status, __LINE__);
    return out;
}

bool VHEngine::setIntProp(const std::string& path, int value)
{
    return setLLProp(path, static_cast<int64_t>(value));
}

bool VHEngine::setBoolProp(const std::string& path, bool value)
{
    return setLLProp(path, value ? 1 : 0);
}

// The integer and bool setters end here as well, so all three kinds are stored as one 64-bit
// integer. True is returned only for a status of exactly 0.
bool VHEngine::setLLProp(const std::string& path, int64_t value)
{
    std::string node, name;
    split_property_path(path, node, name);
    beginCommand("SetLLProp");
    const int status = prop_set_int_by_path(node.c_str(), name.c_str(), value);
    endCommand(status, __LINE__);
    return status == 0;
}

bool VHEngine::setFloatProp(const std::string& path, float value)
{
    std::string node, name;
    split_property_path(path, node, name);
    beginCommand("SetFloatProp");
    const int status = prop_set_float_by_path(node.c_str(), name.c_str(), value);
    endCommand(status, __LINE__);
    return status == 0;
}

bool VHEngine::setStrProp(const std::string& path, const std::string& value)
{
    std::string node, name;
    split_property_path(path, node, name);
    beginCommand("SetStrProp");
    const int status = prop_set_str_by_path(node.c_str(), name.c_str(), value.c_str());
    endCommand(status, __LINE__);
    return status == 0;
}

void VHEngine::resetProps()
{
    beginCommand("ResetProps");
    // The cleared preferences are saved at once, so the reset outlasts this run; the listeners are
    // told only after the live properties are back at their defaults.
    prefs_reset();
    prefs_save();
    props_reset_defaults();
    endCommand(0, __LINE__);
    callbacks_->fmPrefsDidChange();
}

orvane::u8string VHEngine::copyWorkspace()
{
    beginCommand("CopyWorkspace");
    const orvane::u8string path = u8_or_empty(workspace_ ? tf_path(workspace_) : nullptr);
    log_info("\"%s\"", path.c_str());
    endCommand(0, __LINE__);
    return path;
}

int VHEngine::unknownQuery(uint64_t a, uint32_t b, uint64_t c, uint64_t d)
{
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    return engine_unknown_query();
}

// False when either volume can't be determined, and setWorkspace then uses the folder as it was
// given.
bool VHEngine::onDefaultWorkspaceVolume(const orvane::u8string& folder)
{
    const orvane::VolumeSources sources = places().volumes;
    const orvane::Volume a = orvane::Volume::volumeForPath(folder.str(), sources);
    const orvane::Volume b = orvane::Volume::volumeForPath(defaultWorkspace_.str(), sources);
    return a.isValid() && b.isValid() && orvane::Volume::sameMountPoint(a, b);
}

// Returns 0 when the workspace was changed or already is the one asked for, and -4 when the new
// place can't be used. All checks come before tf_set_path, so a refusal leaves the engine on its
// old workspace.
int VHEngine::setWorkspace(const orvane::u8string& folder)
{
    beginCommand("SetWorkspace");
    // The preview folder's path is derived from the current workspace, so its files must go before
    // the workspace moves. They go even if the change is refused later.
    clearPreviews();
    orvane::u8string parent = folder;
    // A folder on the default workspace's own volume brings the workspace back to its default
    // place. With the default at "/home/u/data/AppWorkspace", choosing "/home/u/docs" on the same
    // volume gives that default again, while "/mnt/big" on another volume gives
    // "/mnt/big/AppWorkspace".
    if (onDefaultWorkspaceVolume(folder)) {
        parent = defaultWorkspace_;
        orvane::path_remove_last_component(parent);
    }
    orvane::u8string next = parent;
    orvane::path_append(next, workspaceName_);
    // Not read after tf_set_path, which may replace the text it points to.
    const char* current = workspace_ ? tf_path(workspace_) : "";
    // Nothing else happens then: the log is not reopened and no change is announced.
    if (same_file_path(next.c_str(), current) == 1) {
        log_info("Workspace change canceled because paths are the same");
        endCommand(0, __LINE__);
        return 0;
    }
    log_info("Changing workspace directory from \"%s\" to \"%s\"", current, next.c_str());
    // A relative folder would be made but never taken by the workspace.
    if (!workspace_ || next.str().empty() || next.str()[0] != '/') {
        log_error("Can't create writable directory in \"%s\"", parent.c_str());
        endCommand(-4, __LINE__);
        return -4;
    }
    // Judged before anything is made or written there.
    if (const std::string why = orvane::make_own_folder(next.str(), 0700); !why.empty()) {
        log_error("Can't use \"%s\" as the workspace: %s", next.c_str(), why.c_str());
        endCommand(-4, __LINE__);
        return -4;
    }
    if (make_writable_dir(next.c_str()) != 0) {
        log_error("Can't create writable directory in \"%s\"", parent.c_str());
        endCommand(-4, __LINE__);
        return -4;
    }
    if (tf_set_path(workspace_, next.c_str()) != 0) {
        log_error("Can't create writable directory in \"%s\"", parent.c_str());
        endCommand(-4, __LINE__);
        return -4;
    }
    endCommand(0, __LINE__);
    // The log follows the workspace only after the move has succeeded, so the errors above are
    // written to the log in the old folder.
    log_open(orvane::path_join(next, orvane::u8string(kLogName)).c_str());
    notification_post("WorkspaceChanged", workspace_);
    callbacks_->scansDidChange();
    return 0;
}

int VHEngine::agfmNew()
{
    beginCommand("AGFMNew");
    void* made = agfm_new();
    endCommand(made ? 0 : -1, __LINE__);
    return made ? 0 : -1;
}

int VHEngine::agfmAddFiles(uint32_t id, const std::vector<AgfmFile>& files)
{
    (void)id;
    beginCommand("AGFMAddFiles");
    progress_push(0, static_cast<int64_t>(files.size()));
    const int answer = agfm_add_files();
    // The agfm calls answer the other way round: 0 is failure. The frame needs the usual sense, so
    // 0 is recorded as -1 and anything else as 0, while the caller gets the raw answer.
    endCommand(answer == 0 ? -1 : 0, __LINE__);
    progress_pop();
    return answer;
}

int VHEngine::agfmEnable(uint32_t value)
{
    (void)value;
    beginCommand("AGFMEnable");
    const int answer = agfm_enable();
    endCommand(answer == 0 ? -1 : 0, __LINE__);
    callbacks_->fmPrefsDidChange();
    return answer;
}

int VHEngine::agfmRemoveFiles(uint32_t id, const std::vector<int>& items)
{
    (void)id;
    beginCommand("AGFMRemoveFiles");
    progress_push(0, static_cast<int64_t>(items.size()));
    const int answer = agfm_remove_files();
    progress_pop();
    endCommand(answer == 0 ? -1 : 0, __LINE__);
    callbacks_->fmPrefsDidChange();
    return answer;
}

int VHEngine::agfmSetMatching(uint32_t value)
{
    (void)value;
    beginCommand("AGFMSetMatching");
    const int answer = agfm_set_matching();
    endCommand(answer == 0 ? -1 : 0, __LINE__);
    return answer;
}

// Asked from the caller's thread while the command thread may be noting a new failure, hence the
// lock. The text is that of the latest scan or recovery, whichever ended last.
orvane::u8string VHEngine::lastFailureText()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return errorTextForUser(lastFailure_);
}

bool VHEngine::lastRecoveryKeptPart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastKeptPart_;
}

void VHEngine::noteFailure(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastFailure_ = text;
}

std::string VHEngine::agfmLastError(uint32_t id)
{
    (void)id;
    beginCommand("AGFMLastError");
    const char* text = agfm_last_error();
    endCommand(text ? 0 : -1, __LINE__);
    return text ? std::string(text) : std::string();
}

int VHEngine::agfmSave(uint32_t id)
{
    (void)id;
    beginCommand("AGFMSave");
    int status = agfm_check();
    if (status == 0)
        status = agfm_save();
    endCommand(status, __LINE__);
    callbacks_->fmPrefsDidChange();
    return status;
}

std::vector<FmSource> VHEngine::fmGetSources()
{
    beginCommand("FMGetSources");
    std::vector<FmSource> out;
    if (DArray* records = darray_pool_get()) {
        // The element size must be in place before the records are copied in, as the loop below
        // reads each as one FmSource.
        records->elem_size = sizeof(FmSource);
        fm_sources_copy(records);
        for (int32_t i = 0; i < records->count; ++i) {
            FmSource s;
            // A bytewise copy, which is valid only as long as FmSource stays a plain type without
            // owned members.
            std::memcpy(&s, darray_at(records, i), sizeof s);
            out.push_back(s);
        }
        darray_free(records);
    }
    endCommand(0, __LINE__);
    return out;
}

int VHEngine::fmSourceSetEnabled(const int& index, bool enabled)
{
    beginCommand("FMSourceSetEnabled");
    const int status = fm_source_set_enabled(index, enabled ? 1 : 0);
    endCommand(status, __LINE__);
    callbacks_->fmPrefsDidChange();
    return status;
}

int VHEngine::fmSourceDelete(const std::vector<int>& indexes)
{
    beginCommand("FMSourceDelete");
    int status = -1;
    for (size_t i = 0; i < indexes.size(); ++i) {
        status = fm_source_delete();
        if (status != 0)
            break;
    }
    endCommand(status, __LINE__);
    callbacks_->fmPrefsDidChange();
    return status;
}

bool VHEngine::fmPathInfo(const std::string& path, std::string& text)
{
    (void)path;
    char buffer[512] = {0};
    const int answer = fm_path_info();
    if (buffer[0])
        text = buffer;
    return answer == 0;
}

bool VHEngine::fmPathCheck(const std::string& path)
{
    (void)path;
    return fm_path_check() != -1;
}

int VHEngine::gfmAdd(const GfmTexts& texts)
{
    (void)texts;
    beginCommand("GFMAdd");
    const int answer = gfm_add();
    endCommand(answer, __LINE__);
    return answer;
}

orvane::u8string VHEngine::logFilePath(int n)
{
    std::string path;
    log_file_path(path, n);
    // A log path that is not valid UTF-8 comes back as an empty text.
    return u8_or_empty(path.c_str());
}

void VHEngine::log(const std::string& text)
{
    log_text(LOG_LEVEL_USER, text.c_str());
}

}  // namespace VH
