// The slice of FMOD's DSP plug-in interface (plug-in SDK version 110, FMOD 2.x, 64-bit) that the ZEL
// plug-ins and the test host use. Written from FMOD's published field order and types: every structure
// keeps FMOD's natural layout so a built library loads in FMOD Studio and the FMOD runtime. The
// static_asserts at the end pin the sizes and offsets; a failing one means a library FMOD would misread.
#pragma once

#include <cstddef>

#if defined(_WIN32) || defined(__CYGWIN__)
// Sets the calling convention for every callback and host-function pointer type below; 64-bit
// Windows has a single convention, so there the keyword changes nothing.
#define F_CALL __stdcall
// Marks a function for export from the built shared library, so a host that loads the library can
// find it by name.
#define F_EXPORT __declspec(dllexport)
#else
#define F_CALL
// Default visibility keeps the symbol exported even when the library is built with hidden
// visibility as the default.
#define F_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// A result code: FMOD_OK (0) on success, otherwise one of the error values listed below.
typedef int FMOD_RESULT;
// A C-style boolean carried in an int: zero is false and any other value is true.
typedef int FMOD_BOOL;
// A bit mask of speaker channels, one bit per channel.
typedef unsigned int FMOD_CHANNELMASK;
typedef unsigned int FMOD_MEMORY_TYPE;
typedef unsigned int FMOD_DEBUG_FLAGS;

// FMOD's enums are 32-bit signed ints; plain int constants keep that width on every compiler.
typedef int FMOD_SPEAKERMODE;
typedef int FMOD_DSP_PROCESS_OPERATION;
typedef int FMOD_DSP_PARAMETER_TYPE;
typedef int FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE;
typedef int FMOD_DSP_PARAMETER_DATA_TYPE;

// Result codes at their fixed numeric values. A plug-in returns them from its callbacks, so each
// value must match FMOD's number exactly or the host reads a different outcome.
enum : int {
    FMOD_OK = 0,
    // Returned when there is nothing to compute. The host then skips this unit's processing.
    FMOD_ERR_DSP_DONTPROCESS = 6,
    FMOD_ERR_DSP_SILENCE = 11,
    FMOD_ERR_FORMAT = 19,
    FMOD_ERR_INTERNAL = 28,
    FMOD_ERR_INVALID_PARAM = 31,
    FMOD_ERR_MEMORY = 38,
};

// Speaker layouts by number. FMOD_SPEAKERMODE_MAX is the count of the layouts 0 to 8, not a layout
// in its own right.
enum : int {
    FMOD_SPEAKERMODE_DEFAULT = 0,
    FMOD_SPEAKERMODE_RAW = 1,
    FMOD_SPEAKERMODE_MONO = 2,
    FMOD_SPEAKERMODE_STEREO = 3,
    FMOD_SPEAKERMODE_QUAD = 4,
    FMOD_SPEAKERMODE_SURROUND = 5,
    FMOD_SPEAKERMODE_5POINT1 = 6,
    FMOD_SPEAKERMODE_7POINT1 = 7,
    FMOD_SPEAKERMODE_7POINT1POINT4 = 8,
    FMOD_SPEAKERMODE_MAX = 9,
};

// The two passes of the process callback. QUERY asks for the output layout without touching
// samples; PERFORM renders the block.
enum : int {
    FMOD_DSP_PROCESS_PERFORM = 0,
    FMOD_DSP_PROCESS_QUERY = 1,
};

// Selects which member of the union in FMOD_DSP_PARAMETER_DESC is valid for a given parameter.
enum : int {
    FMOD_DSP_PARAMETER_TYPE_FLOAT = 0,
    FMOD_DSP_PARAMETER_TYPE_INT = 1,
    FMOD_DSP_PARAMETER_TYPE_BOOL = 2,
    FMOD_DSP_PARAMETER_TYPE_DATA = 3,
};

enum : int {
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_LINEAR = 0,
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO = 1,
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR = 2,
};

// Data parameter kinds. USER (0) is data the plug-in defines; negative values are kinds the host
// knows, here the per-channel RMS record FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE.
enum : int {
    FMOD_DSP_PARAMETER_DATA_TYPE_USER = 0,
    FMOD_DSP_PARAMETER_DATA_TYPE_DYNAMIC_RESPONSE = -7,
};

enum : unsigned int { FMOD_MEMORY_NORMAL = 0 };

// The value every description must carry in its pluginsdkversion field.
#define FMOD_PLUGIN_SDK_VERSION 110
// The size of the valuestr buffer passed to each get-parameter callback. A C string needs its
// terminator, so at most 31 visible characters fit.
#define FMOD_DSP_GETPARAM_VALUESTR_LENGTH 32

// Declared ahead so the callback types below can take pointers to these before the full structures
// are defined.
struct FMOD_DSP_STATE;
struct FMOD_DSP_BUFFER_ARRAY;
struct FMOD_DSP_PARAMETER_DESC;

typedef FMOD_RESULT(F_CALL* FMOD_DSP_CREATE_CALLBACK)(FMOD_DSP_STATE* dsp_state);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_RELEASE_CALLBACK)(FMOD_DSP_STATE* dsp_state);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_RESET_CALLBACK)(FMOD_DSP_STATE* dsp_state);
// Single-buffer form: interleaved input and output of `length` frames each. The plug-in writes its
// output channel count through outchannels.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_READ_CALLBACK)(FMOD_DSP_STATE* dsp_state, float* inbuffer, float* outbuffer,
                                                     unsigned int length, int inchannels, int* outchannels);
// Buffer-array form: `op` says whether this is the QUERY or the PERFORM pass, and inputsidle is
// nonzero when the inputs carry no signal.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_PROCESS_CALLBACK)(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                        const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                        FMOD_DSP_BUFFER_ARRAY* outbufferarray, FMOD_BOOL inputsidle,
                                                        FMOD_DSP_PROCESS_OPERATION op);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SETPOSITION_CALLBACK)(FMOD_DSP_STATE* dsp_state, unsigned int pos);
// Lets a plug-in decline a block before processing; it is told whether inputs are idle, the block
// length, and the channel mask, count and layout.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SHOULDIPROCESS_CALLBACK)(FMOD_DSP_STATE* dsp_state, FMOD_BOOL inputsidle,
                                                               unsigned int length, FMOD_CHANNELMASK inmask,
                                                               int inchannels, FMOD_SPEAKERMODE speakermode);
// Each setter and getter addresses a parameter by its index in the description's paramdesc array.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SETPARAM_FLOAT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, float value);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SETPARAM_INT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, int value);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SETPARAM_BOOL_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SETPARAM_DATA_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, void* data,
                                                              unsigned int length);
// Besides the value, the plug-in may write display text into valuestr, a buffer of
// FMOD_DSP_GETPARAM_VALUESTR_LENGTH chars.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETPARAM_FLOAT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, float* value,
                                                               char* valuestr);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETPARAM_INT_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, int* value,
                                                             char* valuestr);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETPARAM_BOOL_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL* value,
                                                              char* valuestr);
// Hands back a pointer to the data and its length in bytes through the two out arguments.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETPARAM_DATA_CALLBACK)(FMOD_DSP_STATE* dsp_state, int index, void** data,
                                                              unsigned int* length, char* valuestr);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SYSTEM_REGISTER_CALLBACK)(FMOD_DSP_STATE* dsp_state);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK)(FMOD_DSP_STATE* dsp_state);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_SYSTEM_MIX_CALLBACK)(FMOD_DSP_STATE* dsp_state, int stage);

// Host-side allocation. The size is an unsigned int, so one request is capped below 4 GiB.
typedef void*(F_CALL* FMOD_DSP_ALLOC_FUNC)(unsigned int size, FMOD_MEMORY_TYPE type, const char* sourcestr);
typedef void*(F_CALL* FMOD_DSP_REALLOC_FUNC)(void* ptr, unsigned int size, FMOD_MEMORY_TYPE type,
                                             const char* sourcestr);
typedef void(F_CALL* FMOD_DSP_FREE_FUNC)(void* ptr, FMOD_MEMORY_TYPE type, const char* sourcestr);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETSAMPLERATE_FUNC)(FMOD_DSP_STATE* dsp_state, int* rate);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETBLOCKSIZE_FUNC)(FMOD_DSP_STATE* dsp_state, unsigned int* blocksize);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETSPEAKERMODE_FUNC)(FMOD_DSP_STATE* dsp_state,
                                                           FMOD_SPEAKERMODE* speakermode_mixer,
                                                           FMOD_SPEAKERMODE* speakermode_output);
// Reports the DSP clock as a 64-bit sample count, together with an offset and length within it.
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETCLOCK_FUNC)(FMOD_DSP_STATE* dsp_state, unsigned long long* clock,
                                                     unsigned int* offset, unsigned int* length);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETLISTENERATTRIBUTES_FUNC)(FMOD_DSP_STATE* dsp_state, int* numlisteners,
                                                                  void* attributes);
typedef void(F_CALL* FMOD_DSP_LOG_FUNC)(FMOD_DEBUG_FLAGS level, const char* file, int line, const char* function,
                                        const char* str, ...);
typedef FMOD_RESULT(F_CALL* FMOD_DSP_GETUSERDATA_FUNC)(FMOD_DSP_STATE* dsp_state, void** userdata);

// The table of host services reached through FMOD_DSP_STATE::functions. The host fills it and the
// plug-in only calls through it, so entry order is part of the binary interface.
struct FMOD_DSP_STATE_FUNCTIONS {
    FMOD_DSP_ALLOC_FUNC alloc;
    FMOD_DSP_REALLOC_FUNC realloc;
    FMOD_DSP_FREE_FUNC free;
    FMOD_DSP_GETSAMPLERATE_FUNC getsamplerate;
    FMOD_DSP_GETBLOCKSIZE_FUNC getblocksize;
    void* dft;  // sub-table of FFT functions; never called here
    void* pan;  // sub-table of panning functions; never called here
    FMOD_DSP_GETSPEAKERMODE_FUNC getspeakermode;
    FMOD_DSP_GETCLOCK_FUNC getclock;
    FMOD_DSP_GETLISTENERATTRIBUTES_FUNC getlistenerattributes;
    FMOD_DSP_LOG_FUNC log;
    FMOD_DSP_GETUSERDATA_FUNC getuserdata;
};

// The per-instance record the host passes to every callback. plugindata is the slot where a
// plug-in keeps its own object from create until release.
struct FMOD_DSP_STATE {
    void* instance;
    void* plugindata;
    FMOD_CHANNELMASK channelmask;
    FMOD_SPEAKERMODE source_speakermode;
    float* sidechaindata;
    // The number of interleaved channels in sidechaindata.
    int sidechainchannels;
    // Points to the host service table shared by all instances.
    FMOD_DSP_STATE_FUNCTIONS* functions;
    int systemobject;
};

// Several buffers described by parallel arrays, each numbuffers long. For a stereo buffer of 512
// frames, buffers[i] holds 1024 floats, and the right sample of frame 10 sits at 10 * 2 + 1 = 21.
struct FMOD_DSP_BUFFER_ARRAY {
    int numbuffers;
    int* buffernumchannels;
    FMOD_CHANNELMASK* bufferchannelmask;
    float** buffers;  // interleaved: sample s of channel c at s * numchannels + c
    // The speaker layout for the whole array, one of the FMOD_SPEAKERMODE values.
    FMOD_SPEAKERMODE speakermode;
};

// A curve given as numpoints pairs: pointparamvalues[k] is shown at pointpositions[k]. Both arrays
// must hold numpoints entries.
struct FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR {
    int numpoints;
    float* pointparamvalues;
    float* pointpositions;
};

// `type` decides whether piecewiselinearmapping is read at all; with LINEAR or AUTO its pointers
// go unused.
struct FMOD_DSP_PARAMETER_FLOAT_MAPPING {
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE type;
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR piecewiselinearmapping;
};

struct FMOD_DSP_PARAMETER_DESC_FLOAT {
    float min;
    float max;
    float defaultval;
    FMOD_DSP_PARAMETER_FLOAT_MAPPING mapping;
};

// goestoinf lets the top value read as unbounded. valuenames optionally gives a display name per
// integer value.
struct FMOD_DSP_PARAMETER_DESC_INT {
    int min;
    int max;
    int defaultval;
    FMOD_BOOL goestoinf;
    const char* const* valuenames;
};

// valuenames optionally gives display names for the off and on states.
struct FMOD_DSP_PARAMETER_DESC_BOOL {
    FMOD_BOOL defaultval;
    const char* const* valuenames;
};

struct FMOD_DSP_PARAMETER_DESC_DATA {
    // Holds an FMOD_DSP_PARAMETER_DATA_TYPE value: USER or a negative, host-known kind.
    int datatype;
};

// One parameter row. `type` selects which union member is read, and name and label are fixed
// 16-char arrays that include their terminator. The union takes the size of its largest member,
// floatdesc (48 bytes).
struct FMOD_DSP_PARAMETER_DESC {
    FMOD_DSP_PARAMETER_TYPE type;
    char name[16];
    char label[16];
    const char* description;
    union {
        FMOD_DSP_PARAMETER_DESC_FLOAT floatdesc;
        FMOD_DSP_PARAMETER_DESC_INT intdesc;
        FMOD_DSP_PARAMETER_DESC_BOOL booldesc;
        FMOD_DSP_PARAMETER_DESC_DATA datadesc;
    };
};

// numchannels says how many of the 32 rms slots carry values.
struct FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE {
    int numchannels;
    float rms[32];
};

// The record a plug-in hands the host. pluginsdkversion must equal FMOD_PLUGIN_SDK_VERSION,
// paramdesc points to numparameters row pointers, and the host reads each callback slot by offset.
struct FMOD_DSP_DESCRIPTION {
    unsigned int pluginsdkversion;
    char name[32];
    unsigned int version;
    int numinputbuffers;
    int numoutputbuffers;
    FMOD_DSP_CREATE_CALLBACK create;
    FMOD_DSP_RELEASE_CALLBACK release;
    FMOD_DSP_RESET_CALLBACK reset;
    FMOD_DSP_READ_CALLBACK read;
    FMOD_DSP_PROCESS_CALLBACK process;
    FMOD_DSP_SETPOSITION_CALLBACK setposition;
    int numparameters;
    FMOD_DSP_PARAMETER_DESC** paramdesc;
    FMOD_DSP_SETPARAM_FLOAT_CALLBACK setparameterfloat;
    FMOD_DSP_SETPARAM_INT_CALLBACK setparameterint;
    FMOD_DSP_SETPARAM_BOOL_CALLBACK setparameterbool;
    FMOD_DSP_SETPARAM_DATA_CALLBACK setparameterdata;
    FMOD_DSP_GETPARAM_FLOAT_CALLBACK getparameterfloat;
    FMOD_DSP_GETPARAM_INT_CALLBACK getparameterint;
    FMOD_DSP_GETPARAM_BOOL_CALLBACK getparameterbool;
    FMOD_DSP_GETPARAM_DATA_CALLBACK getparameterdata;
    FMOD_DSP_SHOULDIPROCESS_CALLBACK shouldiprocess;
    void* userdata;
    FMOD_DSP_SYSTEM_REGISTER_CALLBACK sys_register;
    FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK sys_deregister;
    FMOD_DSP_SYSTEM_MIX_CALLBACK sys_mix;
};

}  // extern "C"

// FMOD reads these records by offset; a mismatch here would load but misbehave inside FMOD.
static_assert(sizeof(void*) == 8, "the ZEL plug-ins target 64-bit FMOD only");
// The ints and the name fill 48 bytes (4 + 32 + 4 + 4 + 4). After them come 21 eight-byte slots,
// plus 8 bytes holding numparameters and its padding: 48 + 21 * 8 + 8 = 216.
static_assert(sizeof(FMOD_DSP_DESCRIPTION) == 216, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, name) == 4, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, version) == 36, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numinputbuffers) == 40, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numoutputbuffers) == 44, "FMOD_DSP_DESCRIPTION layout");
// create falls on 48 with no padding, because 48 is already a multiple of 8.
static_assert(offsetof(FMOD_DSP_DESCRIPTION, create) == 48, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, release) == 56, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, reset) == 64, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, read) == 72, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, process) == 80, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setposition) == 88, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numparameters) == 96, "FMOD_DSP_DESCRIPTION layout");
// numparameters ends at 100, so the compiler pads 4 bytes to put paramdesc on the 8-byte boundary
// at 104.
static_assert(offsetof(FMOD_DSP_DESCRIPTION, paramdesc) == 104, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterfloat) == 112, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterint) == 120, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterbool) == 128, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterdata) == 136, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterfloat) == 144, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterint) == 152, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterbool) == 160, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterdata) == 168, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, shouldiprocess) == 176, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, userdata) == 184, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_register) == 192, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_deregister) == 200, "FMOD_DSP_DESCRIPTION layout");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_mix) == 208, "FMOD_DSP_DESCRIPTION layout");

// Header: type (4) + name (16) + label (16) = 36, padded to 40 for the description pointer, which
// ends at 48 where the 48-byte union starts. Total: 96.
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC) == 96, "FMOD_DSP_PARAMETER_DESC layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, name) == 4, "FMOD_DSP_PARAMETER_DESC layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, label) == 20, "FMOD_DSP_PARAMETER_DESC layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, description) == 40, "FMOD_DSP_PARAMETER_DESC layout");
// Every union member shares this offset, so the int, bool and data descriptions also start at 48.
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, floatdesc) == 48, "FMOD_DSP_PARAMETER_DESC layout");
static_assert(sizeof(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR) == 24, "piecewise mapping layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, pointparamvalues) == 8, "mapping layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR, pointpositions) == 16, "mapping layout");
// type (4), then 4 bytes of padding, then the 24-byte piecewise record at 8: 32 bytes in all.
static_assert(sizeof(FMOD_DSP_PARAMETER_FLOAT_MAPPING) == 32, "float mapping layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_FLOAT_MAPPING, piecewiselinearmapping) == 8, "float mapping layout");
// min, max and defaultval take 12 bytes, padded to 16 so the 8-aligned mapping fits; 16 + 32 = 48.
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_FLOAT) == 48, "float desc layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_FLOAT, defaultval) == 8, "float desc layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_FLOAT, mapping) == 16, "float desc layout");
// Four ints take 16 bytes, and the valuenames pointer fills 16 to 24.
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_INT) == 24, "int desc layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_INT, goestoinf) == 12, "int desc layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_INT, valuenames) == 16, "int desc layout");
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_BOOL) == 16, "bool desc layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_BOOL, valuenames) == 8, "bool desc layout");
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_DATA) == 4, "data desc layout");

// systemobject ends at 52, and the pointer members force 8-byte alignment, so the size rounds up
// to 56.
static_assert(sizeof(FMOD_DSP_STATE) == 56, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, plugindata) == 8, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, channelmask) == 16, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, source_speakermode) == 20, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, sidechaindata) == 24, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, sidechainchannels) == 32, "FMOD_DSP_STATE layout");
// sidechainchannels ends at 36, so 4 bytes of padding place functions at 40.
static_assert(offsetof(FMOD_DSP_STATE, functions) == 40, "FMOD_DSP_STATE layout");
static_assert(offsetof(FMOD_DSP_STATE, systemobject) == 48, "FMOD_DSP_STATE layout");

// Twelve eight-byte pointers in a row: 12 * 8 = 96, each at 8 times its position, as free at 16
// and getuserdata at 88 show.
static_assert(sizeof(FMOD_DSP_STATE_FUNCTIONS) == 96, "FMOD_DSP_STATE_FUNCTIONS layout");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, free) == 16, "FMOD_DSP_STATE_FUNCTIONS layout");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, getsamplerate) == 24, "FMOD_DSP_STATE_FUNCTIONS layout");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, dft) == 40, "FMOD_DSP_STATE_FUNCTIONS layout");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, getspeakermode) == 56, "FMOD_DSP_STATE_FUNCTIONS layout");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, getuserdata) == 88, "FMOD_DSP_STATE_FUNCTIONS layout");

// numbuffers is padded to 8 before the three pointers (8, 16, 24). speakermode at 32 is then
// padded to 40.
static_assert(sizeof(FMOD_DSP_BUFFER_ARRAY) == 40, "FMOD_DSP_BUFFER_ARRAY layout");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, buffernumchannels) == 8, "FMOD_DSP_BUFFER_ARRAY layout");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, bufferchannelmask) == 16, "FMOD_DSP_BUFFER_ARRAY layout");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, buffers) == 24, "FMOD_DSP_BUFFER_ARRAY layout");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, speakermode) == 32, "FMOD_DSP_BUFFER_ARRAY layout");

// 4 bytes for numchannels plus 32 floats: 4 + 32 * 4 = 132. All members are 4-byte, so there is no
// tail padding.
static_assert(sizeof(FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE) == 132, "dynamic response layout");
static_assert(offsetof(FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE, rms) == 4, "dynamic response layout");
