/*
 * Loads an FMOD DSP plug-in library, hands it a DSP state whose alloc and free go through one
 * process-wide tracker, and drives its callbacks as a mixer would. The small platform layer at the
 * top (loading, symbol lookup, folder listing, aligned blocks, the program's own path) is all that
 * Library and Tracker use from the system. Library opens the file and fetches the description, and
 * each Instance borrows that description, so the Library must outlive its Instances. Instance
 * wraps the callbacks, and its block helpers follow the mixer's order: a query call, then a
 * perform call, per block.
 */
#include "zel_host.h"

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <dirent.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zel::host {

namespace {

// ---- What differs between systems ----

using EntryPoint = FMOD_DSP_DESCRIPTION* (*)(void);
using RestingFrames = unsigned long long (*)(FMOD_DSP_STATE*);
using Function = void (*)();

#ifdef _WIN32
constexpr const char* kLibrarySuffix = ".dll";

// 16-byte alignment, as FMOD gives. Windows' C runtime has no aligned_alloc, only its own pair.
void* alignedAlloc(std::size_t bytes) { return _aligned_malloc(bytes, 16); }
void alignedFree(void* base) { _aligned_free(base); }

// Asks the system for the text of a Windows error code, trims trailing newlines, carriage returns
// and full stops, and falls back to "error N" when the system has no text.
std::string systemMessage(DWORD code) {
    char text[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

void* loadLibrary(const std::string& file, std::string& error) {
    std::string native = file;  // Windows documents only backslashes in a library's path
    std::replace(native.begin(), native.end(), '/', '\\');
    // A null module leaves the reason in `error`, and callers test the returned handle rather than
    // the error text.
    const HMODULE module = LoadLibraryA(native.c_str());
    if (!module) error = "cannot load " + file + ": " + systemMessage(GetLastError());
    return module;
}

// Through void(*)(), the one function type every other converts to without a warning.
Function exported(void* library, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// The names of the entries in a folder; none when it cannot be read.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA entry;
    // The "\\*" pattern lists every entry, "." and ".." included; listPlugins filters them out by
    // name.
    const HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return files;
    do files.push_back(entry.cFileName);
    while (FindNextFileA(find, &entry));
    FindClose(find);
    return files;
}

// The running program's file; empty when the system cannot say.
constexpr const char* kPathSeparators = "/\\";
std::string programFile() {
    char exe[4096];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // A result equal to the buffer size means the path was cut short, so it is treated like a
    // failure and gives the empty string.
    return n == 0 || n >= sizeof exe ? "" : std::string(exe, n);
}
#else
constexpr const char* kLibrarySuffix = ".so";

// 16-byte alignment, as FMOD gives.
void* alignedAlloc(std::size_t bytes) { return std::aligned_alloc(16, bytes); }
void alignedFree(void* base) { std::free(base); }

void* loadLibrary(const std::string& file, std::string& error) {
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved symbol fails here
    // instead of at a later call. RTLD_LOCAL keeps its symbols from being used for libraries
    // loaded later.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        error = why ? why : ("cannot load " + file);
    }
    return library;
}

Function exported(void* library, const char* name) { return reinterpret_cast<Function>(dlsym(library, name)); }

void closeLibrary(void* library) { dlclose(library); }

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) files.push_back(e->d_name);
        closedir(d);
    }
    return files;
}

constexpr const char* kPathSeparators = "/";
std::string programFile() {
    char exe[4096];
    // readlink does not terminate the text, so the string is built from the returned length; 0 or
    // -1 gives the empty string.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n <= 0 ? "" : std::string(exe, static_cast<std::size_t>(n));
}
#endif

}  // namespace

// ---- Tracker ----

Tracker& Tracker::get() {
    // A function-local static, so it is built once on first use, and that first use is itself
    // thread-safe under C++11.
    static Tracker tracker;
    return tracker;
}

void Tracker::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Arena blocks are only forgotten, since the arena's memory belongs to the caller; every other
    // block goes back to the system allocator.
    for (auto& entry : blocks_)
        if (!inArena(entry.second.base)) alignedFree(entry.second.base);
    blocks_.clear();
    problems_.clear();
    allocs_ = frees_ = failAt_ = failFrom_ = 0;
    misalign_ = false;
}

void Tracker::failAt(long n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is relative to the allocations made so far. With 5 made, failAt(2) sets the target
    // to 7, so the second alloc from now returns null, and 0 clears it.
    failAt_ = n > 0 ? allocs_ + n : 0;
}

void Tracker::misalign(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    misalign_ = on;
}

void Tracker::useArena(void* begin, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    arena_ = static_cast<char*>(begin);
    // A null begin forces the size to 0, so inArena is false for every address and alloc goes back
    // to the system allocator.
    arenaSize_ = begin ? bytes : 0;
    arenaUsed_ = 0;
}

bool Tracker::inArena(const void* base) const {
    const char* p = static_cast<const char*>(base);
    // Tests only the range the arena was given, not the part handed out yet.
    return arena_ && p >= arena_ && p < arena_ + arenaSize_;
}

void Tracker::failFrom(long n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike failAt, this stays on. With 5 allocations made, failFrom(3) makes the 8th and every
    // later alloc return null.
    failFrom_ = n > 0 ? allocs_ + n : 0;
}

long Tracker::allocCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocs_;
}

long Tracker::freeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frees_;
}

std::size_t Tracker::liveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

std::size_t Tracker::liveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    // Sums the sizes the plug-in asked for, not the padded sizes actually reserved.
    for (const auto& entry : blocks_) total += entry.second.size;
    return total;
}

std::vector<Block> Tracker::live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Block> out;
    for (const auto& entry : blocks_) out.push_back(entry.second);
    return out;
}

std::vector<std::string> Tracker::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

std::string Tracker::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream os;
    for (const auto& entry : blocks_)
        os << "leaked " << entry.second.size << " bytes from " << entry.second.path << "\n";
    for (const auto& p : problems_) os << p << "\n";
    return os.str();
}

void* Tracker::alloc(unsigned int size, FMOD_MEMORY_TYPE type, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++allocs_;
    // The count is raised before the check, so failed allocations count in allocCount and in the
    // failAt/failFrom targets.
    if ((failAt_ != 0 && allocs_ == failAt_) || (failFrom_ != 0 && allocs_ >= failFrom_)) return nullptr;
    // Rounds up to a multiple of 16 and adds 16 spare bytes, so a misaligned block still fits. For
    // size 10: (10+15)/16*16 = 16, plus 16 gives 32, and the block at offset 8 has 24 bytes.
    const std::size_t bytes = (static_cast<std::size_t>(size) + 15) / 16 * 16 + 16;
    void* base = nullptr;
    if (arena_) {
        // Written as a subtraction so it cannot overflow; arenaUsed_ never passes arenaSize_.
        // Because every reservation is a multiple of 16, arena blocks keep the alignment of
        // `begin`.
        if (bytes > arenaSize_ - arenaUsed_) return nullptr;
        base = arena_ + arenaUsed_;
        arenaUsed_ += bytes;
    } else {
        base = alignedAlloc(bytes);
    }
    if (!base) return nullptr;
    // The map is keyed by the pointer given to the plug-in, while `base` keeps what must be
    // released, which differs from it by 8 when misaligned.
    void* block = static_cast<char*>(base) + (misalign_ ? 8 : 0);
    // Fill with garbage so a plug-in that forgets to initialise memory is caught by its tests.
    std::memset(block, 0xA5, size);
    // The path is copied into the record, so the plug-in's string need not stay alive. A null path
    // is recorded as "(null)" and must come back as null.
    blocks_[block] = Block{size, type, path ? path : "(null)", base};
    return block;
}

void Tracker::free(void* block, FMOD_MEMORY_TYPE type, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every call counts, even a free of null, which then does nothing else.
    ++frees_;
    if (!block) return;
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        // An unknown pointer is only reported, never passed to the system allocator.
        problems_.push_back("free of a block that was not allocated (or freed twice)");
        return;
    }
    const std::string given = path ? path : "(null)";
    // A wrong path or type is reported, but the block is still freed, so one mismatch does not
    // also show as a leak.
    if (it->second.path != given)
        problems_.push_back("block from " + it->second.path + " freed with path " + given);
    if (it->second.type != type) problems_.push_back("block from " + it->second.path + " freed with another type");
    void* base = it->second.base;
    blocks_.erase(it);
    if (!inArena(base)) alignedFree(base);
}

namespace {
void* F_CALL trackedAlloc(unsigned int size, FMOD_MEMORY_TYPE type, const char* path) {
    return Tracker::get().alloc(size, type, path);
}
void F_CALL trackedFree(void* block, FMOD_MEMORY_TYPE type, const char* path) {
    Tracker::get().free(block, type, path);
}
}  // namespace

// ---- Library ----

Library::~Library() {
    if (handle_) closeLibrary(handle_);
}

bool Library::open(const std::string& file) {
    // A library opened before is let go, or it would stay loaded (and its shared tables built) for good.
    if (handle_) closeLibrary(handle_);
    entry_ = nullptr;
    restingFrames_ = nullptr;
    desc_ = nullptr;
    handle_ = loadLibrary(file, error_);
    if (!handle_) return false;
    // The resting-frames export is optional; only FMODGetDSPDescription is required.
    entry_ = reinterpret_cast<EntryPoint>(exported(handle_, "FMODGetDSPDescription"));
    restingFrames_ = reinterpret_cast<RestingFrames>(exported(handle_, "zelRestingFrames"));
    // On this failure and the next, the library stays loaded until the next open or the
    // destructor, and the state is reset each time.
    if (!entry_) {
        error_ = file + " does not export FMODGetDSPDescription";
        return false;
    }
    // The description belongs to the library and stays valid only while it is loaded.
    desc_ = entry_();
    if (!desc_) {
        error_ = file + " returned no description";
        return false;
    }
    return true;
}

std::string Library::fileFor(const std::string& dir, const std::string& name) {
    // Always a forward slash; on Windows loadLibrary turns it into backslashes. For example,
    // ("plugins", "bus_compressor") gives "plugins/zel_bus_compressor.so" on other systems.
    return dir + "/zel_" + name + kLibrarySuffix;
}

bool Library::openPlugin(const std::string& dir, const std::string& name) { return open(fileFor(dir, name)); }

std::vector<std::string> Library::listPlugins(const std::string& dir) {
    std::vector<std::string> names;
    const std::string prefix = "zel_", suffix = kLibrarySuffix;
    for (const std::string& file : filesIn(dir)) {
        // Strictly longer than prefix plus suffix, so a bare "zel_.so" is skipped.
        // "zel_bus_compressor.so" gives "bus_compressor".
        if (file.size() > prefix.size() + suffix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Library::besideProgram() {
    // The environment variable, when set, wins over the program's location.
    if (const char* env = std::getenv("ZEL_PLUGIN_DIR")) return env;
    const std::string exe = programFile();
    if (exe.empty()) return "plugins";
    // Keeps everything before the last separator. "/opt/zel/bin/zel-render" gives
    // "/opt/zel/bin/plugins".
    return exe.substr(0, exe.find_last_of(kPathSeparators)) + "/plugins";
}

int Library::paramIndex(const std::string& name) const {
    if (!desc_) return -1;
    // A linear search by exact name, so the first parameter with the name wins.
    for (int i = 0; i < desc_->numparameters; ++i)
        if (name == desc_->paramdesc[i]->name) return i;
    return -1;
}

// ---- Instance ----

Instance::Instance(const Library& lib, int sampleRate, FMOD_SPEAKERMODE mixerMode) : desc_(lib.description()) {
    // The tracker's alloc and free go in every instance's table; the two query functions read back
    // this instance's HostState.
    functions_.alloc = trackedAlloc;
    functions_.free = trackedFree;
    functions_.getsamplerate = getSampleRate;
    functions_.getspeakermode = getSpeakerMode;
    state_.dsp.functions = &functions_;
    state_.sampleRate = sampleRate;
    state_.mixerMode = mixerMode;
}

Instance::~Instance() { release(); }

FMOD_RESULT F_CALL Instance::getSampleRate(FMOD_DSP_STATE* state, int* rate) {
    *rate = reinterpret_cast<HostState*>(state)->sampleRate;
    return FMOD_OK;
}

FMOD_RESULT F_CALL Instance::getSpeakerMode(FMOD_DSP_STATE* state, FMOD_SPEAKERMODE* mixer,
                                            FMOD_SPEAKERMODE* output) {
    HostState* host = reinterpret_cast<HostState*>(state);
    // Counts every call, so a test can check that a plug-in asks once rather than per block. The
    // mixer mode is reported for both mixer and output.
    ++host->speakerModeCalls;
    if (mixer) *mixer = host->mixerMode;
    if (output) *output = host->mixerMode;
    return FMOD_OK;
}

// Each call goes straight to the plug-in's callback with this instance's state, with no check that
// the callback is set.
FMOD_RESULT Instance::create() { return desc_->create(&state_.dsp); }
FMOD_RESULT Instance::release() { return desc_->release(&state_.dsp); }
FMOD_RESULT Instance::reset() { return desc_->reset(&state_.dsp); }

int Instance::paramIndex(const std::string& name) const {
    for (int i = 0; i < desc_->numparameters; ++i)
        if (name == desc_->paramdesc[i]->name) return i;
    return -1;
}

FMOD_RESULT Instance::setFloat(int index, float value) { return desc_->setparameterfloat(&state_.dsp, index, value); }
FMOD_RESULT Instance::setInt(int index, int value) { return desc_->setparameterint(&state_.dsp, index, value); }
FMOD_RESULT Instance::setBool(int index, bool value) {
    return desc_->setparameterbool(&state_.dsp, index, value ? 1 : 0);
}
FMOD_RESULT Instance::setData(int index, const void* data, unsigned int length) {
    // Of the setters, only the data setter is checked for presence; a plug-in without one answers
    // FMOD_ERR_INVALID_PARAM here.
    if (!desc_->setparameterdata) return FMOD_ERR_INVALID_PARAM;
    return desc_->setparameterdata(&state_.dsp, index, const_cast<void*>(data), length);
}

namespace {
template <class Fn>
FMOD_RESULT withText(std::string* text, Fn&& call) {
    char buf[FMOD_DSP_GETPARAM_VALUESTR_LENGTH + 8];
    // The buffer has 8 spare bytes past FMOD's value-string length, and a plug-in that writes no
    // terminator leaves the 0x7F filler showing in the text.
    std::memset(buf, 0x7F, sizeof buf);  // not terminated: a getter that forgets to terminate shows up
    buf[0] = '\0';
    const FMOD_RESULT r = call(text ? buf : nullptr);
    if (text) {
        // Forces a terminator at the very end, so the copy into `text` stops inside the buffer
        // whatever the getter wrote.
        buf[sizeof buf - 1] = '\0';
        *text = buf;
    }
    return r;
}
}  // namespace

FMOD_RESULT Instance::getFloat(int index, float* value, std::string* text) {
    return withText(text, [&](char* s) { return desc_->getparameterfloat(&state_.dsp, index, value, s); });
}
FMOD_RESULT Instance::getInt(int index, int* value, std::string* text) {
    return withText(text, [&](char* s) { return desc_->getparameterint(&state_.dsp, index, value, s); });
}
FMOD_RESULT Instance::getBool(int index, FMOD_BOOL* value, std::string* text) {
    return withText(text, [&](char* s) { return desc_->getparameterbool(&state_.dsp, index, value, s); });
}
FMOD_RESULT Instance::getData(int index, void** data, unsigned int* length, std::string* text) {
    if (!desc_->getparameterdata) return FMOD_ERR_INVALID_PARAM;
    return withText(text, [&](char* s) { return desc_->getparameterdata(&state_.dsp, index, data, length, s); });
}

std::string Instance::display(int index) {
    std::string text;
    // Out of range gives the empty string. Each getter gets a null value pointer, so only the
    // display text is asked for.
    if (index < 0 || index >= desc_->numparameters) return text;
    switch (desc_->paramdesc[index]->type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT: getFloat(index, nullptr, &text); break;
        case FMOD_DSP_PARAMETER_TYPE_INT: getInt(index, nullptr, &text); break;
        case FMOD_DSP_PARAMETER_TYPE_BOOL: getBool(index, nullptr, &text); break;
        default: getData(index, nullptr, nullptr, &text); break;
    }
    return text;
}

bool Instance::setByText(const std::string& name, const std::string& value, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const int index = paramIndex(name);
    if (index < 0) return fail("unknown parameter \"" + name + "\"");
    const FMOD_DSP_PARAMETER_DESC& p = *desc_->paramdesc[index];
    // "@" is tested before the type, so "@path" on a non-data parameter reaches setFile and gets
    // its message.
    if (!value.empty() && value[0] == '@') return setFile(index, value.substr(1), error);
    if (takesFile(p)) return fail("parameter \"" + name + "\" takes a file (@path), not \"" + value + "\"");
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole text must parse and be finite: "0.5" passes, while "0.5x", "inf" and "nan" do not.
    const bool isNumber = !value.empty() && end && *end == '\0' && std::isfinite(number);
    // Returns the position of the exact matching name in the list, or -1; a null list matches
    // nothing.
    auto named = [&](const char* const* names, int count) {
        for (int i = 0; names && i < count; ++i)
            if (value == names[i]) return i;
        return -1;
    };
    FMOD_RESULT r = FMOD_OK;
    switch (p.type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT:
            if (!isNumber) return fail("parameter \"" + name + "\" takes a number, not \"" + value + "\"");
            r = setFloat(index, static_cast<float>(number));
            break;
        case FMOD_DSP_PARAMETER_TYPE_INT: {
            // The name list is taken to hold one entry per value from min to max, so a value name
            // gives its position in that list.
            int v = named(p.intdesc.valuenames, p.intdesc.max - p.intdesc.min + 1);
            // A number is taken only when it is whole and within [min, max]. For min 0 and max 3,
            // "2" gives 2, while "2.5" and "4" are refused.
            if (v < 0 && isNumber && number == std::floor(number) && number >= p.intdesc.min &&
                number <= p.intdesc.max)
                v = static_cast<int>(number);
            if (v < 0) return fail("\"" + value + "\" is not a value of parameter \"" + name + "\"");
            r = setInt(index, v);
            break;
        }
        case FMOD_DSP_PARAMETER_TYPE_BOOL: {
            int v = named(p.booldesc.valuenames, 2);
            // Besides the two value names, only 0 and 1 are taken.
            if (v < 0 && isNumber && (number == 0 || number == 1)) v = static_cast<int>(number);
            if (v < 0) return fail("\"" + value + "\" is not a value of parameter \"" + name + "\"");
            r = setBool(index, v != 0);
            break;
        }
        // Data parameters other than file parameters cannot be set by text.
        default: return fail("parameter \"" + name + "\" is data the plug-in reports; it takes no value");
    }
    if (r != FMOD_OK) return fail("parameter \"" + name + "\" refused \"" + value + "\"");
    return true;
}

bool takesFile(const FMOD_DSP_PARAMETER_DESC& param) {
    return param.type == FMOD_DSP_PARAMETER_TYPE_DATA &&
           param.datadesc.datatype >= FMOD_DSP_PARAMETER_DATA_TYPE_USER;
}

bool Instance::setFile(int index, const std::string& file, std::string* error) {
    if (index < 0 || index >= desc_->numparameters) {
        if (error) *error = "no parameter " + std::to_string(index);
        return false;
    }
    const FMOD_DSP_PARAMETER_DESC& p = *desc_->paramdesc[index];
    const std::string param = "parameter \"" + std::string(p.name) + "\"";
    auto fail = [&](const std::string& why) {
        if (error) *error = param + why;
        return false;
    };
    if (p.type != FMOD_DSP_PARAMETER_TYPE_DATA) return fail(" takes a value, not a file (\"@" + file + "\")");
    // Passing the type check but failing this one means a data type below USER, one of FMOD's own
    // types.
    if (!takesFile(p)) return fail(" is data the plug-in reports; it takes no file");
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!readFile(file, bytes, &why)) return fail(": cannot read \"" + file + "\": " + why);
    // An empty file is refused before the plug-in sees it.
    if (bytes.empty()) return fail(": \"" + file + "\" is empty");
    // The length goes over as an unsigned int, so anything past 0xFFFFFFFF bytes would not fit.
    if (bytes.size() > 0xFFFFFFFFu) return fail(": \"" + file + "\" is larger than the 4 GiB FMOD can hand over");
    const FMOD_RESULT r = setData(index, bytes.data(), static_cast<unsigned int>(bytes.size()));
    // The bytes are the plug-in's only for the call: scribble over them, so that a plug-in that kept the
    // pointer instead of a copy goes wrong here, where it shows, rather than now and then in FMOD Studio.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xA5});
    // The result is read after the scribble, so the message reflects the plug-in's answer during
    // the call.
    switch (r) {
        case FMOD_OK: return true;
        case FMOD_ERR_FORMAT: return fail(" refused \"" + file + "\": not a file it can read (FMOD_ERR_FORMAT)");
        case FMOD_ERR_MEMORY: return fail(" ran out of memory taking \"" + file + "\" (FMOD_ERR_MEMORY)");
        default: return fail(" refused \"" + file + "\" (FMOD result " + std::to_string(static_cast<int>(r)) + ")");
    }
}

FMOD_RESULT Instance::process(unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in, FMOD_DSP_BUFFER_ARRAY* out,
                              bool inputsIdle, FMOD_DSP_PROCESS_OPERATION op) {
    return desc_->process(&state_.dsp, length, in, out, inputsIdle ? 1 : 0, op);
}

FMOD_RESULT Instance::shouldIProcess(bool inputsIdle, unsigned int length, int inChannels, FMOD_SPEAKERMODE mode) {
    return desc_->shouldiprocess(&state_.dsp, inputsIdle ? 1 : 0, length, 0, inChannels, mode);
}

FMOD_RESULT Instance::generate(unsigned int frames, std::vector<float>& out, int* channels) {
    return generateBlock(frames, channels, [&out](std::size_t samples) {
        out.assign(samples, 0.0f);
        return out.data();
    });
}

FMOD_RESULT Instance::generateInto(unsigned int frames, float* buffer, std::size_t capacity, int* channels) {
    // Null when the answered channels need more than `capacity` samples, which makes generateBlock
    // return FMOD_ERR_INVALID_PARAM without a perform.
    return generateBlock(frames, channels,
                         [buffer, capacity](std::size_t samples) { return samples <= capacity ? buffer : nullptr; });
}

std::vector<float> Instance::render(std::size_t frames, unsigned int block, int* channels) {
    std::vector<float> all, part;
    int numChannels = 0;
    for (std::size_t done = 0; done < frames;) {
        // The last block may be shorter. 2500 frames in blocks of 1024 give 1024, 1024 and 452.
        const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(block, frames - done));
        // The channel count comes from the last block that succeeded, or stays 0 when none did.
        if (generate(n, part, &numChannels) != FMOD_OK) break;  // a refusing plug-in ends the render short
        all.insert(all.end(), part.begin(), part.end());
        done += n;
    }
    if (channels) *channels = numChannels;
    return all;
}

FMOD_RESULT Instance::effectBlock(const float* in, float* out, unsigned int frames, int channels, bool inputsIdle,
                                  FMOD_SPEAKERMODE mode) {
    int inChannels = channels, outChannels = 0;
    FMOD_CHANNELMASK inMask = 0, outMask = 0;
    float* inBuffer = const_cast<float*>(in);
    float* outBuffer = out;
    // The input array keeps the caller's channel count and speaker mode, and a zero mask.
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inChannels, &inMask, &inBuffer, mode};
    // Output channels start at 0 for the query, and the plug-in may fill them in there.
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outChannels, &outMask, &outBuffer, FMOD_SPEAKERMODE_DEFAULT};
    const FMOD_RESULT q = process(frames, &inArray, &outArray, inputsIdle, FMOD_DSP_PROCESS_QUERY);
    // Because a skip writes frames x channels zeros, `out` must hold that many samples even when
    // the plug-in is skipped.
    if (q == FMOD_ERR_DSP_DONTPROCESS) {
        std::fill(out, out + static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), 0.0f);
        return q;
    }
    if (q != FMOD_OK) return q;
    // Set after the query, so whatever the plug-in answered, the perform writes as many channels
    // as came in.
    outChannels = channels;
    return process(frames, in ? &inArray : nullptr, &outArray, inputsIdle, FMOD_DSP_PROCESS_PERFORM);
}

std::vector<float> Instance::runEffect(const std::vector<float>& in, int channels, unsigned int block,
                                       std::size_t tailFrames, FMOD_SPEAKERMODE mode) {
    // A trailing partial frame in `in` is dropped by the integer division.
    const std::size_t frames = in.size() / static_cast<std::size_t>(channels);
    std::vector<float> out((frames + tailFrames) * static_cast<std::size_t>(channels), 0.0f);
    // One block of silence is built once and reused for every tail block, and n never exceeds
    // `block`.
    std::vector<float> silence(static_cast<std::size_t>(block) * static_cast<std::size_t>(channels), 0.0f);
    std::vector<float> chunk;
    for (std::size_t done = 0; done < frames + tailFrames;) {
        const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(block, frames + tailFrames - done));
        float* dst = out.data() + done * static_cast<std::size_t>(channels);
        // With 2500 frames, block 1024 and tail 1000, the blocks at 0 and 1024 are full input, the
        // block at 2048 straddles (452 input frames, then zeros), and the block at 3072 is the 428
        // idle tail frames.
        if (done + n <= frames) {
            effectBlock(in.data() + done * static_cast<std::size_t>(channels), dst, n, channels, false, mode);
        } else if (done < frames) {
            // The block that straddles the end of the input gets the input's last frames then silence.
            chunk.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels), 0.0f);
            const auto c = static_cast<std::ptrdiff_t>(channels);
            std::copy(in.begin() + static_cast<std::ptrdiff_t>(done) * c,
                      in.begin() + static_cast<std::ptrdiff_t>(frames) * c, chunk.begin());
            effectBlock(chunk.data(), dst, n, channels, false, mode);
        } else {
            // Only the tail is marked idle; the straddling block counts as live input though it
            // ends in zeros.
            effectBlock(silence.data(), dst, n, channels, true, mode);
        }
        done += n;
    }
    return out;
}

// ---- The test signal ----

// Plucked notes of an A-minor arpeggio (six harmonics each, decaying), each opened by a 10 ms noise burst
// and panned alternately left and right, peaking near -4 dBFS: pitch for the resonant and spectral
// plug-ins, transients for the dynamics and the grains, and a level above every compressor's default
// threshold.
std::vector<float> testSignal(std::size_t frames, int channels, int rate) {
    constexpr double kNotes[] = {110.0, 130.81, 164.81, 220.0, 261.63, 329.63, 440.0, 329.63};
    constexpr double kNoteSeconds = 0.375, kTwoPi = 6.283185307179586;
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    // A fixed seed, so every call gives the same signal for the same arguments.
    std::uint32_t noise = 0x9E3779B9u;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        // Each note lasts 0.375 s. At 48 kHz, frame 18000 is t = 0.375 and starts note 1 (130.81
        // Hz), and the list repeats after eight notes.
        const auto note = static_cast<std::size_t>(t / kNoteSeconds);
        const double age = t - static_cast<double>(note) * kNoteSeconds;
        double tone = 0.0;
        // Harmonic k has amplitude 1/k; `age` restarts at each note, so every note starts at phase
        // zero.
        for (int k = 1; k <= 6; ++k) tone += std::sin(kTwoPi * kNotes[note % 8] * k * age) / k;
        noise = noise * 1664525u + 1013904223u;
        // A 32-bit linear congruential step. Its top 24 bits, 0 to 16777215, are scaled to [-1,
        // 1).
        const double white = static_cast<double>(noise >> 8) * (2.0 / 16777216.0) - 1.0;
        // The burst falls linearly from full noise at the note's start to nothing at 10 ms.
        const double burst = age < 0.01 ? white * (1.0 - age / 0.01) : 0.0;
        // A 5 ms fade at the end of each note, so the next one starts from silence.
        const double fade = std::min(1.0, (kNoteSeconds - age) / 0.005);
        const double x = 0.2 * (tone * std::exp(-age / 0.25) * fade + burst);
        // An angle of 0.15π on even notes and 0.35π on odd ones, so even notes lean to the cos
        // channel and odd notes to the sin channel.
        const double angle = (note % 2 ? 0.35 : 0.15) * kTwoPi / 2.0;
        // Even channels take cos and odd channels sin, times √2. At 0.15π that is about 1.26 and
        // 0.64. A mono signal is left unpanned.
        for (int c = 0; c < channels; ++c)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(channels == 1 ? x : x * (c % 2 ? std::sin(angle) : std::cos(angle)) * 1.4142135);
    }
    return out;
}

}  // namespace zel::host
