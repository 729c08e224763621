#pragma once
// Every REST payload record.
#include "pkg/api/models/common.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/models/logs.h"
#include "pkg/api/models/users.h"
