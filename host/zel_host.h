// A small stand-in for FMOD's side of the plug-in interface: loads a built plug-in library (a shared object,
// or on Windows a DLL) the way FMOD does, gives it a DSP state whose allocator tracks every block, and drives
// its callbacks. Used by the tests, the benchmark, zel-render and zel-smoke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zel_fmod_abi.h"
#include "zel_wav.h"

namespace zel::host {

// ---- Tracked allocator ---------------------------------------------------------------------------------

struct Block {
    std::size_t size;
    FMOD_MEMORY_TYPE type;
    std::string path;
    void* base;  // what the system allocator returned
};

// FMOD's alloc and free take no state, so the tracker is process-wide. Tests that count allocations
// reset it first; it is safe to use from the mixer and API threads at once.
class Tracker {
public:
    static Tracker& get();

    void reset();                   // forget everything and stop failing
    void failAt(long n);            // the n-th alloc from now (1-based) returns null; 0 never fails
    void failFrom(long n);          // every alloc from the n-th on returns null
    // Hand out blocks only 8-byte aligned, as a game's own allocator may; FMOD merely recommends 16.
    void misalign(bool on);
    // Hand out blocks one after another from `bytes` at `begin` (freed blocks are not reused), so that the
    // same allocations land at the same addresses in every run and build: plug-ins that seed from their own
    // address then render the same. Null stops it. Blocks still live in the arena must not outlive it.
    void useArena(void* begin, std::size_t bytes);
    long allocCount() const;        // allocs asked since the last reset, failed ones included
    long freeCount() const;
    std::size_t liveBlocks() const;
    std::size_t liveBytes() const;
    std::vector<Block> live() const;
    // Problems seen since the last reset: frees of unknown blocks, and frees whose type or path differ
    // from the block's allocation.
    std::vector<std::string> problems() const;
    // A readable leak and problem report; empty when every block came back as it went out.
    std::string report() const;

    void* alloc(unsigned int size, FMOD_MEMORY_TYPE type, const char* path);
    void free(void* block, FMOD_MEMORY_TYPE type, const char* path);

private:
    mutable std::mutex mutex_;
    std::map<void*, Block> blocks_;
    std::vector<std::string> problems_;
    long allocs_ = 0;
    long frees_ = 0;
    long failAt_ = 0;
    long failFrom_ = 0;
    bool misalign_ = false;
    char* arena_ = nullptr;
    std::size_t arenaSize_ = 0;
    std::size_t arenaUsed_ = 0;

    bool inArena(const void* base) const;
};

// ---- A loaded plug-in library -------------------------------------------------------------------------

class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads a library file and calls its FMODGetDSPDescription; false with error() set on failure.
    bool open(const std::string& file);
    // The built plug-in `name` (e.g. "bus_compressor") in `dir`.
    bool openPlugin(const std::string& dir, const std::string& name);

    const FMOD_DSP_DESCRIPTION* description() const { return desc_; }
    FMOD_DSP_DESCRIPTION* (*entry() const)(void) { return entry_; }
    bool isEffect() const { return desc_ && desc_->numinputbuffers > 0; }
    const std::string& error() const { return error_; }
    int paramIndex(const std::string& name) const;  // -1 when there is none
    // The test twin of a generator, built never to rest, counts the frames of the blocks an instance would have
    // rested through; other libraries do not (null).
    unsigned long long (*restingFrames() const)(FMOD_DSP_STATE*) { return restingFrames_; }

    static std::string fileFor(const std::string& dir, const std::string& name);
    static std::vector<std::string> listPlugins(const std::string& dir);  // names, sorted
    // The folder a program finds the plug-ins in: $ZEL_PLUGIN_DIR, else plugins/ beside the program itself.
    static std::string besideProgram();

private:
    void* handle_ = nullptr;
    FMOD_DSP_DESCRIPTION* (*entry_)(void) = nullptr;
    unsigned long long (*restingFrames_)(FMOD_DSP_STATE*) = nullptr;
    FMOD_DSP_DESCRIPTION* desc_ = nullptr;
    std::string error_;
};

// ---- One instance, driven as FMOD's mixer drives it -----------------------------------------------------

class Instance {
public:
    explicit Instance(const Library& lib, int sampleRate = 48000,
                      FMOD_SPEAKERMODE mixerMode = FMOD_SPEAKERMODE_STEREO);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    FMOD_RESULT create();
    FMOD_RESULT release();
    FMOD_RESULT reset();
    bool created() const { return state_.dsp.plugindata != nullptr; }

    // What the state's getsamplerate and getspeakermode answer. A rate of 0 makes getsamplerate report 0;
    // the flags remove the entries from the function table altogether.
    void setSampleRate(int rate) { state_.sampleRate = rate; }
    void setMixerMode(FMOD_SPEAKERMODE mode) { state_.mixerMode = mode; }
    void removeSampleRateFunction() { functions_.getsamplerate = nullptr; }
    void removeSpeakerModeFunction() { functions_.getspeakermode = nullptr; }
    int speakerModeCalls() const { return state_.speakerModeCalls; }
    FMOD_DSP_STATE* state() { return &state_.dsp; }
    const FMOD_DSP_DESCRIPTION& desc() const { return *desc_; }
    int paramIndex(const std::string& name) const;

    FMOD_RESULT setFloat(int index, float value);
    FMOD_RESULT setInt(int index, int value);
    FMOD_RESULT setBool(int index, bool value);
    FMOD_RESULT setData(int index, const void* data, unsigned int length);
    FMOD_RESULT getFloat(int index, float* value, std::string* text = nullptr);
    FMOD_RESULT getInt(int index, int* value, std::string* text = nullptr);
    FMOD_RESULT getBool(int index, FMOD_BOOL* value, std::string* text = nullptr);
    FMOD_RESULT getData(int index, void** data, unsigned int* length, std::string* text = nullptr);
    // The display string of any parameter's current value.
    std::string display(int index);
    // Sets a parameter by name from text: a number, or one of its value names; for a file parameter (a
    // USER data parameter) "@path", whose bytes go to the data setter as FMOD Studio hands over a dropped
    // file. False, with a one-line reason naming the parameter, when the name, value or file is not taken.
    bool setByText(const std::string& name, const std::string& value, std::string* error = nullptr);
    // Hands the bytes of `file` to data parameter `index`, as FMOD Studio does when a designer drops it.
    bool setFile(int index, const std::string& file, std::string* error = nullptr);

    // Raw process call with the given arrays.
    FMOD_RESULT process(unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in, FMOD_DSP_BUFFER_ARRAY* out,
                        bool inputsIdle, FMOD_DSP_PROCESS_OPERATION op);
    FMOD_RESULT shouldIProcess(bool inputsIdle, unsigned int length = 1024, int inChannels = 2,
                               FMOD_SPEAKERMODE mode = FMOD_SPEAKERMODE_STEREO);

    // Generator: query, then perform one block into `out` (resized to frames x the answered channels).
    // Returns the perform's result; `channels` gets the answered channel count.
    FMOD_RESULT generate(unsigned int frames, std::vector<float>& out, int* channels = nullptr);
    // The same into a buffer the caller keeps, as FMOD's mixer hands one over: it holds `capacity` samples and is
    // not cleared first (the plug-in writes every sample), so a benchmark times the plug-in alone.
    // FMOD_ERR_INVALID_PARAM when the answered channels do not fit.
    FMOD_RESULT generateInto(unsigned int frames, float* buffer, std::size_t capacity, int* channels = nullptr);
    // Generator: `frames` in blocks of `block`, interleaved, at the channel count FMOD's query answered.
    std::vector<float> render(std::size_t frames, unsigned int block = 1024, int* channels = nullptr);

    // Effect: query then perform one block. `in` may be null (idle input). Returns the query's result when
    // it asked to be skipped (6), else the perform's; a skipped block leaves `out` silent.
    FMOD_RESULT effectBlock(const float* in, float* out, unsigned int frames, int channels, bool inputsIdle,
                            FMOD_SPEAKERMODE mode = FMOD_SPEAKERMODE_DEFAULT);
    // Effect: runs an interleaved signal through in blocks of `block`, then `tailFrames` of idle input.
    std::vector<float> runEffect(const std::vector<float>& in, int channels, unsigned int block = 1024,
                                 std::size_t tailFrames = 0, FMOD_SPEAKERMODE mode = FMOD_SPEAKERMODE_DEFAULT);

private:
    struct HostState {
        FMOD_DSP_STATE dsp;  // first: the plug-in's state pointer is this struct's address
        int sampleRate;
        FMOD_SPEAKERMODE mixerMode;
        int speakerModeCalls;
    };
    // Query, then perform one block into the buffer `place(samples)` gives for the answered channels (null when
    // they do not fit).
    template <class Place>
    FMOD_RESULT generateBlock(unsigned int frames, int* channels, Place&& place) {
        int numChannels = 0;
        FMOD_CHANNELMASK mask = 0;
        float* buffer = nullptr;
        FMOD_DSP_BUFFER_ARRAY array{1, &numChannels, &mask, &buffer, FMOD_SPEAKERMODE_DEFAULT};
        const FMOD_RESULT r = process(frames, nullptr, &array, false, FMOD_DSP_PROCESS_QUERY);
        if (r != FMOD_OK) return r;
        buffer = place(static_cast<std::size_t>(frames) * static_cast<std::size_t>(numChannels));
        if (!buffer) return FMOD_ERR_INVALID_PARAM;
        if (channels) *channels = numChannels;
        return process(frames, nullptr, &array, false, FMOD_DSP_PROCESS_PERFORM);
    }

    static FMOD_RESULT F_CALL getSampleRate(FMOD_DSP_STATE* state, int* rate);
    static FMOD_RESULT F_CALL getSpeakerMode(FMOD_DSP_STATE* state, FMOD_SPEAKERMODE* mixer,
                                             FMOD_SPEAKERMODE* output);

    const FMOD_DSP_DESCRIPTION* desc_;
    HostState state_{};
    FMOD_DSP_STATE_FUNCTIONS functions_{};
};

// ---- WAV files for zel-render ---------------------------------------------------------------------------

struct Audio {
    int channels = 0;
    int sampleRate = 0;
    std::vector<float> samples;  // interleaved
};

// A PCM or float WAV file read in place: mapped into memory (read into it where it cannot be mapped, as a
// pipe, and on Windows), checked by the plug-ins' own WAV reader and converted to floats a block at a time, so that reading
// a long file costs little more than the conversion.
class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // False with the reason in `error` when the file cannot be read or is not a WAV file.
    bool open(const std::string& file, std::string* error);
    int channels() const { return static_cast<int>(header_.channels); }
    int sampleRate() const { return static_cast<int>(header_.sampleRate); }
    std::size_t frames() const { return header_.frames; }
    // Frames [first, first + count) as interleaved floats, with the conversions of zel::wavSample.
    void read(std::size_t first, std::size_t count, float* out) const;

private:
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::vector<std::uint8_t> bytes_;
    zel::WavHeader header_;
};

// A 32-bit float WAV file written as it is rendered. A regular file is written beside its target and renamed
// into place by finish(), so a failed render leaves nothing behind and a render may overwrite its own input;
// any other target (a device, a pipe) gets the whole file at finish().
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();  // an unfinished file is removed
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& file, int channels, int sampleRate);
    bool write(const float* interleaved, std::size_t frames);
    // Completes the header and puts the file in place; false (and nothing left behind) when anything failed.
    bool finish();
    bool isOpen() const { return file_ != nullptr; }

private:
    void discard();

    std::FILE* file_ = nullptr;
    std::string target_, written_;  // written_ is the temporary file, or the target itself
    bool streaming_ = false;
    bool ok_ = false;
    std::uint32_t channels_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> buffer_;
};

bool writeWavFloat(const std::string& file, const Audio& audio);
// The test signal CI runs through the effects and drops on file parameters: interleaved, deterministic.
std::vector<float> testSignal(std::size_t frames, int channels, int rate);
// Reads a PCM or float WAV file into interleaved floats; false with `error` set when it cannot.
bool readWav(const std::string& file, Audio& audio, std::string* error);
// Reads a whole file; false with the reason in `error` (the system's text, or "out of memory").
bool readFile(const std::string& file, std::vector<std::uint8_t>& bytes, std::string* error);
// A data parameter that takes a dropped file: FMOD's USER data types (0 and up); the negative types are
// FMOD's own (meters, 3D attributes, ...).
bool takesFile(const FMOD_DSP_PARAMETER_DESC& param);

}  // namespace zel::host
