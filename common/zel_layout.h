// Channel roles and the output formats a generator announces to FMOD's mixer.
#pragma once

#include "zel_fmod_abi.h"

namespace zel {

enum Role : int {
    Mono = 0,
    FrontLeft = 1,
    FrontRight = 2,
    Centre = 3,
    Lfe = 4,
    SideLeft = 5,
    SideRight = 6,
    BackLeft = 7,
    BackRight = 8,
    Top = 9,
};

// The mix's format: what a generator answers to FMOD's query and folds its layout into.
struct OutputSpec {
    int channels;
    FMOD_SPEAKERMODE speakerMode;
    int kind;  // fold family: 0 mono, 1 stereo, 2 quad, 3 five (5.0/5.1), 4 seven (7.1/7.1.4)
    Role roles[12];
};

inline const OutputSpec& outputSpecFor(FMOD_SPEAKERMODE mode) {
    static const OutputSpec kMono{1, FMOD_SPEAKERMODE_MONO, 0, {Mono}};
    static const OutputSpec kStereo{2, FMOD_SPEAKERMODE_STEREO, 1, {FrontLeft, FrontRight}};
    static const OutputSpec kQuad{4, FMOD_SPEAKERMODE_QUAD, 2, {FrontLeft, FrontRight, SideLeft, SideRight}};
    static const OutputSpec kFive{5, FMOD_SPEAKERMODE_SURROUND, 3,
                                  {FrontLeft, FrontRight, Centre, SideLeft, SideRight}};
    static const OutputSpec kFiveOne{6, FMOD_SPEAKERMODE_5POINT1, 3,
                                     {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight}};
    static const OutputSpec kSeven{
        8, FMOD_SPEAKERMODE_7POINT1, 4,
        {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight}};
    static const OutputSpec kSeven4{
        12, FMOD_SPEAKERMODE_7POINT1POINT4, 4,
        {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight, Top, Top, Top, Top}};
    switch (mode) {
        case FMOD_SPEAKERMODE_MONO: return kMono;
        case FMOD_SPEAKERMODE_STEREO: return kStereo;
        case FMOD_SPEAKERMODE_QUAD: return kQuad;
        case FMOD_SPEAKERMODE_SURROUND: return kFive;
        case FMOD_SPEAKERMODE_5POINT1: return kFiveOne;
        case FMOD_SPEAKERMODE_7POINT1: return kSeven;
        case FMOD_SPEAKERMODE_7POINT1POINT4: return kSeven4;
        default: return kStereo;  // DEFAULT, RAW and unknown modes: a stereo field always makes sense
    }
}

}  // namespace zel
