// The capture engine: records, resampling, segmentation, transcription, audio sources and
// model provisioning.
#pragma once

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/audio/recording_streams.h"
#include "meeting_capture/audio/system.h"
#include "meeting_capture/model.h"
#include "meeting_capture/parakeet_provider.h"
#include "meeting_capture/permissions.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/provider.h"
#include "meeting_capture/queue.h"
#include "meeting_capture/resample.h"
#include "meeting_capture/transcriber.h"
#include "meeting_capture/types.h"
#include "meeting_capture/vad.h"
#include "meeting_capture/whisper_provider.h"
