/*
 * Instantiates the codecs of the shared payload records that the header declares.
 */
#include "pkg/api/models/common.h"

KOVA_RECORD_INSTANCES(kova::api::models, PaginationRequest, DeleteManyRequest, IDResponse);
