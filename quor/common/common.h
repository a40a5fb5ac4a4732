// The Quor core's common records: the compact binary encoding and the protocol packets, the
// version and path ids, pose and motion records, log records.
#pragma once

#include "quor/common/audio_samples.h"
#include "quor/common/json_out.h"
#include "quor/common/layout.h"
#include "quor/common/log_records.h"
#include "quor/common/logging.h"
#include "quor/common/motion.h"
#include "quor/common/packets.h"
#include "quor/common/server_lists.h"
#include "quor/common/stream_config.h"
#include "quor/common/version.h"
#include "quor/common/wire.h"
