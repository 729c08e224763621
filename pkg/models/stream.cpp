#include "pkg/models/stream.h"

KOVA_RECORD_INSTANCE(kova::models::StreamData);
KOVA_RECORD_INSTANCE(kova::models::NameSpace);
KOVA_RECORD_INSTANCE(kova::models::Document);
KOVA_RECORD_INSTANCE(kova::models::UpdateDescription);
KOVA_RECORD_INSTANCE(kova::models::StreamDoc);
