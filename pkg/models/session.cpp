/*
 * Holds the instance macro that pairs with the extern macro in session.h.
 */
#include "pkg/models/session.h"

KOVA_RECORD_INSTANCE(kova::models::Session);
