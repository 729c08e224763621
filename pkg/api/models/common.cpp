#include "pkg/api/models/common.h"

KOVA_RECORD_INSTANCE(kova::api::models::PaginationRequest);
KOVA_RECORD_INSTANCE(kova::api::models::DeleteManyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::IDResponse);
