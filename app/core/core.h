#pragma once

// The application core: support layer, probes, languages, headset choices and game sessions.

#include "app/core/choices.h"
#include "app/core/language.h"
#include "app/core/play.h"
#include "app/core/probes.h"
#include "app/core/support.h"
#include "app/core/title.h"
