// The ZEL plug-in framework: everything a plug-in source includes.
#pragma once

#include "zel_fmod_abi.h"
#include "zel_memory.h"
#include "zel_dsp.h"
#include "zel_fft.h"
#include "zel_params.h"
#include "zel_layout.h"
#include "zel_scales.h"
#include "zel_data_param.h"
#include "zel_glide.h"
#include "zel_glue.h"
#include "zel_grain.h"
#include "zel_grain_ring.h"
#include "zel_stft.h"
#include "zel_phase_vocoder.h"
#include "zel_wav.h"
#include "zel_windows.h"
