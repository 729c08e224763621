/*
 * Holds the instance macro for the change event types that stream.h declares.
 */
#include "pkg/models/stream.h"

KOVA_RECORD_INSTANCES(kova::models, StreamData, NameSpace, Document, UpdateDescription, StreamDoc);
