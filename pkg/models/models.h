#pragma once
// Every stored record and vocabulary.
#include "pkg/models/capture.h"
#include "pkg/models/common.h"
#include "pkg/models/config.h"
#include "pkg/models/device.h"
#include "pkg/models/logs.h"
#include "pkg/models/session.h"
#include "pkg/models/settings.h"
#include "pkg/models/stream.h"
#include "pkg/models/user.h"
#include "pkg/models/vocabulary.h"
